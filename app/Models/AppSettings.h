/*
 * Declares the settings singleton, whose preferences are exposed as properties: each has a getter
 * that reads the store, a setter that writes and flushes, and a change signal. The live mode is
 * exposed twice, as a LiveMode to C++ and as its raw string to the picker, both backed by one
 * private raw-string entry. hotkeyDescription is read-only and is announced whenever the key code
 * or modifiers change. Construction is private, so shared is the only way to reach an instance.
 */
#pragma once

#include "LiveMode.h"

#include <QObject>
#include <QString>

// Every user preference, persisted one entry per key. Reads go to the store each time (the object
// keeps no copy); a write is stored and flushed at once, then announced. Reads are safe from any
// thread.
class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 hotkeyKeyCode READ hotkeyKeyCode WRITE setHotkeyKeyCode NOTIFY hotkeyKeyCodeChanged)
    Q_PROPERTY(qint64 hotkeyModifiers READ hotkeyModifiers WRITE setHotkeyModifiers NOTIFY hotkeyModifiersChanged)
    Q_PROPERTY(bool usePushToTalk READ usePushToTalk WRITE setUsePushToTalk NOTIFY usePushToTalkChanged)
    Q_PROPERTY(QString whisperModel READ whisperModel WRITE setWhisperModel NOTIFY whisperModelChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(bool showFloatingIndicator READ showFloatingIndicator WRITE setShowFloatingIndicator NOTIFY
                   showFloatingIndicatorChanged)
    Q_PROPERTY(bool playSoundOnComplete READ playSoundOnComplete WRITE setPlaySoundOnComplete NOTIFY
                   playSoundOnCompleteChanged)
    Q_PROPERTY(QString liveModeRawValue READ liveModeRawValue WRITE setLiveModeRawValue NOTIFY liveModeChanged)
    Q_PROPERTY(double liveTranscriptionInterval READ liveTranscriptionInterval WRITE setLiveTranscriptionInterval NOTIFY
                   liveTranscriptionIntervalChanged)
    Q_PROPERTY(bool debugMode READ debugMode WRITE setDebugMode NOTIFY debugModeChanged)
    Q_PROPERTY(double inputGain READ inputGain WRITE setInputGain NOTIFY inputGainChanged)
    Q_PROPERTY(QString hotkeyDescription READ hotkeyDescription NOTIFY hotkeyDescriptionChanged)

public:
    using LiveMode = ::LiveMode;

    // Created on first use and shared by every caller.
    static AppSettings& shared();

    qint64 hotkeyKeyCode() const;
    void setHotkeyKeyCode(qint64 value);
    qint64 hotkeyModifiers() const;
    void setHotkeyModifiers(qint64 value);
    bool usePushToTalk() const;
    void setUsePushToTalk(bool value);
    QString whisperModel() const;
    void setWhisperModel(const QString& value);
    QString language() const;
    void setLanguage(const QString& value);
    bool showFloatingIndicator() const;
    void setShowFloatingIndicator(bool value);
    bool playSoundOnComplete() const;
    void setPlaySoundOnComplete(bool value);
    double liveTranscriptionInterval() const;
    void setLiveTranscriptionInterval(double value);
    bool debugMode() const;
    void setDebugMode(bool value);
    double inputGain() const;
    void setInputGain(double value);

    // Falls back to preview when the stored string is not a known mode.
    LiveMode liveMode() const;
    void setLiveMode(LiveMode mode);

    // Computed from the two stored hotkey values on every call.
    QString hotkeyDescription() const;
    // The keys of a combination as a Linux user presses them: "Ctrl+Shift+Space".
    static QString describeHotkey(qint64 keyCode, qint64 modifiers);

signals:
    void hotkeyKeyCodeChanged();
    void hotkeyModifiersChanged();
    void usePushToTalkChanged();
    void whisperModelChanged();
    void languageChanged();
    void showFloatingIndicatorChanged();
    void playSoundOnCompleteChanged();
    // Emitted by every live mode setter, including the raw-string ones, since they all end in one
    // write.
    void liveModeChanged();
    void liveTranscriptionIntervalChanged();
    void debugModeChanged();
    void inputGainChanged();
    void hotkeyDescriptionChanged();

private:
    AppSettings() = default;

    // For the settings window's picker, which binds by raw value.
    QString liveModeRawValue() const { return liveMode().rawValue(); }
    // Private, reached only through the liveModeRawValue property; unknown strings change nothing.
    void setLiveModeRawValue(const QString& rawValue);

    // The stored string as it is, without validation; liveMode and liveModeRawValue interpret it.
    QString liveTranscriptionModeRaw() const;
    void setLiveTranscriptionModeRaw(const QString& value);
};
