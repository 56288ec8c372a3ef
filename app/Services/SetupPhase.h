#pragma once

#include <QString>

// Where the speech model's setup stands. Two failed phases are equal only with equal messages.
class SetupPhase {
public:
    enum Case { idle, downloading, loading, ready, failed };

    constexpr SetupPhase(Case value = idle)
        : m_case(value)
    {
    }
    static SetupPhase failure(const QString& message)
    {
        SetupPhase phase(failed);
        phase.m_message = message;
        return phase;
    }

    Case value() const { return m_case; }
    QString message() const { return m_message; }  // only a failed phase carries one

    friend bool operator==(const SetupPhase&, const SetupPhase&) = default;

private:
    Case m_case;
    QString m_message;
};
