#include "SystemFacilities.h"

#include "platform/input/AtSpiAccessibility.h"
#include "platform/input/QtPasteboard.h"
#include "platform/input/X11HotKeyFacility.h"
#include "platform/input/XTestKeyboardEvents.h"
#include "platform/system/CanberraAlertSound.h"
#include "platform/system/DesktopWorkspace.h"
#include "platform/system/PulseCaptureAuthorization.h"
#include "platform/system/X11AccessibilityTrust.h"

namespace SystemFacilities {

// Never destroyed: callbacks and pending clipboard restores may still use them at exit.
HotKeyFacility& hotKeys()
{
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
