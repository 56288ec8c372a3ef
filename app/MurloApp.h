#pragma once

// The application entry: one Murlo per session, the tray app's event loop, and one orderly end
// for "Quit Murlo", SIGTERM and SIGINT alike.
class MurloApp {
public:
    static int run(int argc, char* argv[]);
};
