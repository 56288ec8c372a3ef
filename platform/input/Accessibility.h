#pragma once

#include <QString>

#include <memory>

// Outcome of an accessibility call, named after the macOS AXError cases the app's logic knows.
enum class AXError {
    success,
    failure,               // the call reached the application but it did not take the change
    attributeUnsupported,  // the element has no text, or its text cannot be edited
    noValue,               // nothing has the keyboard focus
    cannotComplete,        // the application did not answer (timeout, gone)
    apiDisabled,           // the accessibility bus is off or unreachable
};

QString accessibilityErrorName(AXError error);

template <class T>
struct AXResult {
    AXError error = AXError::failure;
    T value{};
    bool ok() const { return error == AXError::success; }
};

// How the text reads after a write the application took: as written, or changed by the
// application on its own (smart quotes, autocorrection).
enum class TextWrite {
    asWritten,
    changedByApplication,
};

// Location and length count user-perceived characters (grapheme clusters) of the element's text.
struct TextRange {
    qsizetype location = 0;
    qsizetype length = 0;
};

class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    virtual AXResult<QString> role() = 0;
    // Inserts at the caret, replacing the selection if there is one. Fails when the text did not
    // change.
    virtual AXResult<TextWrite> setSelectedText(const QString& text) = 0;
    virtual AXResult<QString> value() = 0;
    virtual AXResult<TextRange> selectedTextRange() = 0;
    virtual AXResult<TextWrite> setValue(const QString& value) = 0;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // The element with the keyboard focus in the active window of another application.
    virtual AXResult<std::shared_ptr<AccessibleElement>> focusedElement() = 0;
};
