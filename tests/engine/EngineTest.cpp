// The engine API: model folders, transcription, concurrent and cancelled transcriptions,
// quantized and multilingual models, temperature fallback, the vector kernels.
#include "TestSupport.h"

#include "ambrel/Engine.h"
#include "kernels/Half.h"
#include "kernels/Kernels.h"
#include "src/AudioInput.h"
#include "src/Model.h"
#include "src/Transcriber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

using namespace ambrel;
using namespace ambrel::test;
namespace fs = std::filesystem;

namespace {

std::string clipPath(const std::string& name) { return goldenDir() + "/audio/" + name + ".wav"; }

// A temporary folder in which link places a symlink to a test model under any file name, so tests
// can build folders with chosen contents.
class ModelFolder {
public:
    ModelFolder() {
        char tmpl[] = "/tmp/ambrel-folder-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ModelFolder() { fs::remove_all(path); }
    void link(const std::string& model, const std::string& as) {
        fs::create_symlink(modelPath(model), path + "/" + as);
    }
    std::string path;
};

// Both the variant and the model folder come from the test model's name.
std::unique_ptr<Engine> engineFor(const std::string& model) {
    EngineConfig cfg;
    cfg.variant = model;
    cfg.modelFolder = modelPath(model);
    return Engine::create(cfg);
}

// The folder holds one ggml-*.bin link next to an unrelated README. The engine must choose the
// .bin file, and verbose info logging must reach the sink.
TEST(EngineCreate, FindsTheModelFileInItsFolder) {
    ModelFolder folder;
    folder.link("micro.en-f16", "ggml-micro.en.bin");
    std::ofstream(folder.path + "/README.txt") << "not a model";
    std::vector<std::string> lines;
    EngineConfig cfg;
    cfg.variant = "openai_whisper-micro.en";
    cfg.modelFolder = folder.path;
    cfg.verbose = true;
    cfg.logLevel = LogLevel::info;
    cfg.logSink = [&](LogLevel, const std::string& l) { lines.push_back(l); };
    auto engine = Engine::create(cfg);
    EXPECT_EQ(fs::path(engine->modelPath()).filename(), "ggml-micro.en.bin");
    EXPECT_FALSE(lines.empty());
    DecodingOptions o;
    o.maxTokens = 16;
    const auto r = engine->transcribe(clipPath("sentence_3s"), o);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].text.empty());
    EXPECT_EQ(r[0].language, "en");
}

// Five folders that must be refused: a missing one, an empty one, one with two candidate files,
// one with a garbage model, and an empty path.
TEST(EngineCreate, BadFoldersFailWithTheReason) {
    ModelFolder empty, two, bad;
    two.link("micro.en-f16", "ggml-a.bin");
    two.link("micro.en-q8_0", "ggml-b.bin");
    std::ofstream(bad.path + "/ggml-tiny.bin") << "garbage that is not a model";
    const struct {
        std::string folder;
        std::string expect;
    } cases[] = {
        {"/nonexistent/ambrel", "does not exist"},
        {empty.path, "holds no ggml-*.bin"},
        {two.path, "more than one model file"},
        {bad.path, "bad magic"},
        {"", "no model folder"},
    };
    for (const auto& c : cases) {
        EngineConfig cfg;
        cfg.modelFolder = c.folder;
        try {
            Engine::create(cfg);
            ADD_FAILURE() << c.folder << " accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
    }
}

// Default options: timestamps, temperature fallback with seeded sampling.
void expectSame(const TranscriptionResult& a, const TranscriptionResult& b) {
    EXPECT_EQ(a.text, b.text);
    ASSERT_EQ(a.segments.size(), b.segments.size());
    for (size_t i = 0; i < a.segments.size(); ++i) {
        EXPECT_EQ(a.segments[i].t0, b.segments[i].t0);
        EXPECT_EQ(a.segments[i].t1, b.segments[i].t1);
        EXPECT_EQ(a.segments[i].tokens, b.segments[i].tokens);
    }
}

// Two threads share one engine, and each result must match the one the same call gave when run
// alone.
TEST(EngineTranscribe, ConcurrentTranscriptionsEqualSequentialOnes) {
    auto engine = engineFor("tiny.en-f16");
    DecodingOptions o;
    o.maxTokens = 24; // random weights never end a window on their own
    const std::string a = clipPath("sentence_3s"), b = clipPath("tone440_1s");
    const auto seqA = engine->transcribe(a, o).front();
    const auto seqB = engine->transcribe(b, o).front();
    TranscriptionResult parA, parB;
    std::thread ta([&] { parA = engine->transcribe(a, o).front(); });
    std::thread tb([&] { parB = engine->transcribe(b, o).front(); });
    ta.join();
    tb.join();
    expectSame(seqA, parA);
    expectSame(seqB, parB);
}

// The flag is already set before any call, and each of the three entry points must throw
// CancelledError with this exact message.
TEST(EngineCancel, AFlagAlreadySetCancelsEveryEntryPoint) {
    auto engine = engineFor("micro.en-f16");
    const Model& model = engine->model();
    const auto samples = loadAudio16kMono(clipPath("sentence_3s"));
    const Mel mel = computeMel(samples.data(), samples.size(), model.file().melFilters(), 80, 201);
    const std::atomic<bool> cancelled{true};
    DecodingOptions o;
    o.cancelled = &cancelled;
    EncoderOutput enc;
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"transcribe", [&] { engine->transcribe(clipPath("sentence_3s"), o); }},
        {"transcribeSamples", [&] { engine->transcribeSamples(samples, o); }},
        {"encode", [&] { model.encode(mel, 0, enc, 0, &cancelled); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name << " was not cancelled";
        } catch (const CancelledError& e) {
            EXPECT_STREQ(e.what(), "Transcription cancelled") << name;
        }
    }
}

// A long transcription (default options: random weights fill every window and fall back
// through all temperatures) is cancelled from another thread while a concurrent call on the
// same engine runs; the engine then gives the results it gave before.
TEST(EngineCancel, AFlagSetDuringATranscriptionEndsItAndLeavesTheEngineUsable) {
    auto engine = engineFor("tiny.en-f16");
    DecodingOptions shortOptions;
    shortOptions.maxTokens = 8;
    shortOptions.temperatureInc = 0.f;
    const std::string clip = clipPath("sentence_3s");
    const auto before = engine->transcribe(clip, shortOptions).front();

    // started only shows that the thread has begun. It does not show that the long transcription
    // has already entered the engine.
    std::atomic<bool> cancelled{false}, started{false};
    DecodingOptions longOptions;
    longOptions.cancelled = &cancelled;
    std::exception_ptr error;
    bool returned = false;
    std::thread longCall([&] {
        started = true;
        started.notify_one();
        try {
            engine->transcribe(clipPath("speech_40s"), longOptions);
            returned = true;
        } catch (...) {
            error = std::current_exception();
        }
    });
    started.wait(false);
    const auto during = engine->transcribe(clip, shortOptions).front();
    // The flag is set only after the concurrent short call has returned. The long call must still
    // be running then, which returned being false confirms.
    cancelled = true;
    longCall.join();
    ASSERT_FALSE(returned) << "the transcription ran to its end";
    EXPECT_THROW(std::rethrow_exception(error), CancelledError);
    // Results taken during the cancelled call and after it must both match those taken before it.
    expectSame(before, during);
    expectSame(before, engine->transcribe(clip, shortOptions).front());
}

TEST(EngineTranscribe, FallbackSamplesReproducibly) {
    // The micro model repeats itself, so every window fails the entropy check and
    // falls back through all temperatures with 5 seeded sampling decoders.
    auto engine = engineFor("micro.en-f16");
    DecodingOptions o;
    o.maxTokens = 40; // more than the 32 tokens the entropy check needs
    const auto r1 = engine->transcribe(clipPath("sentence_3s"), o).front();
    const auto r2 = engine->transcribe(clipPath("sentence_3s"), o).front();
    ASSERT_FALSE(r1.windows.empty());
    // A temperature above zero shows that the first window's result came from the fallback.
    EXPECT_GT(r1.windows[0].temperature, 0.f);
    expectSame(r1, r2);
    DecodingOptions other = o;
    // Another seed must change the sampled tokens, while the equal runs above show the same seed
    // repeats them.
    other.seed = 7;
    const auto r3 = engine->transcribe(clipPath("sentence_3s"), other).front();
    EXPECT_NE(r1.windows[0].tokens, r3.windows[0].tokens);
}

// Short-clip encoding: fewer encoder positions, cross-attention over just those,
// and out-of-range counts refused.
TEST(Model, EncodesFewerPositionsForShortClips) {
    const Model& m = cachedModel("tiny.en-f16");
    // T is the width of each layer's cross keys and values per encoder position.
    const int T = m.hparams().nTextState;
    const auto samples = loadAudio16kMono(clipPath("tone440_1s"));
    const Mel mel = computeMel(samples.data(), samples.size(), m.file().melFilters(), 80, 201);
    EncoderOutput enc;
    // Asking for 128 positions gives 128 * nAudioState encoder floats, and 128 * T cross keys and
    // values per text layer.
    m.encode(mel, 0, enc, 128);
    EXPECT_EQ(enc.nCtx, 128);
    EXPECT_EQ(enc.enc.size(), static_cast<size_t>(128 * m.hparams().nAudioState));
    ASSERT_EQ(enc.crossK.size(), static_cast<size_t>(m.hparams().nTextLayer));
    EXPECT_EQ(enc.crossK[0].size(), static_cast<size_t>(128 * T));
    EXPECT_EQ(enc.crossVt[0].size(), static_cast<size_t>(128 * T));
    std::vector<float> logits(static_cast<size_t>(m.nVocab()));
    KvCache cache;
    const int32_t sot = m.tokenizer().special().sot;
    m.decode(enc, cache, &sot, 1, 0, logits.data());
    for (float v : logits) ASSERT_TRUE(std::isfinite(v));
    // Both -1 and nAudioCtx + 1 are refused, so an accepted count cannot exceed nAudioCtx.
    for (int bad : {-1, m.hparams().nAudioCtx + 1}) EXPECT_THROW(m.encode(mel, 0, enc, bad), Error) << bad;

    const auto engine = engineFor("tiny.en-f16");
    DecodingOptions o;
    o.maxTokens = 8;
    o.temperatureInc = 0.f;
    // With short-clip encoding, a one-second clip takes exactly one encoder call and must still
    // yield segments.
    o.shortClipEncoding = true;
    const TranscriptionResult r = engine->transcribe(clipPath("tone440_1s"), o).front();
    EXPECT_EQ(r.timings.encoderCalls, 1);
    EXPECT_FALSE(r.segments.empty());
}

// Sampling decoders share each step: rows of independent sequences give the
// logits each sequence gets on its own.
TEST(Model, DecodeRowsEqualsSeparateSequences) {
    const Model& m = cachedModel("tiny.en-f16");
    const auto samples = loadAudio16kMono(clipPath("tone440_1s"));
    const Mel mel = computeMel(samples.data(), samples.size(), m.file().melFilters(), 80, 201);
    EncoderOutput enc;
    m.encode(mel, 0, enc);
    const int V = m.nVocab();
    const int32_t prompt[1] = {m.tokenizer().special().sot};
    const int32_t a[3] = {440, 1169, 50400}, b[3] = {11, 286, 13};
    std::vector<float> la(static_cast<size_t>(V)), lb(la), rows(2 * la.size());
    KvCache ca, cb, ra, rb;
    // After the prompt at position 0, the three copies below start from the same state as ra.
    m.decode(enc, ra, prompt, 1, 0, la.data());
    rb = ra;
    ca = ra;
    cb = ra;
    for (int i = 0; i < 3; ++i) {
        m.decode(enc, ca, &a[i], 1, 1 + i, la.data());
        m.decode(enc, cb, &b[i], 1, 1 + i, lb.data());
    }
    KvCache* caches[2] = {&ra, &rb};
    for (int i = 0; i < 3; ++i) {
        const int32_t toks[2] = {a[i], b[i]};
        const int pos[2] = {1 + i, 1 + i};
        // Each step decodes both sequences as two rows, for positions 1 to 3. Row 0 fills the
        // first V logits and row 1 the next V. Only the last step's rows are compared with the
        // last separate decodes.
        m.decodeRows(enc, caches, toks, pos, 2, rows.data());
    }
    for (int t = 0; t < V; ++t) {
        // ASSERT_FLOAT_EQ allows 4 units in the last place, so the batched path must match almost
        // exactly.
        ASSERT_FLOAT_EQ(rows[static_cast<size_t>(t)], la[static_cast<size_t>(t)]) << t;
        ASSERT_FLOAT_EQ(rows[static_cast<size_t>(V + t)], lb[static_cast<size_t>(t)]) << t;
    }
}

// An English-only model ignores a requested "de": it reports "en" and gives the same result as
// with no language set.
TEST(EngineTranscribe, EnglishOnlyModelsTranscribeEnglishWhateverTheLanguage) {
    auto engine = engineFor("micro.en-f16");
    DecodingOptions o;
    o.maxTokens = 8;
    o.temperatureInc = 0.f;
    const auto en = engine->transcribe(clipPath("tone440_1s"), o).front();
    o.language = "de";
    const auto de = engine->transcribe(clipPath("tone440_1s"), o).front();
    EXPECT_EQ(de.language, "en");
    expectSame(en, de);
}

// Multilingual and large-v3 vocabularies: prompts carry language and task; "auto" detects.
TEST(EngineTranscribe, MultilingualModelsUseLanguageTokens) {
    // For each multilingual model the prompt must start with sot, the language token and
    // transcribe. "auto" must report a known language whose token is in the prompt, and an unknown
    // code must throw.
    for (const char* name : {"micro-ml-f16", "micro-v3-f16"}) {
        auto engine = engineFor(name);
        const Tokenizer& tok = engine->model().tokenizer();
        ASSERT_TRUE(tok.multilingual());
        DecodingOptions o;
        o.maxTokens = 8;
        o.temperatureInc = 0.f;
        o.language = "de";
        const auto de = engine->transcribe(clipPath("sentence_3s"), o).front();
        EXPECT_EQ(de.language, "de");
        ASSERT_FALSE(de.windows.empty());
        const auto& p = de.windows[0].prompt;
        ASSERT_GE(p.size(), 3u);
        EXPECT_EQ(p[0], tok.special().sot);
        EXPECT_EQ(p[1], tok.languageToken(Tokenizer::languageIndex("de")));
        EXPECT_EQ(p[2], tok.special().transcribe);
        o.language = "auto";
        const auto au = engine->transcribe(clipPath("sentence_3s"), o).front();
        EXPECT_GE(Tokenizer::languageIndex(au.language), 0) << name;
        EXPECT_EQ(au.windows[0].prompt[1], tok.languageToken(Tokenizer::languageIndex(au.language)));
        o.language = "xx";
        EXPECT_THROW(engine->transcribe(clipPath("sentence_3s"), o), Error);
    }
}

// Quantized weights give logits close to the f16 model's.
TEST(Quantized, FirstStepLogitsStayCloseToF16) {
    const Model& ref = cachedModel("micro.en-f16");
    const auto samples = loadAudio16kMono(clipPath("sentence_3s"));
    const Mel mel = computeMel(samples.data(), samples.size(), ref.file().melFilters(), 80, 201);
    auto firstStep = [&](const Model& m) {
        EncoderOutput enc;
        m.encode(mel, 0, enc);
        KvCache cache;
        std::vector<float> logits(static_cast<size_t>(m.nVocab()));
        // The first step is one decode of two prompt tokens at position 0.
        const int32_t prompt[2] = {m.tokenizer().special().sot, m.tokenizer().special().notimestamps};
        m.decode(enc, cache, prompt, 2, 0, logits.data());
        return logits;
    };
    const auto base = firstStep(ref);
    double sd = 0;
    for (float v : base) sd += static_cast<double>(v) * v;
    // sd is the RMS of the f16 logits; it is printed as the scale against which the differences
    // can be judged.
    sd = std::sqrt(sd / static_cast<double>(base.size()));
    const struct {
        const char* model;
        double maxAbs, maxRms; // measured: max 0.33 / 1.37 / 2.81, rms 0.067 / 0.30 / 0.68 (logit std 3.97)
    } cases[] = {{"micro.en-q8_0", 0.4, 0.1}, {"micro.en-q5_0", 2.5, 0.6}, {"micro.en-q4_0", 5.0, 1.2}};
    for (const auto& c : cases) {
        const auto q = firstStep(cachedModel(c.model));
        double worst = 0, rmsd = 0;
        for (size_t i = 0; i < q.size(); ++i) {
            worst = std::max(worst, static_cast<double>(std::abs(q[i] - base[i])));
            rmsd += static_cast<double>(q[i] - base[i]) * (q[i] - base[i]);
        }
        rmsd = std::sqrt(rmsd / static_cast<double>(q.size()));
        std::printf("[quantized] %s vs f16: max |dlogit| %.3f, rms %.3f (logit std %.2f)\n", c.model, worst, rmsd, sd);
        EXPECT_LT(worst, c.maxAbs) << c.model;
        EXPECT_LT(rmsd, c.maxRms) << c.model;
    }
}

TEST(Quantized, ModelsTranscribe) {
    // Each quantized type must yield non-empty text under default options.
    for (const char* name : {"micro.en-q8_0", "micro.en-q5_0", "micro.en-q4_0"}) {
        auto engine = engineFor(name);
        DecodingOptions o;
        o.maxTokens = 16;
        const auto r = engine->transcribe(clipPath("sentence_3s"), o).front();
        EXPECT_FALSE(r.text.empty()) << name;
    }
}

// Makes each vector kernel set active in turn, then restores the one in use.
class EveryVectorKernelSet {
public:
    // Records the active set and collects every set except "portable". The destructor restores the
    // recorded set even when an ASSERT ends the test early.
    EveryVectorKernelSet() : was_(kernels::activeKernelSet()) {
        for (const auto& set : kernels::availableKernelSets())
            if (set != "portable") sets_.push_back(set);
    }
    ~EveryVectorKernelSet() { kernels::useKernelSet(was_); }
    const std::vector<std::string>& sets() const { return sets_; }

private:
    std::string was_;
    std::vector<std::string> sets_;
};

// Sum of |row[j] * x[j]|: the scale of a dot product's rounding error.
double absDot(const std::vector<float>& row, const std::vector<float>& x) {
    double s = 0;
    for (size_t j = 0; j < row.size(); ++j) s += std::abs(static_cast<double>(row[j]) * x[j]);
    return s;
}

// Random blocks of a quantized type (any code, any fifth bit), with small finite scales.
std::vector<uint8_t> randomBlocks(kernels::GgmlType type, size_t blocks, std::mt19937& rng) {
    const size_t bb = static_cast<size_t>(kernels::blockBytes(static_cast<int32_t>(type)));
    std::vector<uint8_t> v(blocks * bb);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
    for (size_t i = 0; i < blocks; ++i) {
        const uint16_t d = kernels::floatToHalf(scale(rng));
        std::memcpy(&v[i * bb], &d, 2);
    }
    return v;
}

// "portable" must come first. An unknown name must return false and leave the active set
// unchanged, while every listed name must become active. The starting set is restored at the end.
TEST(Kernels, SetsAreSelectedByName) {
    const auto sets = kernels::availableKernelSets();
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front(), "portable");
    const std::string was = kernels::activeKernelSet();
    EXPECT_FALSE(kernels::useKernelSet("sse9"));
    EXPECT_EQ(kernels::activeKernelSet(), was);
    for (const auto& set : sets) {
        EXPECT_TRUE(kernels::useKernelSet(set));
        EXPECT_EQ(kernels::activeKernelSet(), set);
    }
    kernels::useKernelSet(was);
}

// AMBREL_KERNELS is read at first use, so each case runs in a fresh process.
TEST(Kernels, EnvironmentChoosesTheSet) {
    // The threadsafe style re-runs the binary for each EXPECT_EXIT, so every child reads
    // AMBREL_KERNELS on its own first use. std::_Exit ends the child at once, with status 0 and
    // stderr as printed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string best = kernels::availableKernelSets().back();
    const auto firstUseWith = [](const char* value) {
        setenv("AMBREL_KERNELS", value, 1);
        std::fprintf(stderr, "active %s\n", kernels::activeKernelSet());
        std::_Exit(0);
    };
    EXPECT_EXIT(firstUseWith("portable"), ::testing::ExitedWithCode(0), "^active portable\n");
    // An empty value selects the last available set. An unavailable name must print a warning
    // naming the fallback before the active line.
    EXPECT_EXIT(firstUseWith(""), ::testing::ExitedWithCode(0), "^active " + best + "\n");
    EXPECT_EXIT(firstUseWith("sse9"), ::testing::ExitedWithCode(0),
                "AMBREL_KERNELS=sse9 is not available on this CPU .*; using " + best + "\nactive " + best + "\n");
}

// Every vector kernel set agrees with the portable code: on the generated models' rows of
// every type, on random quantized blocks (all codes, rows longer than 64 blocks), and on
// lengths with tails.
TEST(Kernels, EveryVectorSetMatchesPortable) {
    const EveryVectorKernelSet every;
    if (every.sets().empty()) GTEST_SKIP() << "no vector kernels on this CPU";
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    const auto randomVector = [&](size_t n, float scale = 1.f) {
        std::vector<float> v(n);
        for (auto& e : v) e = scale * u(rng);
        return v;
    };
    // Each int8 value is multiplied by the scale of its block of 32, as index j / 32 picks.
    const auto dequantized = [](const std::vector<int8_t>& q, const std::vector<float>& d) {
        std::vector<float> v(q.size());
        for (size_t j = 0; j < q.size(); ++j) v[j] = static_cast<float>(q[j]) * d[j / 32];
        return v;
    };
    // Rows as stored: quantized rows straight from the model files, and random blocks.
    struct Rows {
        std::string what;
        kernels::GgmlType type;
        const uint8_t* data;
        size_t rowBytes, rows, n;
    };
    std::vector<Rows> rowSets;
    // The first 8 rows of two decoder tensors from each of five models, covering q8_0, q5_0, q4_0,
    // f16 and f32 storage.
    for (const char* name : {"micro.en-q8_0", "micro.en-q5_0", "micro.en-q4_0", "micro.en-f16", "micro.en-f32"}) {
        for (const char* tensor : {"decoder.blocks.0.mlp.2.weight", "decoder.blocks.1.mlp.0.weight"}) {
            const TensorView& t = cachedModel(name).file().tensor(tensor);
            rowSets.push_back({std::string(name) + " " + tensor, static_cast<kernels::GgmlType>(t.type), t.data,
                               t.rowBytes(), 8, static_cast<size_t>(t.rowLength())});
        }
    }
    std::vector<std::vector<uint8_t>> randomRows;
    for (const auto type : {kernels::GgmlType::Q8_0, kernels::GgmlType::Q5_0, kernels::GgmlType::Q4_0}) {
        const size_t blocks = 70; // two segments of the AVX-512 row loop
        randomRows.push_back(randomBlocks(type, 5 * blocks, rng));
        const size_t rb = blocks * static_cast<size_t>(kernels::blockBytes(static_cast<int32_t>(type)));
        // Each random type gets 5 rows of 70 blocks, which is 70 * 32 = 2240 elements per row.
        rowSets.push_back({std::string("random ") + kernels::typeName(static_cast<int32_t>(type)), type,
                           randomRows.back().data(), rb, 5, blocks * 32});
    }

    for (const auto& set : every.sets()) {
        ASSERT_TRUE(kernels::useKernelSet(set));
        SCOPED_TRACE("kernel set " + set);
        for (const auto& rs : rowSets) {
            SCOPED_TRACE(rs.what);
            const size_t n = rs.n;
            const std::vector<float> x = randomVector(n);
            std::vector<int8_t> xq(n);
            std::vector<float> xd(n / 32);
            // The activation is quantized to int8 in blocks of 32, so every n here must be a
            // multiple of 32.
            kernels::quantizeRowQ8(x.data(), n, xq.data(), xd.data());
            // Full-scale activations: every product at its largest.
            std::vector<int8_t> xqMax(n);
            // The values repeat -127, 127, 127, since j % 3 is zero every third element.
            for (size_t j = 0; j < n; ++j) xqMax[j] = j % 3 ? 127 : -127;
            std::vector<float> rowsQ8(rs.rows), rowsQ8Max(rs.rows), refQ8(rs.rows), refQ8Max(rs.rows);
            if (kernels::hasIntegerDot(rs.type)) {
                kernels::portable::dotQ8Rows(rs.type, rs.data, rs.rowBytes, rs.rows, xq.data(), xd.data(), n,
                                             refQ8.data());
                kernels::dotQ8Rows(rs.type, rs.data, rs.rowBytes, rs.rows, xq.data(), xd.data(), n, rowsQ8.data());
                kernels::portable::dotQ8Rows(rs.type, rs.data, rs.rowBytes, rs.rows, xqMax.data(), xd.data(), n,
                                             refQ8Max.data());
                kernels::dotQ8Rows(rs.type, rs.data, rs.rowBytes, rs.rows, xqMax.data(), xd.data(), n,
                                   rowsQ8Max.data());
            }
            for (size_t r = 0; r < rs.rows; ++r) {
                const uint8_t* row = rs.data + r * rs.rowBytes;
                std::vector<float> a(n), b(n);
                kernels::portable::toFloat(rs.type, row, a.data(), n);
                kernels::toFloat(rs.type, row, b.data(), n);
                // Dequantization must match the portable code bit for bit.
                EXPECT_EQ(a, b) << "row " << r;
                const double scale = absDot(a, x);
                const float d1 = kernels::portable::dot(rs.type, row, x.data(), n);
                EXPECT_NEAR(d1, kernels::dot(rs.type, row, x.data(), n), 1e-5 * (1 + scale)) << "row " << r;
                if (!kernels::hasIntegerDot(rs.type)) continue;
                // Exact integer sums per block: only the float sum of the blocks may round differently.
                const std::vector<float> xv = dequantized(xq, xd), xvMax = dequantized(xqMax, xd);
                // The integer sums per block are exact, so only float rounding is allowed, scaled
                // by the row against the dequantized activation.
                EXPECT_NEAR(refQ8[r], rowsQ8[r], 1e-6 * absDot(a, xv)) << "row " << r;
                // The int8 path is compared with the float dot within 2% of the scale, which
                // leaves room for the error of quantizing the activation.
                EXPECT_NEAR(refQ8[r], d1, 2e-2 * (1 + scale)) << "row " << r;
                EXPECT_NEAR(refQ8Max[r], rowsQ8Max[r], 1e-6 * absDot(a, xvMax)) << "row " << r;
            }
        }

        // f16/f32 rows, conversions and softmax at lengths with every kind of tail.
        for (const size_t n : {size_t{1}, size_t{7}, size_t{16}, size_t{17}, size_t{31}, size_t{33}, size_t{64},
                               size_t{100}, size_t{1183}}) {
            SCOPED_TRACE("n = " + std::to_string(n));
            std::vector<float> w = randomVector(n), x = randomVector(n);
            // Rounding ties, overflow to infinity, subnormals and zeros of both signs.
            const float edge[] = {1.00048828125f, 1.00146484375f, 65504.f, 65520.f, -1e-8f, 5.96046448e-8f, -0.f, 0.f};
            // Edge values land at index j*7 % n, and later ones overwrite earlier ones on a
            // collision. With n = 7 every j maps to 0, so only the last value, 0, is placed.
            for (size_t j = 0; j < n && j < std::size(edge); ++j) w[j * 7 % n] = edge[j];
            // One element past the end of each output must stay untouched.
            std::vector<uint16_t> h1(n + 1, 0x1234), h2(n + 1, 0x1234);
            kernels::portable::floatToHalfRow(w.data(), h1.data(), n);
            kernels::floatToHalfRow(w.data(), h2.data(), n);
            EXPECT_EQ(h1, h2);
            // The values are clamped to ±1 and converted again, so 65520 rounding to infinity does
            // not reach the dot products.
            for (auto& v : w) v = std::clamp(v, -1.f, 1.f);
            kernels::portable::floatToHalfRow(w.data(), h1.data(), n);
            // The sentinel 7 at index n must survive both conversions. It is popped before absDot
            // so that wh has n elements like x.
            std::vector<float> wh(n + 1, 7.f), wh2(n + 1, 7.f);
            kernels::portable::toFloat(kernels::GgmlType::F16, h1.data(), wh.data(), n);
            kernels::toFloat(kernels::GgmlType::F16, h1.data(), wh2.data(), n);
            EXPECT_EQ(wh, wh2);
            wh.pop_back();
            EXPECT_NEAR(kernels::portable::dot(kernels::GgmlType::F16, h1.data(), x.data(), n),
                        kernels::dot(kernels::GgmlType::F16, h1.data(), x.data(), n), 1e-5 * (1 + absDot(wh, x)));
            EXPECT_NEAR(kernels::portable::dot(kernels::GgmlType::F32, w.data(), x.data(), n),
                        kernels::dot(kernels::GgmlType::F32, w.data(), x.data(), n), 1e-5 * (1 + absDot(w, x)));
            std::vector<float> s1 = randomVector(n + 1, 20.f);
            s1[n / 2] = -200.f; // far below the maximum: underflows to 0 in both
            // An element of -infinity must come out as exactly 0. s1 holds n + 1 values and
            // softmax covers only n, so s1[n] must stay untouched.
            if (n > 2) s1[n - 1] = -INFINITY;
            std::vector<float> s2 = s1;
            const float sum1 = kernels::portable::softmax(s1.data(), n);
            EXPECT_NEAR(sum1, kernels::softmax(s2.data(), n), 1e-5 * sum1);
            // The tolerance grows with the value itself, so large probabilities get a wider
            // absolute tolerance.
            for (size_t i = 0; i < n; ++i) EXPECT_NEAR(s1[i], s2[i], 1e-6f * (1 + s1[i] * 100)) << i;
            EXPECT_EQ(s1[n], s2[n]);
        }
        // Rows of 64 taken every 96 elements, as the decoder reads one head of a wider matrix.
        const std::vector<float> w = randomVector(96 * 13), x = randomVector(64);
        std::vector<uint16_t> h(w.size());
        kernels::portable::floatToHalfRow(w.data(), h.data(), h.size());
        std::vector<float> r1(12), r2(12);
        // 12 rows are read from offset 5 with a stride of 96. The last row spans elements 1061 to
        // 1124, inside the 1248 converted values.
        kernels::portable::dotF16Rows(h.data() + 5, 96, r1.size(), x.data(), 64, r1.data());
        kernels::dotF16Rows(h.data() + 5, 96, r2.size(), x.data(), 64, r2.data());
        for (size_t i = 0; i < r1.size(); ++i) EXPECT_NEAR(r1[i], r2[i], 1e-4) << i;
    }
}

// q4_1 and q5_1 have no generated model: check the block layouts on hand-made blocks.
TEST(Kernels, Q4_1AndQ5_1BlocksDequantize) {
    const uint16_t d = kernels::floatToHalf(0.5f), m = kernels::floatToHalf(-2.0f);
    // A q4_1 block is 20 bytes: the scale, the minimum, and 16 bytes of nibbles. A q5_1 block adds
    // a 4-byte word of fifth bits before its 16 nibble bytes, making 24.
    std::vector<uint8_t> q41(20), q51(24);
    std::memcpy(&q41[0], &d, 2);
    std::memcpy(&q41[2], &m, 2);
    std::memcpy(&q51[0], &d, 2);
    std::memcpy(&q51[2], &m, 2);
    const uint32_t qh = 0xA5A5F00Fu;
    std::memcpy(&q51[4], &qh, 4);
    for (int j = 0; j < 16; ++j) {
        // Low nibbles hold j for elements 0 to 15, and high nibbles hold 15 - j for elements 16 to
        // 31. Element 20 thus gets 11, which gives 0.5 * 11 - 2 = 3.5.
        q41[4 + static_cast<size_t>(j)] = static_cast<uint8_t>((j & 15) | ((15 - j) << 4));
        q51[8 + static_cast<size_t>(j)] = static_cast<uint8_t>((j & 15) | ((15 - j) << 4));
    }
    std::vector<float> x(32), a(32), b(32);
    for (int j = 0; j < 32; ++j) x[static_cast<size_t>(j)] = static_cast<float>(j % 5) - 2.f;
    kernels::toFloat(kernels::GgmlType::Q4_1, q41.data(), a.data(), 32);
    kernels::toFloat(kernels::GgmlType::Q5_1, q51.data(), b.data(), 32);
    float dotA = 0, dotB = 0;
    for (int j = 0; j < 32; ++j) {
        const int nib = j < 16 ? j : 15 - (j - 16);
        EXPECT_EQ(a[static_cast<size_t>(j)], 0.5f * static_cast<float>(nib) - 2.0f) << j;
        // The fifth bit of element j is bit j of qh. Bit 0 is set, so element 0 becomes 16, which
        // gives 0.5 * 16 - 2 = 6.
        const int q5 = nib | static_cast<int>(((qh >> j) & 1u) << 4);
        EXPECT_EQ(b[static_cast<size_t>(j)], 0.5f * static_cast<float>(q5) - 2.0f) << j;
        dotA += a[static_cast<size_t>(j)] * x[static_cast<size_t>(j)];
        dotB += b[static_cast<size_t>(j)] * x[static_cast<size_t>(j)];
    }
    EXPECT_NEAR(kernels::dot(kernels::GgmlType::Q4_1, q41.data(), x.data(), 32), dotA, 1e-4);
    EXPECT_NEAR(kernels::dot(kernels::GgmlType::Q5_1, q51.data(), x.data(), 32), dotB, 1e-4);
}

// 1 + 2^-11 lies halfway between 1 and the next half and rounds to even, 0x3c00. 1 + 3*2^-11 ties
// between 0x3c01 and 0x3c02 and goes to 0x3c02. 65520 overflows to infinity. 2^-24 ≈ 5.96e-8 is
// the smallest subnormal, and 1e-8, below half of it, becomes zero.
TEST(Kernels, HalfConversionRoundsToNearestEven) {
    const struct {
        float f;
        uint16_t h;
    } cases[] = {{0.f, 0x0000},
                 {-0.f, 0x8000},
                 {1.f, 0x3c00},
                 {65504.f, 0x7bff},
                 {65520.f, 0x7c00},
                 {1e-8f, 0x0000},
                 {5.96046448e-8f, 0x0001},
                 {1.00048828125f, 0x3c00},
                 {1.00146484375f, 0x3c02},
                 {INFINITY, 0x7c00}};
    for (const auto& c : cases) {
        EXPECT_EQ(kernels::floatToHalf(c.f), c.h) << c.f;
        // The round trip is compared as floats, so both zeros and infinity convert back to the
        // same values.
        EXPECT_EQ(kernels::halfToFloat(kernels::floatToHalf(c.f)), kernels::halfToFloat(c.h)) << c.f;
    }
    // NaN must stay NaN; its exact bit pattern is not checked.
    EXPECT_TRUE(std::isnan(kernels::halfToFloat(kernels::floatToHalf(NAN))));
}

} // namespace
