#pragma once

class AccessibilityTrust;
class Accessibility;
class AlertSound;
class CaptureAuthorization;
class HotKeyFacility;
class KeyboardEvents;
class Pasteboard;
class Workspace;

// The real desktop facilities, one process-wide instance each, created on first use. Call from
// the main thread: the hot-key facility reads its events there.
namespace SystemFacilities {
HotKeyFacility& hotKeys();
KeyboardEvents& keyboardEvents();
Accessibility& accessibility();
Pasteboard& pasteboard();
AccessibilityTrust& accessibilityTrust();
CaptureAuthorization& captureAuthorization();
Workspace& workspace();
AlertSound& alertSound();
}  // namespace SystemFacilities
