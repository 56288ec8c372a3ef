/*
 * Maps each live transcription case to its stored raw string, its title and its explanation, and
 * back from a raw string by searching allCases. Raw strings are what the settings store keeps, so
 * changing one leaves earlier saved choices unreadable as that mode.
 */
#include "LiveMode.h"

#include <QHash>

// Linear search in allCases order; "Preview" or "live typing" match nothing and give nullopt.
std::optional<LiveMode> LiveMode::fromRawValue(const QString& rawValue)
{
    for (LiveMode mode : allCases()) {
        if (mode.rawValue() == rawValue)
            return mode;
    }
    return std::nullopt;
}

QList<LiveMode> LiveMode::allCases()
{
    return {off, preview, liveTyping};
}

QString LiveMode::rawValue() const
{
    switch (m_case) {
    case off: return QStringLiteral("off");
    case preview: return QStringLiteral("preview");
    case liveTyping: return QStringLiteral("liveTyping");
    }
    Q_UNREACHABLE();
    return {};
}

QString LiveMode::title() const
{
    switch (m_case) {
    case off: return QStringLiteral("Off — insert when I stop");
    case preview: return QStringLiteral("Live preview — caption while speaking (recommended)");
    case liveTyping: return QStringLiteral("Live typing — type as I speak");
    }
    Q_UNREACHABLE();
    return {};
}

QString LiveMode::explanation() const
{
    switch (m_case) {
    case off:
        return QStringLiteral("Text is inserted only after you stop recording. Most accurate, no "
                              "on-screen changes while you talk.");
    case preview:
        return QStringLiteral("A floating caption shows what you're saying live. The text is typed "
                              "into your app once, cleanly, when you stop. Recommended — no flicker.");
    case liveTyping:
        return QStringLiteral("Text appears in your app as you speak. Only the changed words are "
                              "corrected (not the whole line), so it's much smoother than before. "
                              "Best for short dictations into a stable text field.");
    }
    Q_UNREACHABLE();
    return {};
}

// Hashing the raw value agrees with operator== because each case has a distinct raw string.
size_t qHash(LiveMode mode, size_t seed)
{
    return qHash(mode.rawValue(), seed);
}
