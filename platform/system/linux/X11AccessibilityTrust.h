#pragma once

#include "system/AccessibilityTrust.h"

#include <optional>

// Trusted in an X11 session whose server has XTEST (events can be posted; asked once, on the
// first connection made) while the desktop's accessibility bus is switched on (org.a11y.Status
// IsEnabled), which Qt and GTK applications wait for before they expose their text. The request
// switches the bus on.
class X11AccessibilityTrust : public AccessibilityTrust {
public:
    bool isTrusted() override;
    void requestTrust() override;

private:
    bool hasXTest();

    std::optional<bool> m_hasXTest;
};
