#pragma once

#include "SpeechEngine.h"

namespace ambrel {
class Engine;
}

// The speech engine users run: Ambrel, with its model hub client. Blocking engine work runs on
// pool threads; engine errors pass through unchanged.
class AmbrelSpeechEngine : public SpeechEngine {
public:
    explicit AmbrelSpeechEngine(std::shared_ptr<const ambrel::Engine> engine);
    QCoro::Task<QList<SpeechResult>> transcribe(QString audioPath, QString language,
                                                CancellationFlag cancelled) override;

private:
    std::shared_ptr<const ambrel::Engine> m_engine;
};

class AmbrelSpeechEngineProvider : public SpeechEngineProvider {
public:
    // Downloads go to <the model cache>/<repository>/<variant>/.
    QCoro::Task<QString> downloadModel(QString variant, QString repository,
                                       std::function<void(qint64 received, qint64 total)> progress) override;
    QCoro::Task<std::shared_ptr<SpeechEngine>> createEngine(QString variant, QString folder) override;
};
