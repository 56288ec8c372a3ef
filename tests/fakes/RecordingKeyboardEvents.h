#pragma once

#include "fakes/CallLog.h"

#include "input/KeyboardEvents.h"

// Key events that go nowhere: every posted event is written to the call log as
// "post <down|up> <virtual key> flags=<hex> text=<string>", text to come as "prepare <text>".
class RecordingKeyboardEvents : public KeyboardEvents {
public:
    explicit RecordingKeyboardEvents(CallLog& log)
        : m_log(log)
    {
    }

    std::shared_ptr<KeyboardEventSource> createEventSource() override
    {
        if (!sourceAvailable)
            return nullptr;
        return std::make_shared<Source>(m_log);
    }

    bool sourceAvailable = true;

private:
    class Source : public KeyboardEventSource {
    public:
        explicit Source(CallLog& log)
            : m_log(log)
        {
        }
        std::optional<KeyEvent> createKeyboardEvent(quint16 virtualKey, bool keyDown) override
        {
            // Flags start out as something to be replaced, like the user's held modifiers.
            return KeyEvent{virtualKey, keyDown, 0xdead, {}};
        }
        void post(const KeyEvent& event) override
        {
            m_log.add(QStringLiteral("post %1 %2 flags=%3 text=%4")
                          .arg(event.keyDown ? QStringLiteral("down") : QStringLiteral("up"))
                          .arg(event.virtualKey)
                          .arg(event.flags, 0, 16)
                          .arg(event.unicodeString));
        }
        void prepareText(const QString& text) override { m_log.add(QStringLiteral("prepare ") + text); }
        void waitUntilHandled() override { m_log.add(QStringLiteral("wait until handled")); }

    private:
        CallLog& m_log;
    };

    CallLog& m_log;
};
