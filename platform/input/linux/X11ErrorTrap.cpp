/*
 * Installs one process-wide error handler that records the first error code of each display with a
 * trap open; syncing in the constructor and destructor limits the count to requests made while the
 * trap lives.
 */
#include "X11ErrorTrap.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace {

std::mutex g_mutex;
std::map<Display*, int> g_trapped;  // display -> first error code seen while trapped

int recordError(Display* display, XErrorEvent* event)
{
    std::lock_guard lock(g_mutex);
    auto it = g_trapped.find(display);
    // Later errors are ignored, and errors of a display without a trap are dropped.
    if (it != g_trapped.end() && it->second == 0)
        it->second = event->error_code;
    return 0;
}

void installHandlerOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(recordError); });
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display)
    : m_display(display)
{
    installHandlerOnce();
    XSync(m_display, False);
    std::lock_guard lock(g_mutex);
    g_trapped[m_display] = 0;
}

X11ErrorTrap::~X11ErrorTrap()
{
    XSync(m_display, False);
    std::lock_guard lock(g_mutex);
    g_trapped.erase(m_display);
}

int X11ErrorTrap::sync()
{
    XSync(m_display, False);
    std::lock_guard lock(g_mutex);
    return g_trapped[m_display];
}
