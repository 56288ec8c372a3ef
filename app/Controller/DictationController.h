#pragma once

#include "Controller/LiveTranscriptSink.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class AlertSound;
class AudioRecorderService;
class LiveTranscriptionLoop;
class PermissionsModel;
class TextInsertionService;
class TranscriptionService;

// One dictation from trigger to inserted text: the start check, the recording, its live loop, and
// the finishing task that transcribes the recording and puts the text into the focused
// application. Main thread only. Windows and the tray observe the properties and the requests
// below; the controller does not depend on them.
class DictationController : public QObject, public LiveTranscriptSink {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY isTranscribingChanged)
    Q_PROPERTY(QString lastTranscription READ lastTranscriptionText NOTIFY lastTranscriptionChanged)
    Q_PROPERTY(QString currentTranscript READ currentTranscript NOTIFY currentTranscriptChanged)
    Q_PROPERTY(qint64 insertedCharCount READ insertedCharCount NOTIFY insertedCharCountChanged)

public:
    struct Services {
        AudioRecorderService& audioRecorder;
        TranscriptionService& transcriptionService;
        TextInsertionService& textInsertionService;
        PermissionsModel& permissions;
        AlertSound& alertSound;
    };

    explicit DictationController(Services services, QObject* parent = nullptr);
    ~DictationController() override;

    bool isRecording() const { return m_isRecording; }
    bool isTranscribing() const { return m_isTranscribing; }
    std::optional<QString> lastTranscription() const { return m_lastTranscription; }
    QString currentTranscript() const override { return m_currentTranscript; }
    qint64 insertedCharCount() const { return m_insertedCharCount; }

    void handleHotkeyDown();
    void handleHotkeyUp();
    void toggleRecording();
    // Asks for a start; the check runs after the current event.
    void startRecording();
    Q_INVOKABLE void stopRecordingAndTranscribe();

    void applyLiveDiff(const QString& from, const QString& to) override;
    // The live loop's newest transcript of the running recording.
    void setCurrentTranscript(const QString& value) override;

signals:
    void isRecordingChanged();
    void isTranscribingChanged();
    void lastTranscriptionChanged();
    void currentTranscriptChanged();
    void insertedCharCountChanged();

    // Permissions or the speech model are missing: the user needs the setup window.
    void setupWindowRequested();
    // A recording started: show the floating indicator (if the user wants it).
    void recordingIndicatorRequested();
    // No recording runs any more and a dictation ended: hide the indicator.
    void recordingIndicatorDismissed();

private:
    // How the final text reaches the target: reconciled with what live typing typed, or inserted.
    struct Dictation {
        bool typedLive = false;
        QString liveText;
    };

    QCoro::Task<> runStartCheck(quint64 request);
    void doStartRecording();
    void startStreamingTranscription();
    QCoro::Task<> finishDictation(Dictation dictation);
    void completeDictation(const Dictation& dictation, const QString& text, const QString& recording);
    void failDictation(const QString& error);
    void dictationEnded();

    QString lastTranscriptionText() const { return m_lastTranscription.value_or(QString()); }
    void setIsRecording(bool value);
    void setIsTranscribing(bool value);
    void setLastTranscription(const QString& value);
    void setInsertedCharCount(qint64 value);

    Services m_services;
    bool m_isRecording = false;
    bool m_isTranscribing = false;
    std::optional<QString> m_lastTranscription;
    QString m_currentTranscript;
    qint64 m_insertedCharCount = 0;

    int m_finishingDictations = 0;
    quint64 m_lastStartRequest = 0;
    quint64 m_cancelledStartsUpTo = 0;                  // start checks a push-to-talk release overtook
    std::shared_ptr<LiveTranscriptionLoop> m_liveLoop;  // of the running recording
};
