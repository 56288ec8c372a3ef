/*
 * Passes the command line to MurloApp::run and returns its exit code.
 */
#include "MurloApp.h"

int main(int argc, char* argv[])
{
    return MurloApp::run(argc, argv);
}
