#pragma once

#include "input/KeyboardEvents.h"

// Key events synthesized with the XTEST extension on a connection of their own. Text is typed by
// mapping its characters onto spare keycodes, so it arrives intact whatever the keyboard layout.
class XTestKeyboardEvents : public KeyboardEvents {
public:
    XTestKeyboardEvents();
    ~XTestKeyboardEvents() override;

    std::shared_ptr<KeyboardEventSource> createEventSource() override;

    class Connection;

private:
    std::shared_ptr<Connection> m_connection;
};
