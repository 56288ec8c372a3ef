#pragma once

#include "Core/BackgroundWork.h"
#include "ambrel/ModelHub.h"
#include "Services/SpeechEngine.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <chrono>
#include <optional>
#include <stdexcept>

// An engine whose answers the test scripts; records every call. Files `hold` picks wait (a long
// transcription) until it lets them go or their cancellation flag is set.
class ScriptedSpeechEngine : public SpeechEngine {
public:
    QCoro::Task<QList<SpeechResult>> transcribe(QString audioPath, QString language,
                                                CancellationFlag cancelled) override
    {
        calls << audioPath;
        languages << language;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));  // answers later, like the real one
        while (hold && hold(audioPath) && !(cancelled && *cancelled))
            co_await QCoro::sleepFor(std::chrono::milliseconds(2));
        if (cancelled && *cancelled) {
            cancellations << audioPath;
            throw std::runtime_error("Transcription cancelled");
        }
        if (error)
            throw std::runtime_error(*error);
        if (answer)
            co_return QList<SpeechResult>{SpeechResult{answer(audioPath)}};
        co_return results;
    }

    QList<SpeechResult> results{SpeechResult{QStringLiteral("scripted text")}};
    std::function<QString(const QString& audioPath)> answer;  // replaces `results` when set
    std::optional<std::string> error;
    std::function<bool(const QString& audioPath)> hold;
    QStringList calls;
    QStringList languages;
    QStringList cancellations;
};

// Downloads by writing the variant's model file into the real cache folder, reporting scripted
// progress from a worker thread; creation hands out the scripted engine.
class ScriptedSpeechEngineProvider : public SpeechEngineProvider {
public:
    QCoro::Task<QString> downloadModel(QString variant, QString repository,
                                       std::function<void(qint64 received, qint64 total)> progress) override
    {
        ++downloads;
        const QList<double> steps = progressSteps;
        const qint64 total = progressTotal;
        // Named first: g++ 12 mishandles temporaries with destructors inside co_await.
        auto report = [steps, total, progress] {
            for (double fraction : steps)
                progress(qint64(fraction * double(total)), total);
        };
        co_await runInBackground(std::move(report));
        while (holdDownload)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (downloadError)
            throw std::runtime_error(*downloadError);
        const QString folder = QString::fromStdString(ambrel::defaultCacheRoot().string()) + QLatin1Char('/')
                               + repository + QLatin1Char('/') + variant;
        QDir().mkpath(folder);
        QFile model(folder + QLatin1Char('/') + QString::fromStdString(ambrel::modelFileName(variant.toStdString())));
        model.open(QIODevice::WriteOnly);
        co_return folder;
    }

    QCoro::Task<std::shared_ptr<SpeechEngine>> createEngine(QString variant, QString folder) override
    {
        ++creations;
        createdFrom << variant + QLatin1Char(' ') + folder;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (createError)
            throw std::runtime_error(*createError);
        if (createFailsOddly)
            throw 42;
        std::shared_ptr<SpeechEngine> shared = engine;  // a copy: g++ 12 moves from a member named in co_return
        co_return shared;
    }

    QList<double> progressSteps;  // fractions of progressTotal bytes
    qint64 progressTotal = 100'000'000;
    bool holdDownload = false;
    std::optional<std::string> downloadError;
    std::optional<std::string> createError;
    bool createFailsOddly = false;  // throws something that is no std::exception
    int downloads = 0;
    int creations = 0;
    QStringList createdFrom;
    std::shared_ptr<ScriptedSpeechEngine> engine = std::make_shared<ScriptedSpeechEngine>();
};
