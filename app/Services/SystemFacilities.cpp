/*
 * Binds each desktop facility interface to its Linux implementation, one accessor per facility.
 * Each accessor creates its object on the first call and returns that same object on every later
 * call, so all callers share one hot-key facility, one clipboard, one alert sound and so on.
 */
#include "SystemFacilities.h"

#include "input/linux/AtSpiAccessibility.h"
#include "input/linux/QtPasteboard.h"
#include "input/linux/X11HotKeyFacility.h"
#include "input/linux/XTestKeyboardEvents.h"
#include "system/linux/CanberraAlertSound.h"
#include "system/linux/DesktopWorkspace.h"
#include "system/linux/PulseCaptureAuthorization.h"
#include "system/linux/X11AccessibilityTrust.h"

namespace SystemFacilities {

// Never destroyed: callbacks and pending clipboard restores may still use them at exit.
HotKeyFacility& hotKeys()
{
    // C++ runs this initializer once, even when two threads make the first call together; the
    // pointer is never deleted, so the returned reference stays usable at exit.
    static auto* facility = new X11HotKeyFacility;
    return *facility;
}

KeyboardEvents& keyboardEvents()
{
    static auto* events = new XTestKeyboardEvents;
    return *events;
}

Accessibility& accessibility()
{
    static auto* accessibility = new AtSpiAccessibility;
    return *accessibility;
}

Pasteboard& pasteboard()
{
    static auto* pasteboard = new QtPasteboard;
    return *pasteboard;
}

AccessibilityTrust& accessibilityTrust()
{
    static auto* trust = new X11AccessibilityTrust;
    return *trust;
}

CaptureAuthorization& captureAuthorization()
{
    static auto* authorization = new PulseCaptureAuthorization;
    return *authorization;
}

Workspace& workspace()
{
    static auto* workspace = new DesktopWorkspace;
    return *workspace;
}

AlertSound& alertSound()
{
    static auto* sound = new CanberraAlertSound;
    return *sound;
}

}  // namespace SystemFacilities
