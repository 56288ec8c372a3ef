#pragma once

#include <functional>

// Valued like macOS's AVAuthorizationStatus.
enum class CaptureAuthorizationStatus { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

class CaptureAuthorization {
public:
    virtual ~CaptureAuthorization() = default;
    virtual CaptureAuthorizationStatus status() = 0;
    // `completion` runs once, on any thread, possibly before this returns, with whether capture is
    // authorized.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};
