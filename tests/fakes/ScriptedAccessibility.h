/*
 * Stands in for the accessibility interface with answers the test sets field by field.
 * focusedElement hands out the one shared element unless focusError is set. The element's getters
 * return their stored results, and its two writes log their text, then answer with their own error
 * plus the shared write outcome. By default the element reports role "text", has no value or
 * selected range, and accepts both writes as written.
 */
#pragma once

#include "fakes/CallLog.h"

#include "input/Accessibility.h"

// An accessibility interface whose answers the test sets; writes go to the call log as
// "setSelectedText <text>" and "setValue <value>".
class ScriptedAccessibility : public Accessibility {
public:
    struct Element : AccessibleElement {
        explicit Element(CallLog& log)
            : log(log)
        {
        }
        AXResult<QString> role() override { return roleResult; }
        AXResult<TextWrite> setSelectedText(const QString& text) override
        {
            // The text is logged before the scripted error is returned, so failed writes show up
            // in the log too.
            log.add(QStringLiteral("setSelectedText ") + text);
            return {selectedTextError, write};
        }
        AXResult<QString> value() override { return valueResult; }
        AXResult<TextRange> selectedTextRange() override { return rangeResult; }
        AXResult<TextWrite> setValue(const QString& value) override
        {
            log.add(QStringLiteral("setValue ") + value);
            return {valueError, write};
        }

        CallLog& log;
        AXResult<QString> roleResult{AXError::success, QStringLiteral("text")};
        AXError selectedTextError = AXError::success;
        AXResult<QString> valueResult{AXError::noValue, {}};
        AXResult<TextRange> rangeResult{AXError::noValue, {}};
        AXError valueError = AXError::success;
        TextWrite write = TextWrite::asWritten;  // how an accepted write left the text
    };

    explicit ScriptedAccessibility(CallLog& log)
        : element(std::make_shared<Element>(log))
    {
    }

    AXResult<std::shared_ptr<AccessibleElement>> focusedElement() override
    {
        // A failed lookup returns nullptr with the error, so code under test never receives the
        // element alongside an error.
        if (focusError != AXError::success)
            return {focusError, nullptr};
        return {AXError::success, element};
    }

    std::shared_ptr<Element> element;
    AXError focusError = AXError::success;
};
