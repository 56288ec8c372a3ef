/*
 * Declares the service that owns the speech engine, exposes its setup and transcription state as
 * notifying properties, and splits the setup phase into an integer case and a message for property
 * readers.
 */
#pragma once

#include "SetupPhase.h"
#include "SpeechEngine.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

// The one owner of the speech engine: finds or downloads the chosen model, loads it once, and
// turns audio files into text. Confined to the main thread.
class TranscriptionService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isInitialized READ isInitialized NOTIFY isInitializedChanged)
    Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY isTranscribingChanged)
    Q_PROPERTY(double initializationProgress READ initializationProgress NOTIFY initializationProgressChanged)
    Q_PROPERTY(int phaseCase READ phaseCase NOTIFY phaseChanged)
    Q_PROPERTY(QString phaseMessage READ phaseMessage NOTIFY phaseChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QString currentModel READ currentModel NOTIFY currentModelChanged)

public:
    static TranscriptionService& shared();
    explicit TranscriptionService(std::unique_ptr<SpeechEngineProvider> provider, QObject* parent = nullptr);
    ~TranscriptionService() override;

    // The complete cache folder of a variant, or none.
    static std::optional<QString> cachedModelFolder(const QString& variant);

    // Returns at once when setup is running or done; failures end in the failed phase, not in an
    // exception.
    QCoro::Task<> initialize();
    // Unlike initialize, waits for a setup that another caller started.
    QCoro::Task<> waitUntilReady();
    // Setting `cancelled` ends a running transcription early with the engine's error.
    QCoro::Task<QString> transcribe(QString audioPath, CancellationFlag cancelled = {});

    bool isInitialized() const { return m_isInitialized; }
    bool isTranscribing() const { return m_isTranscribing; }
    double initializationProgress() const { return m_initializationProgress; }
    SetupPhase phase() const { return m_phase; }
    QString statusMessage() const { return m_statusMessage; }
    QString currentModel() const { return m_currentModel; }

signals:
    void isInitializedChanged();
    void isTranscribingChanged();
    void initializationProgressChanged();
    void phaseChanged();
    void statusMessageChanged();
    void currentModelChanged();

private:
    QCoro::Task<QString> performTranscription(std::shared_ptr<SpeechEngine> engine, QString audioPath,
                                              CancellationFlag cancelled);
    void beginLoading();
    void failSetup(const QString& description);

    // The phase as two properties: the enum's integer value and its message, empty unless failed;
    // phaseChanged notifies both.
    int phaseCase() const { return m_phase.value(); }
    QString phaseMessage() const { return m_phase.message(); }

    void setIsInitialized(bool value);
    void setIsTranscribing(bool value);
    void setInitializationProgress(double value);
    void setPhase(const SetupPhase& value);
    void setStatusMessage(const QString& value);
    void setCurrentModel(const QString& value);

    std::unique_ptr<SpeechEngineProvider> m_provider;
    // Set only by a successful initialize; each transcription holds its own reference.
    std::shared_ptr<SpeechEngine> m_engine;
    // Becomes true with the engine and false again on any failed setup.
    bool m_isInitialized = false;
    bool m_isTranscribing = false;
    double m_initializationProgress = 0.0;
    SetupPhase m_phase;
    // Shown until initialize first sets a status.
    QString m_statusMessage = QStringLiteral("Preparing…");
    QString m_currentModel;
    // True from the start of initialize until it ends either way; it blocks overlapping setups and
    // drives the wait loop in waitUntilReady.
    bool m_isInitializing = false;
};
