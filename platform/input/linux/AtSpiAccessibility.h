#pragma once

#include "input/Accessibility.h"

#include <memory>

// Accessibility through AT-SPI 2: the focused element of the active window, its text read and
// edited with the EditableText interface, every change verified by reading the text back. The
// focused element comes from the bus's focus events (handled by the thread's GLib main context,
// which Qt's event loop runs); a bounded search of the active window stands in when they have
// not named it.
class AtSpiAccessibility : public Accessibility {
public:
    AtSpiAccessibility();
    ~AtSpiAccessibility() override;
    AXResult<std::shared_ptr<AccessibleElement>> focusedElement() override;

    struct FocusWatch;

private:
    std::unique_ptr<FocusWatch> m_focus;
};
