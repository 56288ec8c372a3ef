// Ambrel: the public engine API.
//
//   auto engine = ambrel::Engine::create({.variant = "openai_whisper-base.en",
//                                         .modelFolder = "/path/to/folder"});
//   auto results = engine->transcribe("/tmp/recording.caf");
//   std::string text = results.front().text;
//
// An Engine is immutable after creation; any number of threads may call
// transcribe() at the same time and share its weights.
#pragma once

#include "ambrel/DecodingOptions.h"
#include "ambrel/Error.h"
#include "ambrel/Result.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ambrel {

enum class LogLevel { debug, info, error, none };

struct EngineConfig {
    std::string variant;     // e.g. "openai_whisper-base.en"; informational
    std::string modelFolder; // folder holding one ggml-*.bin (a path to the .bin itself also works)
    bool verbose = false;    // log to the log sink
    LogLevel logLevel = LogLevel::info;
    bool prewarm = true; // read every page of the model at creation
    int threads = 0;     // step threads, the caller included; 0 = min(4, hardware threads)
    // Where log lines go; default: standard error, prefixed "[Ambrel] ".
    std::function<void(LogLevel, const std::string&)> logSink;
};

class Model;

class Engine {
public:
    // Loads and validates the model. Throws ambrel::Error.
    static std::unique_ptr<Engine> create(const EngineConfig& config);
    ~Engine();

    // Reads the audio file, converts it to 16 kHz mono and transcribes it. The list holds
    // one result (its text may be empty). Throws ambrel::Error; CancelledError once
    // options.cancelled is set.
    std::vector<TranscriptionResult> transcribe(const std::string& audioPath,
                                                const DecodingOptions& options = DecodingOptions{}) const;
    // The same for samples already at 16 kHz mono.
    TranscriptionResult transcribeSamples(const std::vector<float>& samples16k,
                                          const DecodingOptions& options = DecodingOptions{}) const;

    // The network, for the engine's own tests and benchmark: its header is internal (src/Model.h).
    const Model& model() const { return *model_; }
    const std::string& modelPath() const { return modelPath_; }
    double loadMs() const { return loadMs_; }

    // Finds the model file in a folder: the single "ggml-*.bin" (or, failing that, "*.bin").
    static std::string findModelFile(const std::string& folderOrFile);

private:
    Engine() = default;
    void log(LogLevel level, const std::string& line) const;

    EngineConfig config_;
    std::string modelPath_;
    std::unique_ptr<Model> model_;
    double loadMs_ = 0;
};

} // namespace ambrel
