// The engine API: model folders, transcription, concurrent transcriptions,
// quantized and multilingual models, temperature fallback, the vector kernels.
#include "TestSupport.h"

#include "ambrel/AudioInput.h"
#include "ambrel/Engine.h"
#include "ambrel/Model.h"
#include "ambrel/Transcriber.h"
#include "kernels/Half.h"
#include "kernels/Kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace ambrel;
using namespace ambrel::test;
namespace fs = std::filesystem;

namespace {

std::string clipPath(const std::string& name) { return goldenDir() + "/audio/" + name + ".wav"; }

class ModelFolder {
public:
    ModelFolder() {
        char tmpl[] = "/tmp/ambrel-folder-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ModelFolder() { fs::remove_all(path); }
    void link(const std::string& model, const std::string& as) { fs::create_symlink(modelPath(model), path + "/" + as); }
    std::string path;
};

std::unique_ptr<Engine> engineFor(const std::string& model) {
    EngineConfig cfg;
    cfg.variant = model;
    cfg.modelFolder = modelPath(model);
    return Engine::create(cfg);
}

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

TEST(EngineTranscribe, ConcurrentTranscriptionsEqualSequentialOnes) {
    auto engine = engineFor("tiny.en-f16");
    DecodingOptions o;
    o.maxTokens = 24;  // random weights never end a window on their own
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

TEST(EngineTranscribe, FallbackSamplesReproducibly) {
    // The micro model repeats itself, so every window fails the entropy check and
    // falls back through all temperatures with 5 seeded sampling decoders.
    auto engine = engineFor("micro.en-f16");
    DecodingOptions o;
    o.maxTokens = 40;  // more than the 32 tokens the entropy check needs
    const auto r1 = engine->transcribe(clipPath("sentence_3s"), o).front();
    const auto r2 = engine->transcribe(clipPath("sentence_3s"), o).front();
    ASSERT_FALSE(r1.windows.empty());
    EXPECT_GT(r1.windows[0].temperature, 0.f);
    expectSame(r1, r2);
    DecodingOptions other = o;
    other.seed = 7;
    const auto r3 = engine->transcribe(clipPath("sentence_3s"), other).front();
    EXPECT_NE(r1.windows[0].tokens, r3.windows[0].tokens);
}

// Short-clip encoding: fewer encoder positions, cross-attention over just those,
// and out-of-range counts refused.
TEST(Model, EncodesFewerPositionsForShortClips) {
    const Model& m = cachedModel("tiny.en-f16");
    const int T = m.hparams().nTextState;
    const auto samples = loadAudio16kMono(clipPath("tone440_1s"));
    const Mel mel = computeMel(samples.data(), samples.size(), m.file().melFilters(), 80, 201);
    EncoderOutput enc;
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
    for (int bad : {-1, m.hparams().nAudioCtx + 1}) EXPECT_THROW(m.encode(mel, 0, enc, bad), Error) << bad;

    const auto engine = engineFor("tiny.en-f16");
    DecodingOptions o;
    o.maxTokens = 8;
    o.temperatureInc = 0.f;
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
        m.decodeRows(enc, caches, toks, pos, 2, rows.data());
    }
    for (int t = 0; t < V; ++t) {
        ASSERT_FLOAT_EQ(rows[static_cast<size_t>(t)], la[static_cast<size_t>(t)]) << t;
        ASSERT_FLOAT_EQ(rows[static_cast<size_t>(V + t)], lb[static_cast<size_t>(t)]) << t;
    }
}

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
        const int32_t prompt[2] = {m.tokenizer().special().sot, m.tokenizer().special().notimestamps};
        m.decode(enc, cache, prompt, 2, 0, logits.data());
        return logits;
    };
    const auto base = firstStep(ref);
    double sd = 0;
    for (float v : base) sd += static_cast<double>(v) * v;
    sd = std::sqrt(sd / static_cast<double>(base.size()));
    const struct {
        const char* model;
        double maxAbs, maxRms;  // measured: max 0.19 / 1.29 / 2.80, rms 0.043 / 0.30 / 0.68 (logit std 3.97)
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
    for (const char* name : {"micro.en-q8_0", "micro.en-q5_0", "micro.en-q4_0"}) {
        auto engine = engineFor(name);
        DecodingOptions o;
        o.maxTokens = 16;
        const auto r = engine->transcribe(clipPath("sentence_3s"), o).front();
        EXPECT_FALSE(r.text.empty()) << name;
    }
}

// The run-time selected vector kernels agree with the portable code on every type.
TEST(Kernels, VectorKernelsMatchPortable) {
    if (std::string(kernels::activeKernelSet()) == "portable") GTEST_SKIP() << "no vector kernels on this CPU";
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    const size_t n = 32 * 37 + 0;  // several blocks
    std::vector<float> x(n), w(n);
    for (auto& v : x) v = u(rng);
    for (auto& v : w) v = u(rng);
    std::vector<uint16_t> h(n);
    kernels::portable::floatToHalfRow(w.data(), h.data(), n);
    std::vector<uint16_t> h2(n);
    kernels::floatToHalfRow(w.data(), h2.data(), n);
    EXPECT_EQ(h, h2);
    // Quantized rows straight from the model files.
    for (const char* name : {"micro.en-q8_0", "micro.en-q5_0", "micro.en-q4_0", "micro.en-f16", "micro.en-f32"}) {
        const TensorView& t = cachedModel(name).file().tensor("decoder.blocks.0.mlp.2.weight");
        const auto type = static_cast<kernels::GgmlType>(t.type);
        const size_t len = static_cast<size_t>(t.rowLength());
        std::vector<float> xv(len), a(len), b(len);
        for (auto& v : xv) v = u(rng);
        for (int64_t r = 0; r < 8; ++r) {
            kernels::portable::toFloat(type, t.row(r), a.data(), len);
            kernels::toFloat(type, t.row(r), b.data(), len);
            EXPECT_EQ(a, b) << name;
            const float d1 = kernels::portable::dot(type, t.row(r), xv.data(), len);
            const float d2 = kernels::dot(type, t.row(r), xv.data(), len);
            EXPECT_NEAR(d1, d2, 1e-4 * (1 + std::abs(d1))) << name;
            if (kernels::hasIntegerDot(type)) {
                // Integer activations: both kernel sets agree, and stay near the float product.
                std::vector<int8_t> xq(len);
                std::vector<float> xd(len / 32);
                kernels::quantizeRowQ8(xv.data(), len, xq.data(), xd.data());
                const float i1 = kernels::portable::dotQ8(type, t.row(r), xq.data(), xd.data(), len);
                const float i2 = kernels::dotQ8(type, t.row(r), xq.data(), xd.data(), len);
                EXPECT_NEAR(i1, i2, 1e-4 * (1 + std::abs(i1))) << name;
                EXPECT_NEAR(i1, d1, 2e-2 * (1 + std::abs(d1))) << name;
            }
        }
    }
    EXPECT_NEAR(kernels::portable::dotF16(h.data(), x.data(), n), kernels::dotF16(h.data(), x.data(), n), 1e-3);
    // Rows of 64 taken every 96 elements, as the decoder reads one head of a wider matrix.
    std::vector<float> r1(12), r2(12);
    kernels::portable::dotF16Rows(h.data() + 5, 96, r1.size(), x.data(), 64, r1.data());
    kernels::dotF16Rows(h.data() + 5, 96, r2.size(), x.data(), 64, r2.data());
    for (size_t i = 0; i < r1.size(); ++i) EXPECT_NEAR(r1[i], r2[i], 1e-4) << i;
    std::vector<float> s1(1501), s2;
    for (auto& v : s1) v = 20.f * u(rng);
    s1[7] = -200.f;  // far below the maximum: underflows to 0 in both
    s2 = s1;
    kernels::portable::softmax(s1.data(), s1.size());
    kernels::softmax(s2.data(), s2.size());
    for (size_t i = 0; i < s1.size(); ++i) EXPECT_NEAR(s1[i], s2[i], 1e-6f * (1 + s1[i] * 100)) << i;
    std::vector<float> y1(n, 0.5f), y2(n, 0.5f);
    kernels::portable::axpyF16(0.3f, h.data(), y1.data(), n);
    kernels::axpyF16(0.3f, h.data(), y2.data(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(y1[i], y2[i], 1e-6);
}

// q4_1 and q5_1 have no generated model: check the block layouts on hand-made blocks.
TEST(Kernels, Q4_1AndQ5_1BlocksDequantize) {
    const uint16_t d = kernels::floatToHalf(0.5f), m = kernels::floatToHalf(-2.0f);
    std::vector<uint8_t> q41(20), q51(24);
    std::memcpy(&q41[0], &d, 2);
    std::memcpy(&q41[2], &m, 2);
    std::memcpy(&q51[0], &d, 2);
    std::memcpy(&q51[2], &m, 2);
    const uint32_t qh = 0xA5A5F00Fu;
    std::memcpy(&q51[4], &qh, 4);
    for (int j = 0; j < 16; ++j) {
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
        const int q5 = nib | static_cast<int>(((qh >> j) & 1u) << 4);
        EXPECT_EQ(b[static_cast<size_t>(j)], 0.5f * static_cast<float>(q5) - 2.0f) << j;
        dotA += a[static_cast<size_t>(j)] * x[static_cast<size_t>(j)];
        dotB += b[static_cast<size_t>(j)] * x[static_cast<size_t>(j)];
    }
    EXPECT_NEAR(kernels::dot(kernels::GgmlType::Q4_1, q41.data(), x.data(), 32), dotA, 1e-4);
    EXPECT_NEAR(kernels::dot(kernels::GgmlType::Q5_1, q51.data(), x.data(), 32), dotB, 1e-4);
}

TEST(Kernels, HalfConversionRoundsToNearestEven) {
    const struct {
        float f;
        uint16_t h;
    } cases[] = {{0.f, 0x0000}, {-0.f, 0x8000}, {1.f, 0x3c00}, {65504.f, 0x7bff}, {65520.f, 0x7c00},
                 {1e-8f, 0x0000}, {5.96046448e-8f, 0x0001}, {1.00048828125f, 0x3c00}, {1.00146484375f, 0x3c02},
                 {INFINITY, 0x7c00}};
    for (const auto& c : cases) {
        EXPECT_EQ(kernels::floatToHalf(c.f), c.h) << c.f;
        EXPECT_EQ(kernels::halfToFloat(kernels::floatToHalf(c.f)), kernels::halfToFloat(c.h)) << c.f;
    }
    EXPECT_TRUE(std::isnan(kernels::halfToFloat(kernels::floatToHalf(NAN))));
}

} // namespace
