#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

class SpeechSynthesizer;
class TranscriptionService;

// The settings window's "Test" tab: speaks a known sentence into a file, runs it through the
// transcription service and shows the text or the error. Confined to the main thread; one
// instance per settings window.
class TranscriptionSelfTest : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isTestingTranscription READ isTestingTranscription NOTIFY isTestingTranscriptionChanged)
    Q_PROPERTY(QString testResult READ testResult NOTIFY testResultChanged)
    Q_PROPERTY(QString testError READ testError NOTIFY testErrorChanged)
    Q_PROPERTY(QString testSentence READ testSentence CONSTANT)

public:
    // On the shared transcription service and espeak-ng.
    explicit TranscriptionSelfTest(QObject* parent = nullptr);
    // Both must outlive this object and its runs: a run goes on when its window closes.
    TranscriptionSelfTest(TranscriptionService& service, SpeechSynthesizer& synthesizer, QObject* parent = nullptr);

    bool isTestingTranscription() const { return m_isTestingTranscription; }
    QString testResult() const { return m_testResult; }
    QString testError() const { return m_testError; }
    QString testSentence() const;

    // Starts a run on the main thread and returns; does nothing while one is in progress.
    Q_INVOKABLE void runTranscriptionTest();

    // Speaks `text` into the private temporary folder and converts it to what the recogniser
    // takes (32-bit float, 16 kHz, mono WAV); returns the WAV's location. Leaves no file behind
    // when it fails.
    QCoro::Task<QString> createTestAudio(QString text);

signals:
    void isTestingTranscriptionChanged();
    void testResultChanged();
    void testErrorChanged();

private:
    static QCoro::Task<> run(QPointer<TranscriptionSelfTest> self);

    void setIsTestingTranscription(bool value);
    void setTestResult(const QString& value);
    void setTestError(const QString& value);

    TranscriptionService& m_service;
    SpeechSynthesizer& m_synthesizer;
    bool m_isTestingTranscription = false;
    QString m_testResult;
    QString m_testError;
};
