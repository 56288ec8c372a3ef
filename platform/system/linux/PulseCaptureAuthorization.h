#pragma once

#include "system/CaptureAuthorization.h"

// Capture is authorized when the sound server answers and names a default source that exists;
// there is nothing to ask the user, so a request completes with that answer, from a thread of its
// own. status() blocks for up to a second when the server does not answer: call it off the main
// thread.
class PulseCaptureAuthorization : public CaptureAuthorization {
public:
    CaptureAuthorizationStatus status() override;
    void requestAccess(std::function<void(bool granted)> completion) override;
};
