#include "src/Transcriber.h"

#include "ambrel/Error.h"
#include "src/Cancellation.h"
#include "src/SequenceRanker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

namespace ambrel {

namespace {
using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
} // namespace

struct Transcriber::Attempt {
    std::vector<TokenData> tokens;
    int seekDelta = 3000;
    int resultLen = 0;
    bool failed = false;
    bool hitMaxTokens = false;
    double avgLogprob = -INFINITY;
    float noSpeechProb = 0.f;
};

Transcriber::Transcriber(const Model& model, DecodingOptions options) : model_(model), opt_(std::move(options)) {
    if (opt_.bestOf < 1) opt_.bestOf = 1;
    if (opt_.maxTokens < 0) opt_.maxTokens = 0;
}

bool Transcriber::timestampsOff() const {
    const Hparams& hp = model_.hparams();
    return opt_.noTimestamps || (opt_.distilledRule && hp.nTextLayer == 2 && hp.nVocab != 51866);
}

std::vector<int32_t> Transcriber::initialPrompt(int languageIndex) const {
    const Tokenizer& tok = model_.tokenizer();
    const SpecialTokens& s = tok.special();
    std::vector<int32_t> p{s.sot};
    if (tok.multilingual()) {
        p.push_back(tok.languageToken(languageIndex));
        p.push_back(opt_.translate ? s.translate : s.transcribe);
    }
    if (timestampsOff()) p.push_back(s.notimestamps);
    return p;
}

int Transcriber::encoderPositions(const Mel& mel, int seek) const {
    const int full = model_.hparams().nAudioCtx;
    if (!opt_.shortClipEncoding) return full;
    // Two mel frames per position; 100 mel frames (1 s) of margin.
    const int frames = std::max(0, mel.nLenOrg - seek) + 100;
    const int positions = (frames / 2 + 63) / 64 * 64;
    return std::min(full, positions);
}

int Transcriber::detectLanguage(const Mel& mel, EncoderOutput& enc, std::vector<float>* probs) {
    const Tokenizer& tok = model_.tokenizer();
    auto t0 = Clock::now();
    model_.encode(mel, 0, enc, encoderPositions(mel, 0), opt_.cancelled);
    timings_.encodeMs += msSince(t0);
    timings_.encoderCalls++;
    t0 = Clock::now();
    KvCache cache;
    std::vector<float> logits(static_cast<size_t>(model_.nVocab()));
    const int32_t sot = tok.special().sot;
    model_.decode(enc, cache, &sot, 1, 0, logits.data());
    timings_.decodeMs += msSince(t0);
    timings_.decoderCalls++;
    const int n = std::min(tok.numLanguages(), Tokenizer::languageTableSize());
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (logits[static_cast<size_t>(tok.languageToken(i))] > logits[static_cast<size_t>(tok.languageToken(best))]) best = i;
    if (probs) {
        probs->assign(static_cast<size_t>(n), 0.f);
        const float mx = logits[static_cast<size_t>(tok.languageToken(best))];
        double sum = 0;
        for (int i = 0; i < n; ++i) sum += std::exp(logits[static_cast<size_t>(tok.languageToken(i))] - mx);
        for (int i = 0; i < n; ++i)
            (*probs)[static_cast<size_t>(i)] =
                static_cast<float>(std::exp(logits[static_cast<size_t>(tok.languageToken(i))] - mx) / sum);
    }
    return best;
}

void Transcriber::decodeWindow(const EncoderOutput& enc, const std::vector<int32_t>& prompt, int seek, int seekEnd,
                               float t, Attempt& out) {
    const Tokenizer& tok = model_.tokenizer();
    const Hparams& hp = model_.hparams();
    const int V = hp.nVocab;
    const int P = static_cast<int>(prompt.size());
    auto t0 = Clock::now();

    KvCache promptCache;
    std::vector<float> promptLogits(static_cast<size_t>(V));
    model_.decode(enc, promptCache, prompt.data(), P, 0, promptLogits.data());
    timings_.decoderCalls++;

    // no-speech probability from the unfiltered logits
    {
        float mx = -INFINITY;
        for (float v : promptLogits) mx = std::max(mx, v);
        double sum = 0;
        for (float v : promptLogits) sum += std::exp(static_cast<double>(v - mx));
        out.noSpeechProb = static_cast<float>(std::exp(static_cast<double>(promptLogits[static_cast<size_t>(tok.special().nosp)] - mx)) / sum);
    }

    WindowParams wp;
    wp.seek = seek;
    wp.seekEnd = seekEnd;
    wp.nAudioCtx = hp.nAudioCtx;
    wp.nMax = hp.nTextCtx / 2 - 4;
    wp.noTimestamps = timestampsOff();
    wp.temperature = t;
    // never run past the decoder's context
    wp.nMax = std::min(wp.nMax, hp.nTextCtx - P);

    const int nDecoders = t > 0.f ? opt_.bestOf : 1;
    struct Dec {
        std::unique_ptr<WindowDecoder> wd;
        SequenceScore score;
        bool scored = false;
        bool failed = false;
    };
    std::vector<Dec> decs(static_cast<size_t>(nDecoders));
    std::vector<KvCache> caches(static_cast<size_t>(nDecoders), promptCache);
    std::vector<std::mt19937> rngs;
    std::vector<float> logits(static_cast<size_t>(nDecoders) * V);
    for (int j = 0; j < nDecoders; ++j) {
        decs[static_cast<size_t>(j)].wd = std::make_unique<WindowDecoder>(opt_, tok, wp);
        rngs.emplace_back(opt_.seed + static_cast<uint32_t>(j));
        std::copy(promptLogits.begin(), promptLogits.end(), logits.begin() + static_cast<long>(j) * V);
        if (wp.nMax <= 0) decs[static_cast<size_t>(j)].failed = true;
    }
    // The decoders step in lockstep, so each step reads the weights once for all of them.
    StepDistribution dist;
    std::vector<KvCache*> rowCaches;
    std::vector<int32_t> rowTokens;
    std::vector<int> rowPositions, rowDecoder;
    std::vector<float> rowLogits;
    for (;;) {
        rowCaches.clear();
        rowTokens.clear();
        rowPositions.clear();
        rowDecoder.clear();
        for (int j = 0; j < nDecoders; ++j) {
            Dec& d = decs[static_cast<size_t>(j)];
            if (d.failed || d.wd->done()) continue;
            d.wd->filter(&logits[static_cast<size_t>(j) * V], V, dist);
            const TokenData td = d.wd->pick(dist, t > 0.f ? &rngs[static_cast<size_t>(j)] : nullptr);
            if (d.wd->accept(td)) continue;
            rowCaches.push_back(&caches[static_cast<size_t>(j)]);
            rowTokens.push_back(td.id);
            rowPositions.push_back(P + d.wd->step() - 1);
            rowDecoder.push_back(j);
        }
        if (rowTokens.empty()) break;
        throwIfCancelled(opt_.cancelled);
        const int rows = static_cast<int>(rowTokens.size());
        rowLogits.resize(static_cast<size_t>(rows) * V);
        model_.decodeRows(enc, rowCaches.data(), rowTokens.data(), rowPositions.data(), rows, rowLogits.data());
        timings_.decoderCalls++;
        for (int r = 0; r < rows; ++r)
            std::copy(rowLogits.begin() + static_cast<long>(r) * V, rowLogits.begin() + static_cast<long>(r + 1) * V,
                      logits.begin() + static_cast<long>(rowDecoder[static_cast<size_t>(r)]) * V);
    }
    for (auto& d : decs)
        if (!d.failed) d.failed = d.wd->failed();
    // Rank the sequences (whisper_full: cut to result_len, score, entropy check).
    int bestId = 0;
    double bestScore = -INFINITY;
    for (int j = 0; j < nDecoders; ++j) {
        Dec& d = decs[static_cast<size_t>(j)];
        if (d.failed) continue;
        auto& toks = d.wd->tokens();
        toks.resize(static_cast<size_t>(std::min<int>(d.wd->resultLen(), static_cast<int>(toks.size()))));
        d.score = scoreSequence(toks, d.wd->resultLen());
        d.scored = true;
        if (d.wd->resultLen() > 32 && d.score.entropy < opt_.entropyThreshold) {
            d.failed = true;  // repetitive
            continue;
        }
        if (bestScore < d.score.score) {
            bestScore = d.score.score;
            bestId = j;
        }
    }
    const Dec& b = decs[static_cast<size_t>(bestId)];
    out.tokens = b.wd->tokens();
    out.seekDelta = b.wd->seekDelta();
    out.resultLen = b.wd->resultLen();
    out.hitMaxTokens = b.wd->hitMaxTokens();
    out.failed = b.failed;
    out.avgLogprob = b.scored ? b.score.avgLogprob : -INFINITY;
    timings_.decodeMs += msSince(t0);
}

TranscriptionResult Transcriber::run(const float* samples, size_t n) {
    throwIfCancelled(opt_.cancelled);
    TranscriptionResult res;
    timings_ = Timings{};
    const Tokenizer& tok = model_.tokenizer();
    const SpecialTokens& sp = tok.special();
    const Hparams& hp = model_.hparams();

    auto t0 = Clock::now();
    const Mel mel = computeMel(samples, n, model_.file().melFilters(), hp.nMels, model_.file().nFft());
    timings_.melMs = msSince(t0);

    const int seekEnd = mel.nLenOrg;
    int seek = 0;
    EncoderOutput enc;
    bool encValid = false;

    int lang = 0;
    if (tok.multilingual()) {
        if (opt_.language.empty() || opt_.language == "auto") {
            if (seekEnd >= 10) {
                lang = detectLanguage(mel, enc);
                encValid = true;
            }
            res.language = seekEnd >= 10 ? Tokenizer::languageCode(lang) : "";
        } else {
            lang = Tokenizer::languageIndex(opt_.language);
            if (lang < 0 || lang >= tok.numLanguages()) throw Error("unknown language '" + opt_.language + "'");
            res.language = opt_.language;
        }
    } else {
        // An English-only model has no language tokens: whatever was asked, it transcribes English.
        res.language = "en";
    }
    const std::vector<int32_t> promptInit = initialPrompt(lang);
    const bool noTs = timestampsOff();

    std::vector<float> temps;
    if (opt_.temperatureInc > 0.f) {
        for (float ti = opt_.temperature; ti < 1.0f + 1e-6f; ti += opt_.temperatureInc) temps.push_back(ti);
    }
    if (temps.empty()) temps.push_back(opt_.temperature);

    std::vector<int32_t> promptPast;
    while (seek + 10 < seekEnd) {
        if (!(encValid && seek == 0)) {
            t0 = Clock::now();
            model_.encode(mel, seek, enc, encoderPositions(mel, seek), opt_.cancelled);
            timings_.encodeMs += msSince(t0);
            timings_.encoderCalls++;
        }
        encValid = false;
        if (seek > 0 && seek + 500 >= seekEnd) promptPast.clear();

        Attempt att;
        std::vector<int32_t> prompt;
        float tUsed = 0.f;
        for (size_t it = 0; it < temps.size(); ++it) {
            throwIfCancelled(opt_.cancelled);
            const float t = temps[it];
            prompt.clear();
            if (!promptPast.empty() && t < 0.5f && opt_.maxTextContext > 0) {
                const int nTake = std::min(std::min(opt_.maxTextContext, hp.nTextCtx / 2) - 1,
                                           static_cast<int>(promptPast.size()));
                prompt.push_back(sp.prev);
                prompt.insert(prompt.end(), promptPast.end() - nTake, promptPast.end());
            }
            prompt.insert(prompt.end(), promptInit.begin(), promptInit.end());
            att = Attempt{};
            decodeWindow(enc, prompt, seek, seekEnd, t, att);
            tUsed = t;
            if (it + 1 < temps.size()) {
                if (att.failed || (att.avgLogprob < opt_.logprobThreshold && att.noSpeechProb < opt_.noSpeechThreshold))
                    continue;
            }
            break;
        }

        const bool isNoSpeech = att.noSpeechProb > opt_.noSpeechThreshold && att.avgLogprob < opt_.logprobThreshold;
        promptPast.clear();
        if (!prompt.empty() && prompt.front() == sp.prev)
            promptPast.assign(prompt.begin() + 1, prompt.end() - static_cast<long>(promptInit.size()));
        for (int i = 0; i < att.resultLen && i < static_cast<int>(att.tokens.size()) && !isNoSpeech; ++i)
            promptPast.push_back(att.tokens[static_cast<size_t>(i)].id);

        WindowTrace wt;
        wt.seek = seek;
        wt.prompt = prompt;
        for (const auto& td : att.tokens) wt.tokens.push_back(td.id);
        wt.temperature = tUsed;
        wt.noSpeechProb = att.noSpeechProb;
        wt.avgLogprob = att.avgLogprob;
        wt.failed = att.failed;
        res.windows.push_back(std::move(wt));

        const auto& tc = att.tokens;
        if (!tc.empty() && !isNoSpeech) {
            size_t i0 = 0;
            int64_t ts0 = noTs ? seek : seek + 2 * static_cast<int64_t>(tc.front().tid - sp.beg);
            std::string text;
            for (size_t i = 0; i < tc.size(); ++i) {
                if (tc[i].id < sp.eot) text += tok.bytes(tc[i].id);
                if (tc[i].id > sp.beg && !opt_.singleSegment) {
                    const int64_t ts1 = seek + 2 * static_cast<int64_t>(tc[i].tid - sp.beg);
                    if (!text.empty()) {
                        Segment s;
                        s.t0 = ts0;
                        s.t1 = ts1;
                        s.text = text;
                        s.noSpeechProb = att.noSpeechProb;
                        for (size_t j = i0; j <= i; ++j) s.tokens.push_back(tc[j].id);
                        res.segments.push_back(std::move(s));
                    }
                    text.clear();
                    while (i < tc.size() && tc[i].id > sp.beg) ++i;
                    --i;
                    ts0 = seek + 2 * static_cast<int64_t>(tc[i].tid - sp.beg);
                    i0 = i + 1;
                }
            }
            if (!text.empty()) {
                Segment s;
                s.t0 = ts0;
                s.t1 = seek + att.seekDelta;
                s.text = text;
                s.noSpeechProb = att.noSpeechProb;
                for (size_t j = i0; j < tc.size(); ++j) s.tokens.push_back(tc[j].id);
                res.segments.push_back(std::move(s));
            }
        }

        int seekDelta = att.seekDelta;
        if (tc.size() >= 2 && tc[tc.size() - 2].id < sp.beg && tc.back().id > sp.beg && !att.hitMaxTokens)
            seekDelta = std::min(seekEnd - seek, 3000);
        if (seekDelta <= 0) seekDelta = 3000;
        seek += seekDelta;
    }
    for (const auto& s : res.segments) res.text += s.text;
    res.timings = timings_;
    return res;
}

} // namespace ambrel
