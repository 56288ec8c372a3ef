#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

// What the transcription service needs of the speech engine and its model hub. Failures are the
// engine's own exceptions, whose what() is a human-readable description.

// Set by whoever started a transcription to have it end early; the engine then fails.
using CancellationFlag = std::shared_ptr<std::atomic<bool>>;

struct SpeechResult {
    QString text;
};

// A loaded engine instance; transcriptions may overlap and share it.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;

    // `language` is the user's choice ("auto" detects); English-only models ignore it.
    // `cancelled` may be empty.
    virtual QCoro::Task<QList<SpeechResult>> transcribe(QString audioPath, QString language,
                                                        CancellationFlag cancelled) = 0;
};

class SpeechEngineProvider {
public:
    virtual ~SpeechEngineProvider() = default;

    // Downloads a model variant into the model cache; `progress` gets the bytes received so far and
    // the file's size as the hub announced it, any number of times, from any thread. Returns the
    // variant's local folder.
    virtual QCoro::Task<QString> downloadModel(QString variant, QString repository,
                                               std::function<void(qint64 received, qint64 total)> progress) = 0;

    // Loads and prewarms an engine from a local model folder; never downloads.
    virtual QCoro::Task<std::shared_ptr<SpeechEngine>> createEngine(QString variant, QString folder) = 0;
};
