#pragma once

#include "CaptureAuthorization.h"

// Capture is authorized when the sound server answers and names a default source that exists;
// there is nothing to ask the user, so a request completes at once with that answer.
class PulseCaptureAuthorization : public CaptureAuthorization {
public:
    CaptureAuthorizationStatus status() override;
    void requestAccess(std::function<void(bool granted)> completion) override;
};
