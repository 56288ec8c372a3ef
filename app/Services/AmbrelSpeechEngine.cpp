/*
 * Adapts the Ambrel library to the app's speech engine interfaces: each call converts its Qt
 * arguments to standard types on the calling thread, hands the blocking library call to
 * runInBackground, and converts the result back when the coroutine resumes. Engines are held by
 * shared pointer, so background work keeps them alive on its own.
 */
#include "AmbrelSpeechEngine.h"

#include "Core/BackgroundWork.h"
#include "Core/Log.h"

#include "ambrel/ModelHub.h"
#include "ambrel/Engine.h"

AmbrelSpeechEngine::AmbrelSpeechEngine(std::shared_ptr<const ambrel::Engine> engine)
    : m_engine(std::move(engine))
{
}

QCoro::Task<QList<SpeechResult>> AmbrelSpeechEngine::transcribe(QString audioPath, QString language,
                                                                CancellationFlag cancelled)
{
    // Copied so the work keeps the engine alive even if this object is destroyed mid-call.
    std::shared_ptr<const ambrel::Engine> engine = m_engine;
    const std::string path = audioPath.toStdString();
    ambrel::DecodingOptions options;
    options.language = language.toStdString();  // English-only models keep to English
    options.cancelled = cancelled.get();        // the work below keeps the flag alive
    // Work is named before co_await: g++ 12 mishandles temporaries with destructors inside it.
    auto work = [engine, path, options, cancelled] { return engine->transcribe(path, options); };
    const std::vector<ambrel::TranscriptionResult> results = co_await runInBackground(std::move(work));
    QList<SpeechResult> texts;
    // One SpeechResult per library result, in the library's order.
    for (const ambrel::TranscriptionResult& result : results)
        texts.append(SpeechResult{QString::fromStdString(result.text)});
    co_return texts;
}

QCoro::Task<QString>
AmbrelSpeechEngineProvider::downloadModel(QString variant, QString repository,
                                          std::function<void(qint64 received, qint64 total)> progress)
{
    const std::filesystem::path cacheRoot = ambrel::defaultCacheRoot();
    const std::string variantName = variant.toStdString();
    const std::string repositoryName = repository.toStdString();
    // progress is called from whatever thread the hub reports on; nothing here moves the call to
    // the main thread.
    auto report = [progress](const ambrel::DownloadProgress& done) { progress(done.received, done.total); };
    auto work = [=] { return ambrel::ModelHub().download(variantName, repositoryName, cacheRoot, report); };
    const std::filesystem::path folder = co_await runInBackground(std::move(work));
    co_return QString::fromStdString(folder.string());
}

QCoro::Task<std::shared_ptr<SpeechEngine>> AmbrelSpeechEngineProvider::createEngine(QString variant, QString folder)
{
    ambrel::EngineConfig config;
    config.variant = variant.toStdString();
    config.modelFolder = folder.toStdString();
    config.verbose = true;
    config.logLevel = ambrel::LogLevel::info;
    config.prewarm = true;
    // Engine log lines go to logLine, which may be called from any thread.
    config.logSink = [](ambrel::LogLevel, const std::string& line) { logLine(QString::fromStdString(line)); };
    auto work = [config] { return std::shared_ptr<const ambrel::Engine>(ambrel::Engine::create(config)); };
    std::shared_ptr<const ambrel::Engine> engine = co_await runInBackground(std::move(work));
    co_return std::make_shared<AmbrelSpeechEngine>(std::move(engine));
}
