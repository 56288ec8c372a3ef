/*
 * Stores each preference under its own key in the per-user settings file, through a fresh
 * QSettings for every read and write. The typed readers accept either the value's own type or text
 * that parses as it, and otherwise return the caller's default, so a missing or malformed entry
 * still yields a value. Every setter writes and syncs before emitting its signals, so a slot that
 * reads the preference sees the new value. describeHotkey turns the stored key code and modifier
 * bits into a readable combination.
 */
#include "AppSettings.h"

#include "input/VirtualKeys.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

namespace {

const char* const hotkeyKeyCodeKey = "hotkeyKeyCode";
const char* const hotkeyModifiersKey = "hotkeyModifiers";
const char* const usePushToTalkKey = "usePushToTalk";
const char* const whisperModelKey = "whisperModel";
const char* const languageKey = "language";
const char* const showFloatingIndicatorKey = "showFloatingIndicator";
const char* const playSoundOnCompleteKey = "playSoundOnComplete";
const char* const liveTranscriptionModeKey = "liveTranscriptionMode";
const char* const liveTranscriptionIntervalKey = "liveTranscriptionInterval";
const char* const debugModeKey = "debugMode";
const char* const inputGainKey = "inputGain";

// ~/.config/Murlo/Murlo.conf (the native format on Linux is INI). QSettings objects on one file share a cache within
// the process, so a write through one is visible to the next read through another; one per call keeps reads safe on any
// thread.
QSettings store()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Murlo"), QStringLiteral("Murlo"));
}

// The file holds text, while values written in this process come back with their own type. A
// value that is neither the preference's type nor text that parses as it (edited by hand, or
// written by something else) reads as the default.
QVariant stored(const char* key)
{
    return store().value(QLatin1String(key));
}

bool isText(const QVariant& value)
{
    return value.typeId() == QMetaType::QString;
}

// Only Int, LongLong or text are accepted: "49" gives 49, while "4.9", "abc" or a stored double
// give the fallback.
qint64 readInteger(const char* key, qint64 fallback)
{
    const QVariant value = stored(key);
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong: return value.toLongLong();
    case QMetaType::QString: {
        bool ok = false;
        const qint64 parsed = value.toString().toLongLong(&ok);
        return ok ? parsed : fallback;
    }
    default: return fallback;
    }
}

// Integers are widened to double; text is parsed in the C locale, so "3.5" gives 3.5 and "3,5"
// gives the fallback.
double readDouble(const char* key, double fallback)
{
    const QVariant value = stored(key);
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Int:
    case QMetaType::LongLong: return value.toDouble();
    case QMetaType::QString: {
        bool ok = false;
        const double parsed = value.toString().toDouble(&ok);
        return ok ? parsed : fallback;
    }
    default: return fallback;
    }
}

// Text must be exactly "true" or "false", in lower case; "True", "1" or "yes" read as the
// fallback.
bool readBool(const char* key, bool fallback)
{
    const QVariant value = stored(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (isText(value) && value.toString() == QLatin1String("true"))
        return true;
    if (isText(value) && value.toString() == QLatin1String("false"))
        return false;
    return fallback;
}

// Only a QString counts; any other type the store returns reads as the fallback.
QString readString(const char* key, const QString& fallback)
{
    const QVariant value = stored(key);
    return isText(value) ? value.toString() : fallback;
}

void write(const char* key, const QVariant& value)
{
    QSettings settings = store();
    settings.setValue(QLatin1String(key), value);
    settings.sync();  // on disk now: a crash must not lose a preference
}

}  // namespace

AppSettings& AppSettings::shared()
{
    // A function-local static, so the first call from any thread creates it and every later call
    // shares it.
    static AppSettings* const instance = new AppSettings();  // thread-safe once, never destroyed
    return *instance;
}

qint64 AppSettings::hotkeyKeyCode() const
{
    // Used when the key is missing or unreadable.
    return readInteger(hotkeyKeyCodeKey, 49);
}
void AppSettings::setHotkeyKeyCode(qint64 value)
{
    // The store is written before the signals; the key and modifier setters both announce
    // hotkeyDescriptionChanged because the description is derived from them.
    write(hotkeyKeyCodeKey, value);
    emit hotkeyKeyCodeChanged();
    emit hotkeyDescriptionChanged();
}

qint64 AppSettings::hotkeyModifiers() const
{
    // 0x0300 is the 0x0100 and 0x0200 bits, which describeHotkey shows as Ctrl+Shift.
    return readInteger(hotkeyModifiersKey, 0x0300);
}
void AppSettings::setHotkeyModifiers(qint64 value)
{
    write(hotkeyModifiersKey, value);
    emit hotkeyModifiersChanged();
    emit hotkeyDescriptionChanged();
}

bool AppSettings::usePushToTalk() const
{
    return readBool(usePushToTalkKey, true);
}
void AppSettings::setUsePushToTalk(bool value)
{
    write(usePushToTalkKey, value);
    emit usePushToTalkChanged();
}

QString AppSettings::whisperModel() const
{
    return readString(whisperModelKey, QStringLiteral("base.en"));
}
void AppSettings::setWhisperModel(const QString& value)
{
    write(whisperModelKey, value);
    emit whisperModelChanged();
}

QString AppSettings::language() const
{
    return readString(languageKey, QStringLiteral("en"));
}
void AppSettings::setLanguage(const QString& value)
{
    write(languageKey, value);
    emit languageChanged();
}

bool AppSettings::showFloatingIndicator() const
{
    return readBool(showFloatingIndicatorKey, true);
}
void AppSettings::setShowFloatingIndicator(bool value)
{
    write(showFloatingIndicatorKey, value);
    emit showFloatingIndicatorChanged();
}

bool AppSettings::playSoundOnComplete() const
{
    return readBool(playSoundOnCompleteKey, true);
}
void AppSettings::setPlaySoundOnComplete(bool value)
{
    write(playSoundOnCompleteKey, value);
    emit playSoundOnCompleteChanged();
}

QString AppSettings::liveTranscriptionModeRaw() const
{
    return readString(liveTranscriptionModeKey, QStringLiteral("preview"));
}
void AppSettings::setLiveTranscriptionModeRaw(const QString& value)
{
    write(liveTranscriptionModeKey, value);
    emit liveModeChanged();
}

double AppSettings::liveTranscriptionInterval() const
{
    return readDouble(liveTranscriptionIntervalKey, 3.0);
}
void AppSettings::setLiveTranscriptionInterval(double value)
{
    write(liveTranscriptionIntervalKey, value);
    emit liveTranscriptionIntervalChanged();
}

bool AppSettings::debugMode() const
{
    return readBool(debugModeKey, false);
}
void AppSettings::setDebugMode(bool value)
{
    write(debugModeKey, value);
    emit debugModeChanged();
}

double AppSettings::inputGain() const
{
    return readDouble(inputGainKey, 1.0);
}
void AppSettings::setInputGain(double value)
{
    write(inputGainKey, value);
    emit inputGainChanged();
}

AppSettings::LiveMode AppSettings::liveMode() const
{
    // An unknown stored string reads as preview and is left as it is.
    return LiveMode::fromRawValue(liveTranscriptionModeRaw()).value_or(LiveMode::preview);
}

void AppSettings::setLiveMode(LiveMode mode)
{
    setLiveTranscriptionModeRaw(mode.rawValue());
}

void AppSettings::setLiveModeRawValue(const QString& rawValue)
{
    // An unknown raw value is ignored: nothing is written and no signal is sent.
    if (auto mode = LiveMode::fromRawValue(rawValue))
        setLiveMode(*mode);
}

QString AppSettings::hotkeyDescription() const
{
    return describeHotkey(hotkeyKeyCode(), hotkeyModifiers());
}

QString AppSettings::describeHotkey(qint64 keyCode, qint64 modifiers)
{
    // The keys a Linux user presses for the stored Command, Shift, Option and Control bits.
    QStringList parts;
    // Parts always come in the order Ctrl, Shift, Alt, Super, whatever the bit order; bits other
    // than these four add nothing.
    if (modifiers & 0x0100)
        parts << QStringLiteral("Ctrl");
    if (modifiers & 0x0200)
        parts << QStringLiteral("Shift");
    if (modifiers & 0x0800)
        parts << QStringLiteral("Alt");
    if (modifiers & 0x1000)
        parts << QStringLiteral("Super");

    // The range check comes before narrowing to quint16 so a code like 70000 or -1 cannot wrap
    // onto a real key; such codes, and codes virtualKey does not know, print as Key(N), e.g.
    // modifiers 0x0300 with code 70000 give "Ctrl+Shift+Key(70000)".
    const std::optional<VirtualKey> key =
        keyCode >= 0 && keyCode <= 0xFFFF ? virtualKey(quint16(keyCode)) : std::nullopt;
    parts << (key ? QString::fromLatin1(key->name) : QStringLiteral("Key(%1)").arg(keyCode));
    return parts.join(QLatin1Char('+'));
}
