// Golden comparison with whisper.cpp (../shared/oracle/golden/README.md):
// spectrogram, encoder output, teacher-forced logits at every step, free-running
// tokens up to the robust prefix, windows, seeks and segments.
#include "TestSupport.h"

#include "src/AudioInput.h"
#include "src/Mel.h"
#include "src/Transcriber.h"
#include "src/WindowDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

using namespace ambrel;
using namespace ambrel::test;
using nlohmann::json;

namespace {

// Decoded 16 kHz mono samples of one golden clip together with the spectrogram computed from them.
struct Clip {
    std::vector<float> samples;
    Mel mel;
};

// Returns the cached clip for a name, loading the WAV and computing its spectrogram on first use.
// The mutex guards the map because parameterized tests may share it. Each Clip lives behind a
// unique_ptr, so the returned reference stays valid when later inserts grow the map. The key is
// the clip name alone, so the spectrogram built with the first caller's mel filters, band count
// and FFT size is returned to every later caller, whatever model it passes.
const Clip& clip(const std::string& name, const Model& model) {
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<Clip>> cache;
    std::lock_guard<std::mutex> lock(m);
    // operator[] inserts a null pointer for a new name, so the null check below is what marks a
    // clip as not yet built.
    auto& c = cache[name];
    if (!c) {
        c = std::make_unique<Clip>();
        c->samples = loadAudio16kMono(goldenDir() + "/audio/" + name + ".wav");
        // The filter bank, band count and FFT size come from the model file, so the spectrogram
        // matches what that model's encoder expects.
        c->mel = computeMel(c->samples.data(), c->samples.size(), model.file().melFilters(), model.hparams().nMels,
                            model.file().nFft());
    }
    return *c;
}

// Settings of the golden runs (golden/README.md), in Ambrel's terms.
DecodingOptions goldenOptions(bool noTimestamps) {
    DecodingOptions o;
    o.language = "en";
    o.noTimestamps = noTimestamps;
    o.maxTokens = 49; // whisper.cpp max_tokens = 48 yields 49 tokens; Ambrel counts them all
    o.temperature = 0.f;
    o.temperatureInc = 0.f; // no fallback
    o.bestOf = 1;
    o.distilledRule = true; // micro models: timestamps forced off, as in whisper.cpp
    return o;
}

// Collects run names from the index: each "file" entry loses everything up to its first '/' and
// its last five characters. For example "runs/tiny.en-f16__speech_40s__nots.json" gives
// "tiny.en-f16__speech_40s__nots". Those five characters match the ".json" that SetUp appends.
std::vector<std::string> runNames() {
    std::vector<std::string> names;
    for (const auto& r : readJson(goldenDir() + "/index.json")) {
        std::string f = r["file"].get<std::string>();
        // If there is no '/', find returns npos and npos + 1 wraps to 0, so the whole string is
        // kept.
        f = f.substr(f.find('/') + 1);
        names.push_back(f.substr(0, f.size() - 5));
    }
    return names;
}

struct RunInfo {
    std::string model, clip, mode;
};
// Splits a run name at its first and last "__", so a clip name may itself contain a double
// underscore. For example "micro.en-f32__sentence_3s__ts" gives model "micro.en-f32", clip
// "sentence_3s" and mode "ts".
RunInfo parse(const std::string& run) {
    const auto a = run.find("__"), b = run.rfind("__");
    return {run.substr(0, a), run.substr(a + 2, b - a - 2), run.substr(b + 2)};
}

// Largest differences seen, printed at the end for the engine README.
struct Stats {
    std::mutex m;
    std::map<std::string, double> maxDiff;
    void note(const std::string& what, double d) {
        std::lock_guard<std::mutex> lock(m);
        // A new label starts at 0.0 through operator[], so differences, which are never negative,
        // always replace it the first time.
        auto& v = maxDiff[what];
        v = std::max(v, d);
    }
    // Runs when the global is destroyed at program exit, after every test has finished, so it
    // prints the final maxima once.
    ~Stats() {
        for (const auto& kv : maxDiff) std::printf("[golden] max %s difference: %.3g\n", kv.first.c_str(), kv.second);
    }
};
Stats stats;

class GoldenMel : public ::testing::TestWithParam<std::string> {};

// Compares every stored frame of every band against the dump. A row may hold fewer frames than
// nLen. When the dump says the remaining frames are constant, those frames are checked against
// tail_value instead.
TEST_P(GoldenMel, SpectrogramWithin1e4) {
    const json g = readJson(goldenDir() + "/mel/" + GetParam() + ".json");
    const Model& model = cachedModel("micro.en-f32");
    const Mel& mel = clip(GetParam(), model).mel;
    ASSERT_EQ(mel.nMel, g["n_mel"].get<int>());
    ASSERT_EQ(mel.nLen, g["n_len"].get<int>());
    ASSERT_EQ(mel.nLenOrg, g["n_len_org"].get<int>());
    const auto& data = g["data"];
    double worst = 0;
    for (int b = 0; b < mel.nMel; ++b) {
        const auto& row = data[static_cast<size_t>(b)];
        for (size_t f = 0; f < row.size(); ++f)
            worst = std::max(worst, std::abs(mel.at(b, static_cast<int>(f)) - row[f].get<double>()));
    }
    if (g.value("tail_frames_constant", false)) {
        const double tail = g["tail_value"].get<double>();
        // The stored frame count is taken from band 0; every band is assumed to store the same
        // number of frames.
        const int from = static_cast<int>(data[0].size());
        for (int b = 0; b < mel.nMel; ++b)
            for (int f = from; f < mel.nLen; ++f) worst = std::max(worst, std::abs(mel.at(b, f) - tail));
    }
    stats.note("mel", worst);
    EXPECT_LE(worst, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Clips, GoldenMel, ::testing::Values("sentence_3s", "tone440_1s", "silence_2s", "speech_40s"));

// The parameter is a full run name; SetUp splits it into model, clip and mode and loads that run's
// JSON.
class Golden : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        info = parse(GetParam());
        g = readJson(goldenDir() + "/runs/" + GetParam() + ".json");
    }
    RunInfo info;
    json g;
};

TEST_P(Golden, MelSummary) {
    const Model& model = cachedModel(info.model);
    const Mel& mel = clip(info.clip, model).mel;
    const auto& s = g["mel_summary"];
    EXPECT_EQ(mel.nLen, s["n_len"].get<int>());
    EXPECT_EQ(mel.nLenOrg, s["n_len_org"].get<int>());
    // Covers exactly the first 3000 frames, counting frames past nLen as 0. The mean is therefore
    // divided by 3000 times the band count, even for short clips.
    float mn = 1e9f, mx = -1e9f;
    double mean = 0;
    for (int b = 0; b < mel.nMel; ++b)
        for (int f = 0; f < 3000; ++f) {
            const float v = f < mel.nLen ? mel.at(b, f) : 0.f;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
            mean += v;
        }
    mean /= 3000.0 * mel.nMel;
    EXPECT_NEAR(mn, s["first3000_min"].get<double>(), 1e-4);
    EXPECT_NEAR(mx, s["first3000_max"].get<double>(), 1e-4);
    EXPECT_NEAR(mean, s["first3000_mean"].get<double>(), 1e-4);
}

TEST_P(Golden, EncoderOutput) {
    if (!g.contains("encoder_output")) GTEST_SKIP() << "no encoder dump in this run";
    const Model& model = cachedModel(info.model);
    const Mel& mel = clip(info.clip, model).mel;
    EncoderOutput enc;
    model.encode(mel, 0, enc);
    const auto& e = g["encoder_output"];
    const int A = e["n_state"].get<int>();
    ASSERT_EQ(enc.nState, A);
    ASSERT_EQ(enc.nCtx, e["n_frames"].get<int>());
    double worst = 0;
    // The dump holds only selected frames, keyed by frame number as a string. The output is stored
    // frame-major, so channel c of frame f is at f * A + c.
    for (const auto& [frame, values] : e["frames"].items()) {
        const int f = std::stoi(frame);
        for (size_t c = 0; c < values.size(); ++c)
            worst = std::max(worst, std::abs(enc.enc[static_cast<size_t>(f) * A + c] - values[c].get<double>()));
    }
    stats.note("encoder", worst);
    EXPECT_LE(worst, 5e-3);
    double sum = 0, sq = 0, ab = 0;
    for (float v : enc.enc) {
        sum += v;
        sq += static_cast<double>(v) * v;
        ab += std::abs(v);
    }
    // The signed sum is scaled by sum_abs rather than by itself, because positive and negative
    // values can cancel and leave a sum near zero.
    const double gs = e["sum"].get<double>(), gq = e["sum_sq"].get<double>(), ga = e["sum_abs"].get<double>();
    EXPECT_LE(std::abs(sq - gq) / gq, 1e-4);
    EXPECT_LE(std::abs(ab - ga) / ga, 1e-4);
    EXPECT_LE(std::abs(sum - gs) / ga, 1e-4);
    stats.note("encoder sum_sq (relative)", std::abs(sq - gq) / gq);
}

// Teacher-forced: feed the golden prompt and tokens, compare raw logits at
// top1/top2 at every step, and the filtered argmax at robust steps.
TEST_P(Golden, TeacherForcedLogits) {
    const Model& model = cachedModel(info.model);
    const Mel& mel = clip(info.clip, model).mel;
    const bool nots = info.mode == "nots";
    const DecodingOptions opt = goldenOptions(nots);
    Transcriber tr(model, opt);
    const int V = model.nVocab();
    std::vector<float> logits(static_cast<size_t>(V));
    double worst = 0;
    int steps = 0, robustChecked = 0;
    bool firstWindow = true;
    for (const auto& w : g["windows"]) {
        const int seek = w["seek"].get<int>();
        const std::vector<int32_t> prompt = w["prompt"].get<std::vector<int32_t>>();
        // Ambrel builds the same initial prompt (sot [+ not]) at the end.
        const auto init = tr.initialPrompt(0);
        ASSERT_GE(prompt.size(), init.size());
        EXPECT_TRUE(std::equal(init.begin(), init.end(), prompt.end() - static_cast<long>(init.size())))
            << "window at seek " << seek;
        EncoderOutput enc;
        model.encode(mel, seek, enc);
        KvCache cache;
        // Decodes the whole golden prompt from position 0, leaving in logits the raw scores for
        // the first generated token.
        model.decode(enc, cache, prompt.data(), static_cast<int>(prompt.size()), 0, logits.data());
        // Only the first window's first step is checked this broadly: top five, every 997th entry
        // and, when present, the whole vector.
        if (firstWindow) {
            const auto& fs = g["first_step"];
            double d0 = 0;
            for (const auto& p : fs["raw_top5"])
                d0 = std::max(d0, std::abs(logits[p[0].get<size_t>()] - p[1].get<double>()));
            for (const auto& p : fs["raw_sample_every_997"])
                d0 = std::max(d0, std::abs(logits[p[0].get<size_t>()] - p[1].get<double>()));
            if (fs.contains("raw_logits_all")) {
                const auto& all = fs["raw_logits_all"];
                for (size_t i = 0; i < all.size(); ++i) d0 = std::max(d0, std::abs(logits[i] - all[i].get<double>()));
            }
            stats.note("first-step logits", d0);
            EXPECT_LE(d0, 3e-2);
            firstWindow = false;
        }
        WindowParams wp;
        wp.seek = seek;
        wp.seekEnd = mel.nLenOrg;
        wp.nAudioCtx = model.hparams().nAudioCtx;
        // With nTextCtx 448, for example, a window may produce up to 448 / 2 - 4 = 220 tokens.
        wp.nMax = model.hparams().nTextCtx / 2 - 4;
        wp.noTimestamps = tr.timestampsOff();
        WindowDecoder wd(opt, model.tokenizer(), wp);
        StepDistribution dist;
        const auto& st = w["steps"];
        for (size_t i = 0; i < st.size(); ++i) {
            const auto& s = st[i];
            const int32_t top1 = s["top1"][0].get<int32_t>();
            const int32_t top2 = s["top2"][0].get<int32_t>();
            const double d1 = std::abs(logits[static_cast<size_t>(top1)] - s["top1"][1].get<double>());
            const double d2 = std::abs(logits[static_cast<size_t>(top2)] - s["top2"][1].get<double>());
            worst = std::max({worst, d1, d2});
            EXPECT_LE(std::max(d1, d2), 3e-2) << "window " << seek << " step " << i;
            // Filtering rewrites dist from the raw logits. The raw logits were already compared
            // above, so the filtered argmax is checked only at steps the dump marks robust.
            wd.filter(logits.data(), V, dist);
            const TokenData pick = wd.pick(dist, nullptr);
            if (s["robust"].get<bool>()) {
                ++robustChecked;
                EXPECT_EQ(pick.id, top1) << "window " << seek << " step " << i << " (robust)";
            }
            // Whisper.cpp's token is accepted whatever Ambrel picked, so the decoder state and the
            // next logits keep following the golden sequence.
            TokenData forced = pick;
            forced.id = top1;
            const bool done = wd.accept(forced);
            ++steps;
            // Every step but the last must leave the window open. The next token is decoded at the
            // position after the prompt and the earlier steps; for a 3-token prompt, step 0's
            // token goes at position 3.
            if (i + 1 < st.size()) {
                ASSERT_FALSE(done) << "Ambrel ended the window at step " << i << ", whisper.cpp went on";
                model.decode(enc, cache, &top1, 1, static_cast<int>(prompt.size() + i), logits.data());
            } else {
                EXPECT_TRUE(done) << "Ambrel would continue the window after step " << i;
            }
        }
    }
    stats.note("teacher-forced logits", worst);
    std::printf("[golden] %s: %d steps, %d robust argmax checks, max logit diff %.3g\n", GetParam().c_str(), steps,
                robustChecked, worst);
}

// Free-running greedy decoding through the Transcriber.
TEST_P(Golden, FreeRunning) {
    const Model& model = cachedModel(info.model);
    const Clip& c = clip(info.clip, model);
    Transcriber tr(model, goldenOptions(info.mode == "nots"));
    const TranscriptionResult r = tr.run(c.samples.data(), c.samples.size());
    const int robust = g["robustness"]["robust_prefix_steps"].get<int>();
    const int total = g["robustness"]["total_steps"].get<int>();

    // Token ids over all windows in order, up to the robust prefix.
    std::vector<int32_t> mine, theirs;
    // All windows' tokens are joined in order, the same way the golden steps are flattened below,
    // so index i names the same step in both.
    for (const auto& w : r.windows) mine.insert(mine.end(), w.tokens.begin(), w.tokens.end());
    for (const auto& w : g["windows"])
        for (const auto& s : w["steps"]) theirs.push_back(s["top1"][0].get<int32_t>());
    ASSERT_EQ(static_cast<int>(theirs.size()), total);
    const int n = std::min<int>(robust, static_cast<int>(theirs.size()));
    ASSERT_GE(static_cast<int>(mine.size()), n) << "Ambrel produced fewer tokens than the robust prefix";
    for (int i = 0; i < n; ++i) ASSERT_EQ(mine[static_cast<size_t>(i)], theirs[static_cast<size_t>(i)]) << "step " << i;
    // Past the robust prefix a divergence is only reported, never failed.
    if ((robust < total) && static_cast<int>(mine.size()) > robust) {
        // A divergence is only allowed at a non-robust step.
        int first = -1;
        for (size_t i = 0; i < std::min(mine.size(), theirs.size()); ++i)
            if (mine[i] != theirs[i]) {
                first = static_cast<int>(i);
                break;
            }
        if (first >= 0)
            std::printf("[golden] %s: diverges at step %d (robust prefix %d)\n", GetParam().c_str(), first, robust);
    }

    // Windows whose seek depends only on robust steps.
    const auto& gw = g["windows"];
    // cum counts golden steps up to and including window w. The loop breaks only after checking
    // the window in which cum first exceeds the robust prefix, because that window's seek and
    // prompt depend only on earlier windows.
    int cum = 0;
    for (size_t w = 0; w < gw.size(); ++w) {
        ASSERT_LT(w, r.windows.size()) << "Ambrel decoded fewer windows";
        EXPECT_EQ(r.windows[w].seek, gw[w]["seek"].get<int>()) << "window " << w;
        EXPECT_EQ(r.windows[w].prompt, gw[w]["prompt"].get<std::vector<int32_t>>()) << "prompt of window " << w;
        cum += static_cast<int>(gw[w]["steps"].size());
        if (cum > robust) break;
    }
    // Window counts and segments are compared only when every step of the run is robust, since any
    // later divergence could change them.
    if (robust == total) {
        EXPECT_EQ(r.windows.size(), gw.size());
        const auto& gs = g["segments"];
        ASSERT_EQ(r.segments.size(), gs.size());
        for (size_t i = 0; i < gs.size(); ++i) {
            const auto& s = r.segments[i];
            if (!tr.timestampsOff()) {
                EXPECT_EQ(s.t0, gs[i]["t0"].get<int64_t>()) << "segment " << i;
            } else {
                // Without timestamps a window always advances 3000 frames: t0 is its start.
                EXPECT_EQ(s.t0, s.t1 - 3000) << "segment " << i;
            }
            EXPECT_EQ(s.t1, gs[i]["t1"].get<int64_t>()) << "segment " << i;
            EXPECT_EQ(s.tokens, gs[i]["token_ids"].get<std::vector<int32_t>>()) << "segment " << i;
            // The text is compared as lowercase hex of its raw bytes, so any byte difference
            // fails; for example a space becomes "20".
            std::string hex;
            for (unsigned char ch : s.text) {
                char b[3];
                std::snprintf(b, sizeof b, "%02x", ch);
                hex += b;
            }
            EXPECT_EQ(hex, gs[i]["text_hex"].get<std::string>()) << "segment " << i;
        }
    }
}

// Keeps the runs whose model part, as split by parse, equals the given model name.
std::vector<std::string> runsOf(const std::string& model) {
    std::vector<std::string> out;
    for (const auto& r : runNames())
        if (parse(r).model == model) out.push_back(r);
    return out;
}

// Test names take only letters, digits and underscores, so every other character becomes '_'. For
// example "micro.en-f32__speech_40s__ts" becomes "micro_en_f32__speech_40s__ts".
std::string paramName(const ::testing::TestParamInfo<std::string>& i) {
    std::string s = i.param;
    for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return s;
}

// Each model gets its own instantiation, so its runs show up as a separate group of test names.
INSTANTIATE_TEST_SUITE_P(MicroF32, Golden, ::testing::ValuesIn(runsOf("micro.en-f32")), paramName);
INSTANTIATE_TEST_SUITE_P(MicroF16, Golden, ::testing::ValuesIn(runsOf("micro.en-f16")), paramName);
INSTANTIATE_TEST_SUITE_P(Tiny, Golden, ::testing::ValuesIn(runsOf("tiny.en-f16")), paramName);
INSTANTIATE_TEST_SUITE_P(Base, Golden, ::testing::ValuesIn(runsOf("base.en-f16")), paramName);

} // namespace
