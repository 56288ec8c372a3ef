#pragma once

#include <QList>
#include <QString>
#include <optional>

// How live transcription behaves while recording; persisted by its raw value.
class LiveMode {
public:
    enum Case { off, preview, liveTyping };

    constexpr LiveMode(Case value)
        : m_case(value)
    {
    }

    // Exact, case-sensitive match of a raw value; anything else is no mode.
    static std::optional<LiveMode> fromRawValue(const QString& rawValue);
    static QList<LiveMode> allCases();

    Case value() const { return m_case; }
    QString rawValue() const;
    QString id() const { return rawValue(); }
    QString title() const;
    QString explanation() const;

    friend bool operator==(LiveMode, LiveMode) = default;

private:
    Case m_case;
};

size_t qHash(LiveMode mode, size_t seed = 0);
