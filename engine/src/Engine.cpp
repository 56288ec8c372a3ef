/*
 * Loads one model and turns audio into transcription results. `create` resolves the model path,
 * opens the file and builds a `Model` with a chosen thread count, timing the whole load.
 * `transcribe` reads a file as 16 kHz mono samples and hands them to `transcribeSamples`. That
 * method builds a fresh `Transcriber` for each call and stamps the load and read times onto the
 * result. `log` filters every message by the config's verbose flag and level, then sends it to the
 * configured sink or to stderr.
 */
#include "ambrel/Engine.h"

#include "kernels/Kernels.h"
#include "src/AudioInput.h"
#include "src/Model.h"
#include "src/ModelFile.h"
#include "src/Transcriber.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace ambrel {

namespace fs = std::filesystem;

namespace {
// Gives the label used in the stderr line; a value outside the four listed levels gets an empty
// label.
const char* levelName(LogLevel l) {
    switch (l) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::error:
        return "error";
    case LogLevel::none:
        return "none";
    }
    return "";
}
} // namespace

Engine::~Engine() = default;

// Returns a path that names a regular file unchanged. For a folder, it looks only at its regular
// `.bin` files and prefers those starting with `ggml-`, so a folder holding `ggml-base.bin` and
// `x.bin` yields `ggml-base.bin`. Two or more candidates of the chosen kind throw, naming the
// first two in sorted order.
std::string Engine::findModelFile(const std::string& folderOrFile) {
    std::error_code ec;
    const fs::path p(folderOrFile);
    if (folderOrFile.empty()) throw Error("no model folder given");
    const auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) throw Error("model folder '" + folderOrFile + "' does not exist");
    if (fs::is_regular_file(st)) return p.string();
    if (!fs::is_directory(st)) throw Error("model path '" + folderOrFile + "' is neither a folder nor a file");
    std::vector<std::string> ggml, other;
    // The error_code overload does not throw on a listing failure; the loop simply ends, and `ec`
    // is checked once after it.
    for (const auto& e : fs::directory_iterator(p, ec)) {
        if (!e.is_regular_file(ec)) continue;
        const std::string name = e.path().filename().string();
        // Keeps only names at least four characters long that end in `.bin`; shorter names would
        // make the `substr` start invalid.
        if (name.size() < 4 || name.substr(name.size() - 4) != ".bin") continue;
        (name.rfind("ggml-", 0) == 0 ? ggml : other).push_back(e.path().string());
    }
    if (ec) throw Error("cannot list model folder '" + folderOrFile + "': " + ec.message());
    auto& pick = !ggml.empty() ? ggml : other;
    if (pick.empty()) throw Error("model folder '" + folderOrFile + "' holds no ggml-*.bin model file");
    if (pick.size() > 1) {
        std::sort(pick.begin(), pick.end());
        throw Error("model folder '" + folderOrFile + "' holds more than one model file ('" + pick[0] + "', '" +
                    pick[1] + "')");
    }
    return pick.front();
}

std::unique_ptr<Engine> Engine::create(const EngineConfig& config) {
    std::unique_ptr<Engine> e(new Engine());
    e->config_ = config;
    const auto t0 = std::chrono::steady_clock::now();
    e->modelPath_ = findModelFile(config.modelFolder);
    e->log(LogLevel::info,
           "loading model " + e->modelPath_ + (config.variant.empty() ? "" : " (" + config.variant + ")"));
    auto file = ModelFile::open(e->modelPath_, config.prewarm);
    // `hardware_concurrency` may return 0, so it is clamped to at least 1. With no thread count
    // configured, the count is capped at 4, so an 8-core machine gets 4 and a 2-core machine gets
    // 2.
    const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int threads = config.threads > 0 ? config.threads : std::min(4, hw);
    e->model_ = std::make_unique<Model>(file, threads);
    // OpenBLAS stays single-threaded: the model's step threads share out every product,
    // and BLAS threads left spinning after a call would take the cores from them.
    openblas_set_num_threads(1);
    // Covers locating the file, opening it and building the model, not the final log line.
    e->loadMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const Hparams& hp = file->hparams();
    e->log(LogLevel::info, "model loaded: n_vocab " + std::to_string(hp.nVocab) + ", state " +
                               std::to_string(hp.nAudioState) + ", layers " + std::to_string(hp.nAudioLayer) + "+" +
                               std::to_string(hp.nTextLayer) + ", mels " + std::to_string(hp.nMels) + ", weights " +
                               kernels::typeName(file->weightType()) + ", kernels " + kernels::activeKernelSet() +
                               ", " + std::to_string(threads) + " threads, " +
                               std::to_string(static_cast<long long>(e->loadMs_)) + " ms");
    return e;
}

void Engine::log(LogLevel level, const std::string& line) const {
    // Drops everything unless verbose is on and the level isn't `none`. Messages ranking below the
    // configured level in the enum's order are also dropped. A sink, when set, replaces stderr
    // entirely.
    if (!config_.verbose || config_.logLevel == LogLevel::none || level < config_.logLevel) return;
    if (config_.logSink) {
        config_.logSink(level, line);
        return;
    }
    std::fprintf(stderr, "[Ambrel] %s: %s\n", levelName(level), line.c_str());
}

// Each call builds its own `Transcriber` over the shared model, so nothing carries over between
// calls; only the engine's load time is added to the result.
TranscriptionResult Engine::transcribeSamples(const std::vector<float>& samples, const DecodingOptions& options) const {
    Transcriber tr(*model_, options);
    TranscriptionResult r = tr.run(samples.data(), samples.size());
    r.timings.loadMs = loadMs_;
    return r;
}

// Audio reading is timed separately from transcription and stored as `audioMs`. The returned
// vector always holds exactly one result.
std::vector<TranscriptionResult> Engine::transcribe(const std::string& audioPath,
                                                    const DecodingOptions& options) const {
    const auto t0 = std::chrono::steady_clock::now();
    AudioInfo info;
    const std::vector<float> samples = loadAudio16kMono(audioPath, &info);
    const double audioMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    log(LogLevel::debug, "read " + audioPath + ": " + std::to_string(info.frames) + " frames, " +
                             std::to_string(info.channels) + " ch, " + std::to_string(info.sampleRate) + " Hz");
    TranscriptionResult r = transcribeSamples(samples, options);
    r.timings.audioMs = audioMs;
    log(LogLevel::info, "transcribed " + audioPath + ": " + std::to_string(r.segments.size()) + " segments, mel " +
                            std::to_string(static_cast<long long>(r.timings.melMs)) + " ms, encode " +
                            std::to_string(static_cast<long long>(r.timings.encodeMs)) + " ms, decode " +
                            std::to_string(static_cast<long long>(r.timings.decodeMs)) + " ms");
    std::vector<TranscriptionResult> out;
    out.push_back(std::move(r));
    return out;
}

} // namespace ambrel
