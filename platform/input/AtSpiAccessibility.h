#pragma once

#include "Accessibility.h"

// Accessibility through AT-SPI 2: the focused element of the active window, its text read and
// edited with the EditableText interface, every change verified by reading the text back.
class AtSpiAccessibility : public Accessibility {
public:
    AtSpiAccessibility();
    AXResult<std::shared_ptr<AccessibleElement>> focusedElement() override;
};
