/*
 * Turns audio samples into timed text segments by sliding a decoding window over the mel
 * spectrogram. run computes the mel once and picks a language, which may encode the window at seek
 * 0 and decode one step; that encoder output is then reused. For each window it encodes from seek,
 * decodes with temperature fallback, records a trace, appends segments and advances seek.
 * decodeWindow runs one decoder, or bestOf decoders when sampling, in lockstep from shared prompt
 * logits and a copied prompt cache, feeding all their next tokens through one decodeRows call
 * before ranking the results. timings_ accumulates across one run call.
 */
#include "src/Transcriber.h"

#include "ambrel/Error.h"
#include "src/Cancellation.h"
#include "src/SequenceRanker.h"
#include "src/WindowDecoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

namespace ambrel {

namespace {
using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Probability of the no-speech token after the prompt, from the unfiltered logits.
float noSpeechProbability(const std::vector<float>& logits, int32_t noSpeech) {
    // Subtracting the maximum keeps every exponent at or below zero, so the sum cannot overflow;
    // the result is the softmax entry at noSpeech.
    float mx = -INFINITY;
    for (float v : logits) mx = std::max(mx, v);
    double sum = 0;
    for (float v : logits) sum += std::exp(static_cast<double>(v - mx));
    return static_cast<float>(std::exp(static_cast<double>(logits[static_cast<size_t>(noSpeech)] - mx)) / sum);
}
} // namespace

// One decoding of a window at one temperature: the sequence kept and what it leaves.
struct Transcriber::Attempt {
    std::vector<int32_t> prompt;
    float temperature = 0.f;
    std::vector<TokenData> tokens;
    // Defaults to 3000 frames, the same advance run falls back to when a window reports a delta of
    // zero or less.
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
    if (opt_.temperatureInc > 0.f)
        for (float t = opt_.temperature; t < 1.0f + 1e-6f; t += opt_.temperatureInc) temperatures_.push_back(t);
    if (temperatures_.empty()) temperatures_.push_back(opt_.temperature);
}

bool Transcriber::timestampsOff() const {
    const Hparams& hp = model_.hparams();
    // Timestamps are off when asked for explicitly, or under distilledRule for a two-layer text
    // decoder whose vocabulary size is not 51866.
    return opt_.noTimestamps || (opt_.distilledRule && hp.nTextLayer == 2 && hp.nVocab != 51866);
}

// The prompt is sot, then language and task tokens for a multilingual model, then notimestamps
// when timestamps are off.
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
    // Rounds up to a multiple of 64 positions. For example, nLenOrg 1000 at seek 0 gives 1100
    // frames, 550 positions, then 576, capped at nAudioCtx.
    const int positions = (frames / 2 + 63) / 64 * 64;
    return std::min(full, positions);
}

void Transcriber::encode(const Mel& mel, int seek, EncoderOutput& enc) {
    const auto t0 = Clock::now();
    model_.encode(mel, seek, enc, encoderPositions(mel, seek), opt_.cancelled);
    timings_.encodeMs += msSince(t0);
    timings_.encoderCalls++;
}

// Leaves the window at seek 0 in enc, which run then reuses. Decodes only sot and compares the
// language-token logits; on a tie the lower index wins.
int Transcriber::detectLanguage(const Mel& mel, EncoderOutput& enc) {
    const Tokenizer& tok = model_.tokenizer();
    encode(mel, 0, enc);
    const auto t0 = Clock::now();
    KvCache cache;
    std::vector<float> logits(static_cast<size_t>(model_.nVocab()));
    const int32_t sot = tok.special().sot;
    model_.decode(enc, cache, &sot, 1, 0, logits.data());
    timings_.decodeMs += msSince(t0);
    timings_.decoderCalls++;
    // Only languages both the model and the static table know are considered.
    const int n = std::min(tok.numLanguages(), Tokenizer::languageTableSize());
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (logits[static_cast<size_t>(tok.languageToken(i))] > logits[static_cast<size_t>(tok.languageToken(best))])
            best = i;
    return best;
}

// Sets encoded only when detection ran, so run knows enc already holds seek 0. Audio under 10
// frames skips detection and gets an empty code with index 0.
int Transcriber::chooseLanguage(const Mel& mel, EncoderOutput& enc, bool& encoded, std::string& code) {
    const Tokenizer& tok = model_.tokenizer();
    if (!tok.multilingual()) {
        // An English-only model has no language tokens: whatever was asked, it transcribes English.
        code = "en";
        return 0;
    }
    if (!opt_.language.empty() && opt_.language != "auto") {
        const int lang = Tokenizer::languageIndex(opt_.language);
        // A code that is in the table but past this model's language count is rejected as well.
        if (lang < 0 || lang >= tok.numLanguages()) throw Error("unknown language '" + opt_.language + "'");
        code = opt_.language;
        return lang;
    }
    if (mel.nLenOrg < 10) {
        code = "";
        return 0;
    }
    const int lang = detectLanguage(mel, enc);
    encoded = true;
    code = Tokenizer::languageCode(lang);
    return lang;
}

std::vector<int32_t> Transcriber::windowPrompt(const std::vector<int32_t>& context,
                                               const std::vector<int32_t>& promptInit, float t) const {
    std::vector<int32_t> prompt;
    // Earlier text goes into the prompt only below temperature 0.5 and when maxTextContext is
    // positive.
    if (!context.empty() && t < 0.5f && opt_.maxTextContext > 0) {
        // Takes the last min(maxTextContext, nTextCtx/2) - 1 tokens. For example, nTextCtx 448
        // with a large maxTextContext gives 223 context tokens after prev.
        const int nTake = std::min(std::min(opt_.maxTextContext, model_.hparams().nTextCtx / 2) - 1,
                                   static_cast<int>(context.size()));
        prompt.push_back(model_.tokenizer().special().prev);
        prompt.insert(prompt.end(), context.end() - nTake, context.end());
    }
    prompt.insert(prompt.end(), promptInit.begin(), promptInit.end());
    return prompt;
}

// The reference's decode_with_fallback: each temperature in turn until an attempt neither
// failed nor scored below the log-probability threshold (unless it is probably silence).
Transcriber::Attempt Transcriber::decodeWithFallback(const EncoderOutput& enc, const std::vector<int32_t>& context,
                                                     const std::vector<int32_t>& promptInit, int seek, int seekEnd) {
    Attempt att;
    // When every temperature fails, the last attempt is returned as it stands.
    for (const float t : temperatures_) {
        throwIfCancelled(opt_.cancelled);
        att = decodeWindow(enc, windowPrompt(context, promptInit, t), seek, seekEnd, t);
        // An attempt that is probably silence is not retried, however low its log-probability.
        const bool poor = att.avgLogprob < opt_.logprobThreshold && att.noSpeechProb < opt_.noSpeechThreshold;
        if (!att.failed && !poor) break;
    }
    return att;
}

Transcriber::Attempt Transcriber::decodeWindow(const EncoderOutput& enc, const std::vector<int32_t>& prompt, int seek,
                                               int seekEnd, float t) {
    const Tokenizer& tok = model_.tokenizer();
    const Hparams& hp = model_.hparams();
    const int V = hp.nVocab;
    const int P = static_cast<int>(prompt.size());
    const auto t0 = Clock::now();

    KvCache promptCache;
    std::vector<float> promptLogits(static_cast<size_t>(V));
    // The prompt is decoded once; each decoder below starts from a copy of this cache and these
    // logits.
    model_.decode(enc, promptCache, prompt.data(), P, 0, promptLogits.data());
    timings_.decoderCalls++;

    WindowParams wp;
    wp.seek = seek;
    wp.seekEnd = seekEnd;
    wp.nAudioCtx = hp.nAudioCtx;
    wp.noTimestamps = timestampsOff();
    wp.temperature = t;
    // never run past the decoder's context
    wp.nMax = std::min(hp.nTextCtx / 2 - 4, hp.nTextCtx - P);

    // Greedy decoding at t = 0 uses a single decoder. Sampling uses bestOf decoders, each with its
    // own generator seeded seed + j, so a run is repeatable.
    const int nDecoders = t > 0.f ? opt_.bestOf : 1;
    std::vector<WindowDecoder> decoders;
    std::vector<std::mt19937> rngs;
    std::vector<KvCache> caches(static_cast<size_t>(nDecoders), promptCache);
    std::vector<float> logits(static_cast<size_t>(nDecoders) * V);
    decoders.reserve(static_cast<size_t>(nDecoders));
    for (int j = 0; j < nDecoders; ++j) {
        decoders.emplace_back(opt_, tok, wp);
        rngs.emplace_back(opt_.seed + static_cast<uint32_t>(j));
        std::copy(promptLogits.begin(), promptLogits.end(), logits.begin() + static_cast<long>(j) * V);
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
            WindowDecoder& d = decoders[static_cast<size_t>(j)];
            if (d.done()) continue;
            d.filter(&logits[static_cast<size_t>(j) * V], V, dist);
            const TokenData td = d.pick(dist, t > 0.f ? &rngs[static_cast<size_t>(j)] : nullptr);
            // When accept returns true, the chosen token is not fed to the model and this decoder
            // gets no row this round.
            if (d.accept(td)) continue;
            rowCaches.push_back(&caches[static_cast<size_t>(j)]);
            rowTokens.push_back(td.id);
            rowPositions.push_back(P + d.step() - 1);
            rowDecoder.push_back(j);
        }
        // The loop ends once no decoder has a token to feed to the model.
        if (rowTokens.empty()) break;
        throwIfCancelled(opt_.cancelled);
        const int rows = static_cast<int>(rowTokens.size());
        rowLogits.resize(static_cast<size_t>(rows) * V);
        model_.decodeRows(enc, rowCaches.data(), rowTokens.data(), rowPositions.data(), rows, rowLogits.data());
        timings_.decoderCalls++;
        // Copies each row's logits back to its decoder's slot, which the next round's filter
        // reads.
        for (int r = 0; r < rows; ++r)
            std::copy(rowLogits.begin() + static_cast<long>(r) * V, rowLogits.begin() + static_cast<long>(r + 1) * V,
                      logits.begin() + static_cast<long>(rowDecoder[static_cast<size_t>(r)]) * V);
    }

    RankedSequence best = rankSequences(decoders, opt_.entropyThreshold);
    // The kept decoder supplies the window's seek delta, result length and token-limit flag.
    const WindowDecoder& kept = decoders[best.decoder];
    Attempt att;
    att.prompt = prompt;
    att.temperature = t;
    att.tokens = std::move(best.tokens);
    att.seekDelta = kept.seekDelta();
    att.resultLen = kept.resultLen();
    att.failed = best.failed;
    att.hitMaxTokens = kept.hitMaxTokens();
    att.avgLogprob = best.avgLogprob;
    // Taken from the prompt logits before any filtering, so it is the same for every decoder and
    // temperature.
    att.noSpeechProb = noSpeechProbability(promptLogits, tok.special().nosp);
    timings_.decodeMs += msSince(t0);
    return att;
}

// The reference's segment builder: text runs between timestamp tokens. A timestamp after
// the window's first (beg) closes the text before it, consecutive timestamps count as one;
// text after the last timestamp ends at the window's end. Without timestamps, t0 is the
// window's start.
void Transcriber::addSegments(const Attempt& att, int seek, std::vector<Segment>& segments) const {
    const Tokenizer& tok = model_.tokenizer();
    const SpecialTokens& sp = tok.special();
    const auto& tc = att.tokens;
    if (tc.empty()) return;
    const auto add = [&](int64_t t0, int64_t t1, const std::string& text, size_t from, size_t to) {
        Segment s;
        s.t0 = t0;
        s.t1 = t1;
        s.text = text;
        s.noSpeechProb = att.noSpeechProb;
        for (size_t j = from; j < to; ++j) s.tokens.push_back(tc[j].id);
        segments.push_back(std::move(s));
    };
    // Timestamp steps are two units of seek each. For example, at seek 3000 a token 50 steps after
    // beg is time 3100.
    const auto time = [&](const TokenData& t) { return seek + 2 * static_cast<int64_t>(t.tid - sp.beg); };
    size_t i0 = 0;
    int64_t ts0 = timestampsOff() ? seek : time(tc.front());
    std::string text;
    for (size_t i = 0; i < tc.size(); ++i) {
        if (tc[i].id < sp.eot) text += tok.bytes(tc[i].id);
        // beg itself never closes a segment. With singleSegment set, the whole window's text
        // becomes one segment.
        if (tc[i].id > sp.beg && !opt_.singleSegment) {
            if (!text.empty()) add(ts0, time(tc[i]), text, i0, i + 1);
            text.clear();
            while (i < tc.size() && tc[i].id > sp.beg) ++i;
            --i;
            ts0 = time(tc[i]);
            i0 = i + 1;
        }
    }
    // Text after the last timestamp ends where the window's seek delta ends it.
    if (!text.empty()) add(ts0, seek + att.seekDelta, text, i0, tc.size());
}

TranscriptionResult Transcriber::run(const float* samples, size_t n) {
    throwIfCancelled(opt_.cancelled);
    TranscriptionResult res;
    // Timings are reset on each run call, so they describe only this transcription.
    timings_ = Timings{};
    const Tokenizer& tok = model_.tokenizer();
    const SpecialTokens& sp = tok.special();
    const Hparams& hp = model_.hparams();

    const auto t0 = Clock::now();
    const Mel mel = computeMel(samples, n, model_.file().melFilters(), hp.nMels, model_.file().nFft());
    timings_.melMs = msSince(t0);

    const int seekEnd = mel.nLenOrg;
    EncoderOutput enc;
    bool encoded = false; // enc already holds the window at seek 0
    const std::vector<int32_t> promptInit = initialPrompt(chooseLanguage(mel, enc, encoded, res.language));

    std::vector<int32_t> context; // the text of earlier windows, carried into the prompt
    int seek = 0;
    // Windows continue while more than 10 frames remain after seek.
    while (seek + 10 < seekEnd) {
        // The output from language detection serves only the first window; every later window is
        // encoded anew.
        if (!(encoded && seek == 0)) encode(mel, seek, enc);
        encoded = false;
        // After the first window, a window starting within 500 frames of the end is decoded
        // without earlier text.
        if (seek > 0 && seek + 500 >= seekEnd) context.clear();

        const Attempt att = decodeWithFallback(enc, context, promptInit, seek, seekEnd);
        // Silence needs both a high no-speech probability and a low log-probability. A silent
        // window adds no segments and no result tokens to the context.
        const bool noSpeech = att.noSpeechProb > opt_.noSpeechThreshold && att.avgLogprob < opt_.logprobThreshold;

        // The next context: what this prompt carried (none after a fallback to t >= 0.5),
        // then this window's result unless it was silence.
        context.clear();
        // Recovers the context this prompt carried: the tokens between prev and the initial
        // prompt. A fallback prompt at t >= 0.5 has no prev, so earlier text is dropped.
        if (!att.prompt.empty() && att.prompt.front() == sp.prev)
            context.assign(att.prompt.begin() + 1, att.prompt.end() - static_cast<long>(promptInit.size()));
        for (int i = 0; i < att.resultLen && i < static_cast<int>(att.tokens.size()) && !noSpeech; ++i)
            context.push_back(att.tokens[static_cast<size_t>(i)].id);

        WindowTrace wt;
        wt.seek = seek;
        wt.prompt = att.prompt;
        for (const auto& td : att.tokens) wt.tokens.push_back(td.id);
        wt.temperature = att.temperature;
        wt.noSpeechProb = att.noSpeechProb;
        wt.avgLogprob = att.avgLogprob;
        wt.failed = att.failed;
        res.windows.push_back(std::move(wt));

        if (!noSpeech) addSegments(att, seek, res.segments);

        // A single timestamp at the end means no speech after it: the next window starts
        // after this one's audio, unless the token limit ended the window.
        const auto& tc = att.tokens;
        int seekDelta = att.seekDelta;
        // Ending on a timestamp that follows text advances by a full window, or to the end: at
        // seek 0 with seekEnd 1200 the next seek is 1200.
        if (tc.size() >= 2 && tc[tc.size() - 2].id < sp.beg && tc.back().id > sp.beg && !att.hitMaxTokens)
            seekDelta = std::min(seekEnd - seek, 3000);
        // A zero or negative delta is replaced by 3000, so seek always moves forward and the loop
        // ends.
        if (seekDelta <= 0) seekDelta = 3000;
        seek += seekDelta;
    }
    // The full text is the segments' texts concatenated, so silent windows contribute nothing.
    for (const auto& s : res.segments) res.text += s.text;
    res.timings = timings_;
    return res;
}

} // namespace ambrel
