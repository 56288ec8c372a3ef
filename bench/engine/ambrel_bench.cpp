// ambrel-bench: where Ambrel's time and memory go, next to the machine's own
// references measured in the same run (plain cblas_sgemm on f32 copies of the
// encoder's matrices, memory read bandwidth, reading the model file).
//
//   ambrel-bench [-m MODEL] [-a AUDIO] [-t THREADS] [-r REPETITIONS]
//
// Defaults: the base.en-shaped f16 synthetic model of the engine tests,
// golden/audio/speech_10s.wav, 2 threads, 5 repetitions (medians reported).
// Each target is printed beside its limit; the exit status is 1 when one is missed.
// The quantized targets use the tiny.en f16/q8_0/q5_0 models beside the model.
#include "ambrel/Engine.h"
#include "src/AudioInput.h"
#include "src/Model.h"
#include "src/Mel.h"

#include <cblas.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ambrel;
using Clock = std::chrono::steady_clock;

namespace {

double msOf(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double medianMs(int reps, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) t.push_back(msOf(f));
    return median(t);
}

double peakRssMiB() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Reads the whole file with read(2); the file is in the page cache after the first pass.
double readFileMs(const std::string& path, int reps) {
    std::vector<char> buf(1 << 24);
    return medianMs(reps, [&] {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
        close(fd);
    });
}

// GB/s reading a buffer much larger than the caches with `threads` threads, once.
class Bandwidth {
public:
    Bandwidth() : buf_((size_t{1} << 29) / sizeof(float), 1.0f) {} // 512 MiB

    double measureGBs(int threads) {
        const size_t n = buf_.size();
        std::vector<double> sums(static_cast<size_t>(threads));
        const double ms = msOf([&] {
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; ++t)
                ts.emplace_back([&, t] {
                    const size_t a = n / static_cast<size_t>(threads) * static_cast<size_t>(t);
                    const size_t b = t + 1 == threads ? n : a + n / static_cast<size_t>(threads);
                    float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
                    for (size_t i = a; i + 8 <= b; i += 8) {
                        s0 += buf_[i];
                        s1 += buf_[i + 1];
                        s2 += buf_[i + 2];
                        s3 += buf_[i + 3];
                        s4 += buf_[i + 4];
                        s5 += buf_[i + 5];
                        s6 += buf_[i + 6];
                        s7 += buf_[i + 7];
                    }
                    sums[static_cast<size_t>(t)] = s0 + s1 + s2 + s3 + s4 + s5 + s6 + s7;
                });
            for (auto& th : ts) th.join();
        });
        return static_cast<double>(n * sizeof(float)) / (ms * 1e6);
    }

private:
    std::vector<float> buf_;
};

// The encoder's matrix products alone, as cblas_sgemm on f32 matrices of the same shapes.
class EncoderProducts {
public:
    explicit EncoderProducts(const Hparams& hp)
        : hp_(hp), x_(static_cast<size_t>(2 * hp.nAudioCtx) * std::max(3 * hp.nMels, 4 * hp.nAudioState), 0.01f),
          w_(static_cast<size_t>(hp.nAudioState) * std::max({3 * hp.nMels, 4 * hp.nAudioState, hp.nAudioCtx}), 0.01f),
          y_(static_cast<size_t>(2 * hp.nAudioCtx) * 4 * hp.nAudioState),
          s_(static_cast<size_t>(hp.nAudioCtx) * hp.nAudioCtx) {}

    void run() {
        const int A = hp_.nAudioState, M = hp_.nMels, C = hp_.nAudioCtx, H = hp_.nAudioHead, d = A / H;
        mm(2 * C, A, 3 * M); // conv1
        mm(C, A, 3 * A);     // conv2
        for (int l = 0; l < hp_.nAudioLayer; ++l) {
            for (int i = 0; i < 4; ++i) mm(C, A, A); // query, key, value, out
            for (int h = 0; h < H; ++h) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, C, C, d, 1.f, x_.data(), A, w_.data(), A, 0.f,
                            s_.data(), C);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, C, d, C, 1.f, s_.data(), C, w_.data(), A, 0.f,
                            y_.data(), A);
            }
            mm(C, 4 * A, A); // mlp up
            mm(C, A, 4 * A); // mlp down
        }
        for (int l = 0; l < hp_.nTextLayer; ++l) {
            mm(C, A, A); // cross keys
            mm(C, A, A); // cross values
        }
    }

private:
    void mm(int m, int n, int k) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.f, x_.data(), k, w_.data(), k, 0.f, y_.data(),
                    n);
    }
    Hparams hp_;
    std::vector<float> x_, w_, y_, s_;
};

// Bytes one decoder step reads: decoder weights, the tied embedding for the
// logits, the cross-attention keys and values, and the self-attention cache.
double decodeStepBytes(const Model& m, int position) {
    const ModelFile& f = m.file();
    const Hparams& hp = m.hparams();
    double bytes = static_cast<double>(f.tensor("decoder.token_embedding.weight").nbytes);
    for (int l = 0; l < hp.nTextLayer; ++l) {
        const std::string p = "decoder.blocks." + std::to_string(l);
        for (const char* w : {".attn.query.weight", ".attn.key.weight", ".attn.value.weight", ".attn.out.weight",
                              ".cross_attn.query.weight", ".cross_attn.out.weight", ".mlp.0.weight", ".mlp.2.weight"})
            bytes += static_cast<double>(f.tensor(p + w).nbytes);
    }
    bytes += 2.0 * hp.nTextLayer * hp.nAudioCtx * hp.nTextState * 2; // cross K, V (f16)
    bytes += 2.0 * hp.nTextLayer * position * hp.nTextState * 2;     // self K, V (f16)
    return bytes;
}

// Median time of one decoder step near position 100 (after a 2-token prompt);
// `between` runs after each repetition.
double decoderStepMs(const Model& m, const EncoderOutput& enc, int reps, const std::function<void()>& between = {}) {
    const Hparams& hp = m.hparams();
    const int32_t prompt[2] = {m.tokenizer().special().sot, m.tokenizer().special().notimestamps};
    std::vector<float> logits(static_cast<size_t>(hp.nVocab));
    std::vector<double> perStep;
    for (int r = 0; r < reps; ++r) {
        KvCache cache;
        m.decode(enc, cache, prompt, 2, 0, logits.data());
        const int32_t tok = 440;
        for (int pos = 2; pos < 96; ++pos) m.decode(enc, cache, &tok, 1, pos, logits.data());
        const double ms = msOf([&] {
            for (int pos = 96; pos < 106; ++pos) m.decode(enc, cache, &tok, 1, pos, logits.data());
        });
        perStep.push_back(ms / 10);
        if (between) between();
    }
    return median(perStep);
}

// Decoder steps of several model files on the same audio, one repetition of each in
// turn so that other load on the machine hits them alike; medians in the files' order.
std::vector<double> decoderStepsMsOf(const std::vector<std::string>& paths, const std::vector<float>& samples,
                                     int threads, int reps) {
    struct Run {
        std::unique_ptr<Engine> engine;
        EncoderOutput enc;
        std::vector<double> ms;
    };
    std::vector<Run> runs(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        EngineConfig cfg;
        cfg.modelFolder = paths[i];
        cfg.threads = threads;
        runs[i].engine = Engine::create(cfg);
        const Model& m = runs[i].engine->model();
        const Mel mel =
            computeMel(samples.data(), samples.size(), m.file().melFilters(), m.hparams().nMels, m.file().nFft());
        m.encode(mel, 0, runs[i].enc);
    }
    for (int r = 0; r < reps; ++r)
        for (Run& run : runs) run.ms.push_back(decoderStepMs(run.engine->model(), run.enc, 1));
    std::vector<double> out;
    for (const Run& run : runs) out.push_back(median(run.ms));
    return out;
}

std::vector<int32_t> tokensOf(const TranscriptionResult& r) {
    std::vector<int32_t> t;
    for (const Segment& s : r.segments) t.insert(t.end(), s.tokens.begin(), s.tokens.end());
    return t;
}

// Short-clip encoding on each golden clip shorter than a window: the encoder's time
// with and without it, and how many leading tokens still match the full-window result.
void shortClips(const Engine& engine, int reps) {
    std::printf("\nshort-clip encoding (off by default): encode time and tokens against the full window\n");
    const Model& m = engine.model();
    for (const char* name : {"tone440_1s", "silence_2s", "sentence_3s", "speech_10s"}) {
        const std::string path = std::string(AMBREL_BENCH_GOLDEN_DIR) + "/audio/" + name + ".wav";
        const std::vector<float> samples = loadAudio16kMono(path);
        const Mel mel =
            computeMel(samples.data(), samples.size(), m.file().melFilters(), m.hparams().nMels, m.file().nFft());
        // As the transcriber picks them: audio plus 1 s, rounded up to 64 positions.
        const int positions = std::min(m.hparams().nAudioCtx, ((mel.nLenOrg + 100) / 2 + 63) / 64 * 64);
        EncoderOutput enc;
        std::vector<double> full, part;
        for (int r = 0; r < reps; ++r) {
            full.push_back(msOf([&] { m.encode(mel, 0, enc); }));
            part.push_back(msOf([&] { m.encode(mel, 0, enc, positions); }));
        }
        DecodingOptions o;
        o.maxTokens = 64;
        o.temperatureInc = 0.f;
        const std::vector<int32_t> a = tokensOf(engine.transcribe(path, o).front());
        o.shortClipEncoding = true;
        const std::vector<int32_t> b = tokensOf(engine.transcribe(path, o).front());
        size_t same = 0;
        while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
        std::printf(
            "  %-12s %4d positions: encode %7.1f -> %6.1f ms (%.1fx), tokens: first %zu of %zu match (short run %zu)\n",
            name, positions, median(full), median(part), median(full) / median(part), same, a.size(), b.size());
    }
}

bool fileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// One line of the target table; returns whether the target is met.
bool target(const char* what, double value, double limit, const char* unit) {
    const bool ok = value <= limit;
    std::printf("%-46s %9.2f %-4s <= %9.2f %-4s %s\n", what, value, unit, limit, unit, ok ? "ok" : "MISSED");
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    std::string model, audio;
    int threads = 2, reps = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "-m") model = argv[i + 1];
        else if (a == "-a") audio = argv[i + 1];
        else if (a == "-t") threads = std::atoi(argv[i + 1]);
        else if (a == "-r") reps = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: ambrel-bench [-m MODEL] [-a AUDIO] [-t THREADS] [-r REPETITIONS]\n");
            return 2;
        }
    }
    if (model.empty()) model = std::string(AMBREL_BENCH_MODELS_DIR) + "/base.en-f16.bin";
    if (audio.empty()) audio = std::string(AMBREL_BENCH_GOLDEN_DIR) + "/audio/speech_10s.wav";
    try {
        std::printf("ambrel-bench: %s, %s, %d threads, median of %d\n", model.c_str(), audio.c_str(), threads, reps);
        const double readMs = readFileMs(model, reps + 1);
        std::unique_ptr<Engine> engine;
        EngineConfig cfg;
        cfg.modelFolder = model;
        cfg.threads = threads;
        std::vector<double> loads;
        for (int i = 0; i < reps; ++i) {
            engine.reset();
            loads.push_back(msOf([&] { engine = Engine::create(cfg); }));
        }
        const double loadMs = median(loads);
        const Model& m = engine->model();
        const Hparams& hp = m.hparams();

        // End to end first, so that the peak memory is the transcription's own, with a fixed
        // token budget (random weights never end a window).
        DecodingOptions o;
        o.maxTokens = 64;
        o.temperatureInc = 0.f;
        o.noTimestamps = true;
        const TranscriptionResult tr = engine->transcribe(audio, o).front();
        const double rss = peakRssMiB();

        const std::vector<float> samples = loadAudio16kMono(audio);
        Mel mel;
        const double melMs = medianMs(reps, [&] {
            mel = computeMel(samples.data(), samples.size(), m.file().melFilters(), hp.nMels, m.file().nFft());
        });
        EncoderOutput enc;
        m.encode(mel, 0, enc);

        // The decoder and the memory bandwidth alternately, so that other load on the
        // machine hits both alike.
        Bandwidth bandwidth;
        std::vector<double> bw;
        const double decodeMs = decoderStepMs(m, enc, reps, [&] { bw.push_back(bandwidth.measureGBs(threads)); });
        const double gbs = median(bw);

        // The encoder and its products as plain sgemm, alternately, so that other load on
        // the machine hits both alike (after the peak memory was read). The engine keeps
        // OpenBLAS single-threaded and shares its products out itself; the reference is
        // OpenBLAS's own threading over the same thread count. Its threads spin for a
        // while after each call, so the encoder waits until they sleep again.
        EncoderProducts products(hp);
        std::vector<double> enc1, ref1;
        for (int r = 0; r < reps; ++r) {
            enc1.push_back(msOf([&] { m.encode(mel, 0, enc); }));
            openblas_set_num_threads(threads);
            ref1.push_back(msOf([&] { products.run(); }));
            openblas_set_num_threads(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        const double encodeMs = median(enc1), sgemmMs = median(ref1);
        const double stepBytes = decodeStepBytes(m, 100);
        const double stepFloorMs = stepBytes / (gbs * 1e6);
        const double fileMiB = static_cast<double>(m.file().fileSize()) / (1024.0 * 1024.0);

        std::printf("\n%-44s %12s %12s %8s\n", "figure", "Ambrel", "reference", "ratio");
        std::printf("%-44s %10.1f ms %10.1f ms %8.2f\n", "load vs reading the file (page cache)", loadMs, readMs,
                    loadMs / readMs);
        std::printf("%-44s %10.1f ms\n", "mel spectrogram", melMs);
        std::printf("%-44s %10.1f ms %10.1f ms %8.2f\n", "encoder vs its products as plain sgemm", encodeMs, sgemmMs,
                    encodeMs / sgemmMs);
        std::printf("%-44s %10.2f ms %10.2f ms %8.2f\n", "decoder step at ~100 vs reading its bytes", decodeMs,
                    stepFloorMs, decodeMs / stepFloorMs);
        std::printf("%-44s %10.1f MiB %8.1f MiB %8.2f\n", "peak RSS vs model file size", rss, fileMiB, rss / fileMiB);
        std::printf("%-44s %10.2f GB/s\n", "memory read bandwidth", gbs);
        std::printf("%-44s %10.1f MB\n", "bytes one decoder step reads", stepBytes / 1e6);
        std::printf("\nend to end (%d tokens, no fallback): audio %.1f ms, mel %.1f ms, encode %.1f ms, decode %.1f ms "
                    "in %d decoder calls (%.2f ms/call)\n",
                    o.maxTokens, tr.timings.audioMs, tr.timings.melMs, tr.timings.encodeMs, tr.timings.decodeMs,
                    tr.timings.decoderCalls, tr.timings.decodeMs / std::max(1, tr.timings.decoderCalls));

        shortClips(*engine, reps);

        std::printf("\ntargets\n");
        bool ok = true;
        ok &= target("load / reading the file", loadMs / readMs, 1.5, "x");
        ok &= target("encoder / its products as plain sgemm", encodeMs / sgemmMs, 1.25, "x");
        ok &= target("decoder step / reading its bytes once", decodeMs / stepFloorMs, 1.3, "x");
        ok &= target("peak RSS - model file size", rss - fileMiB, 100, "MiB");
        const std::string dir = model.substr(0, model.find_last_of('/') + 1);
        const std::string f16 = dir + "tiny.en-f16.bin";
        if (fileExists(f16)) {
            std::vector<std::string> paths{f16};
            std::vector<std::string> types;
            for (const char* q : {"q8_0", "q5_0"}) {
                const std::string path = dir + "tiny.en-" + q + ".bin";
                if (!fileExists(path)) continue;
                paths.push_back(path);
                types.push_back(q);
            }
            const std::vector<double> ms = decoderStepsMsOf(paths, samples, threads, 2 * reps + 1);
            for (size_t i = 0; i < types.size(); ++i) {
                char what[96];
                std::snprintf(what, sizeof what, "tiny.en decoder step %s (f16 %.2f ms)", types[i].c_str(), ms[0]);
                ok &= target(what, ms[i + 1], ms[0], "ms");
            }
        } else {
            std::printf("quantized targets skipped: no %s\n", f16.c_str());
        }
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ambrel-bench: %s\n", e.what());
        return 1;
    }
}
