#pragma once

#include "AccessibilityTrust.h"

// Trusted in an X11 session whose server has XTEST (events can be posted). The request switches
// on the desktop's accessibility bus, which applications read to export their text.
class X11AccessibilityTrust : public AccessibilityTrust {
public:
    bool isTrusted() override;
    void requestTrust() override;
};
