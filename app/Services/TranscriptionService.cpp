/*
 * Owns the setup and use of the speech engine on the main thread. initialize finds the chosen
 * model's complete cache folder or downloads it, then loads an engine, reporting each step through
 * the phase, progress and status properties; failSetup ends every failure and clears the
 * in-progress flag so setup can be tried again. Transcriptions run on their own shared_ptr copy of
 * the engine.
 */
#include "TranscriptionService.h"

#include "AmbrelSpeechEngine.h"
#include "Core/Log.h"
#include "Models/AppSettings.h"
#include "Services/ModelCatalogue.h"
#include "TranscriptionError.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <chrono>

#include "ambrel/ModelHub.h"

using namespace std::chrono_literals;

namespace {

// What the setup window shows under the progress bar: megabytes as the catalogue counts them.
QString downloadProgressText(const QString& model, qint64 received, qint64 total)
{
    // Whole decimal megabytes and a truncated percentage: 150,500,000 of 300,000,000 bytes reads
    // "150 MB of 300 MB (50%)"; a total of 0 shows 0%.
    const qint64 percent = total > 0 ? received * 100 / total : 0;
    return QStringLiteral("Downloading %1… %2 MB of %3 MB (%4%)")
        .arg(model, QString::number(received / 1'000'000), QString::number(total / 1'000'000),
             QString::number(percent));
}

}  // namespace

TranscriptionService& TranscriptionService::shared()
{
    // Created on the first call with the real engine provider and never deleted.
    static TranscriptionService* const instance =
        new TranscriptionService(std::make_unique<AmbrelSpeechEngineProvider>());
    return *instance;
}

TranscriptionService::TranscriptionService(std::unique_ptr<SpeechEngineProvider> provider, QObject* parent)
    : QObject(parent)
    , m_provider(std::move(provider))
{
}

TranscriptionService::~TranscriptionService() = default;

std::optional<QString> TranscriptionService::cachedModelFolder(const QString& variant)
{
    // The folder is the cache root, then the catalogue's repository, then the variant; it counts
    // as cached only if every entry the hub requires for that variant exists, so a partial
    // download leads to a new download.
    const QString folder = QString::fromStdString(ambrel::defaultCacheRoot().string()) + QLatin1Char('/')
                           + ModelCatalogue::repository + QLatin1Char('/') + variant;
    for (const std::string& entry : ambrel::requiredModelEntries(variant.toStdString())) {
        if (!QFileInfo::exists(folder + QLatin1Char('/') + QString::fromStdString(entry)))
            return std::nullopt;
    }
    return folder;
}

QCoro::Task<> TranscriptionService::initialize()
{
    // A second call while setup runs, or after it succeeded, returns at once without waiting; the
    // flag is set before the first co_await so overlapping calls see it.
    if (m_engine || m_isInitializing)
        co_return;
    m_isInitializing = true;

    const QString model = AppSettings::shared().whisperModel();
    const QString variant = ModelCatalogue::repoVariant(model);
    // The model is published before the name check, so a failed setup still shows which model it
    // was for.
    setCurrentModel(model);
    if (!ambrel::isPlainName(model.toStdString())) {
        failSetup(QStringLiteral("Invalid model name \"%1\": choose a model from the list in Settings.").arg(model));
        co_return;
    }
    logLine(QStringLiteral("🎤 Initializing Ambrel with model: %1 (variant: %2)").arg(model, variant));

    try {
        QString folder;
        if (const auto cached = cachedModelFolder(variant)) {
            logLine(QStringLiteral("📦 Model already cached — loading from disk."));
            beginLoading();
            folder = *cached;
        } else {
            setPhase(SetupPhase::downloading);
            setInitializationProgress(0.0);
            setStatusMessage(QStringLiteral("Downloading %1 model…").arg(model));
            logLine(QStringLiteral("📥 Downloading model… This may take a few minutes on first run."));
            QPointer<TranscriptionService> weakSelf(this);
            // The QPointer makes an update that arrives after the service is gone do nothing; the
            // fraction is capped at 1 when more bytes arrive than announced, and is 0 with no
            // known total.
            auto progress = [weakSelf, model](qint64 received, qint64 total) {
                // Called on the download's thread: only post, touch nothing here.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [weakSelf, model, received, total] {
                        if (!weakSelf)
                            return;
                        weakSelf->setInitializationProgress(total > 0 ? std::min(1.0, double(received) / double(total))
                                                                      : 0.0);
                        weakSelf->setStatusMessage(downloadProgressText(model, received, total));
                    },
                    Qt::QueuedConnection);
            };
            folder = co_await m_provider->downloadModel(variant, ModelCatalogue::repository, progress);
            beginLoading();
        }

        std::shared_ptr<SpeechEngine> engine = co_await m_provider->createEngine(variant, folder);
        // The engine is stored before isInitialized turns true, and the in-progress flag clears
        // only after, so the waitUntilReady loop never sees setup end without an engine.
        m_engine = std::move(engine);
        setIsInitialized(true);
        m_isInitializing = false;
        setPhase(SetupPhase::ready);
        setStatusMessage(QStringLiteral("Ready to transcribe"));
        logLine(QStringLiteral("✅ Ambrel initialized successfully - Ready to transcribe!"));
    } catch (const std::exception& error) {
        // Any exception from download or load ends setup in the failed phase, carrying the
        // exception's text.
        failSetup(QString::fromUtf8(error.what()));
    } catch (...) {
        // Whatever a library throws, the setup must end so that it can be tried again.
        failSetup(QStringLiteral("Unknown error"));
    }
}

void TranscriptionService::beginLoading()
{
    setPhase(SetupPhase::loading);
    // Progress reads 1.0 while loading, whether the model was downloaded or found in the cache.
    setInitializationProgress(1.0);
    setStatusMessage(QStringLiteral("Loading model into memory…"));
    logLine(QStringLiteral("⚙️ Loading model into memory…"));
}

void TranscriptionService::failSetup(const QString& description)
{
    logLine(QStringLiteral("❌ Failed to initialize Ambrel: ") + description);
    setIsInitialized(false);
    m_isInitializing = false;
    setPhase(SetupPhase::failure(description));
    setStatusMessage(QStringLiteral("Setup failed: ") + description);
}

QCoro::Task<> TranscriptionService::waitUntilReady()
{
    if (m_isInitialized)
        co_return;
    // With no setup running it starts one and waits for it; with one running it polls every 200 ms
    // until that setup succeeds or fails. A failure returns normally, so callers read
    // isInitialized or the phase to tell.
    if (!m_isInitializing) {
        co_await initialize();
        co_return;
    }
    while (m_isInitializing && !m_isInitialized)
        co_await QCoro::sleepFor(200ms);
}

QCoro::Task<QString> TranscriptionService::transcribe(QString audioPath, CancellationFlag cancelled)
{
    // While another caller's setup is still running, initialize returns at once with no engine and
    // this throws notInitialized instead of waiting.
    if (!m_engine)
        co_await initialize();
    if (!m_engine)
        throw TranscriptionError(TranscriptionError::Case::notInitialized);
    co_return co_await performTranscription(m_engine, audioPath, cancelled);
}

QCoro::Task<QString> TranscriptionService::performTranscription(std::shared_ptr<SpeechEngine> engine, QString audioPath,
                                                                CancellationFlag cancelled)
{
    // Every exit below, normal or thrown, sets isTranscribing back to false.
    setIsTranscribing(true);
    logLine(QStringLiteral("🔊 Starting transcription of: ") + QFileInfo(audioPath).fileName());

    const QString language = AppSettings::shared().language();  // named: see the co_await note in ARCHITECTURE.md
    QList<SpeechResult> results;
    try {
        // The engine is a parameter held by shared_ptr, so it stays alive for this call whatever
        // later happens to m_engine.
        results = co_await engine->transcribe(audioPath, language, cancelled);
    } catch (...) {
        setIsTranscribing(false);
        throw;  // the engine's error, unchanged
    }
    // Only the first result is used; an empty list and a text that trims to nothing are distinct
    // errors.
    if (results.isEmpty()) {
        logLine(QStringLiteral("❌ No transcription result returned"));
        setIsTranscribing(false);
        throw TranscriptionError(TranscriptionError::Case::noResult);
    }
    // Unicode white space and line breaks only; everything inside stays as the engine wrote it.
    const QString text = results.first().text.trimmed();
    logLine(QStringLiteral("📝 Raw transcription: \"%1\"").arg(text));
    if (text.isEmpty()) {
        setIsTranscribing(false);
        throw TranscriptionError(TranscriptionError::Case::emptyTranscription);
    }
    setIsTranscribing(false);
    co_return text;
}

void TranscriptionService::setIsInitialized(bool value)
{
    // Each setter stores and emits even when the value has not changed.
    m_isInitialized = value;
    emit isInitializedChanged();
}

void TranscriptionService::setIsTranscribing(bool value)
{
    m_isTranscribing = value;
    emit isTranscribingChanged();
}

void TranscriptionService::setInitializationProgress(double value)
{
    m_initializationProgress = value;
    emit initializationProgressChanged();
}

void TranscriptionService::setPhase(const SetupPhase& value)
{
    m_phase = value;
    emit phaseChanged();
}

void TranscriptionService::setStatusMessage(const QString& value)
{
    m_statusMessage = value;
    emit statusMessageChanged();
}

void TranscriptionService::setCurrentModel(const QString& value)
{
    m_currentModel = value;
    emit currentModelChanged();
}
