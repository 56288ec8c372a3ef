#include "src/LogitRules.h"

#include "kernels/Kernels.h"
#include "src/Tokenizer.h"

#include <algorithm>
#include <cmath>

namespace ambrel {

namespace {

constexpr float kNegInf = -INFINITY;

void suppress(std::span<float> logits, int32_t from, int32_t to) {
    std::fill(logits.begin() + from, logits.begin() + to, kNegInf);
}

int32_t vocabSize(std::span<float> logits) { return static_cast<int32_t>(logits.size()); }

// 1. First step: no end-of-text and no lone space.
auto suppressBlank(const RuleTokens& t) {
    return [eot = t.eot, blank = t.blank](std::span<float> l, std::span<const int32_t> sampled) {
        if (!sampled.empty()) return;
        l[static_cast<size_t>(eot)] = kNegInf;
        l[static_cast<size_t>(blank)] = kNegInf;
    };
}

// 2. and 4. The no-timestamps token and the control tokens are never produced.
auto suppressTokens(const RuleTokens& t) {
    std::vector<int32_t> ids = t.control;
    ids.push_back(t.noTimestamps);
    return [ids](std::span<float> l, std::span<const int32_t>) {
        for (int32_t id : ids) l[static_cast<size_t>(id)] = kNegInf;
    };
}

// 2. Without timestamps, no timestamp either.
auto suppressTimestamps(const RuleTokens& t) {
    return [beg = t.timestampBegin](std::span<float> l, std::span<const int32_t>) { suppress(l, beg, vocabSize(l)); };
}

// 3. With a token limit, the last allowed token closes the window with a timestamp (or
//    end-of-text).
auto forceTimestampAtTokenLimit(const RuleTokens& t, int maxTokens) {
    return [eot = t.eot, maxTokens](std::span<float> l, std::span<const int32_t> sampled) {
        if (static_cast<int>(sampled.size()) >= maxTokens - 1) suppress(l, 0, eot);
    };
}

// 6. Timestamps come in pairs: after a lone timestamp text may not follow, after a pair
//    another timestamp may not follow.
auto pairTimestamps(const RuleTokens& t) {
    return [eot = t.eot, beg = t.timestampBegin](std::span<float> l, std::span<const int32_t> sampled) {
        const size_t n = sampled.size();
        const bool last = n >= 1 && sampled[n - 1] >= beg;
        const bool penultimate = n < 2 || sampled[n - 2] >= beg;
        if (!last) return;
        if (penultimate) suppress(l, beg, vocabSize(l));
        else suppress(l, 0, eot);
    };
}

// 7. The first timestamp is at most maxInitialTs seconds.
auto limitInitialTimestamp(const RuleTokens& t, float maxInitialTs, int nAudioCtx) {
    const float precision = 30.0f / static_cast<float>(nAudioCtx);
    const int32_t last = t.timestampBegin + static_cast<int32_t>(std::round(maxInitialTs / precision));
    return [last](std::span<float> l, std::span<const int32_t> sampled) {
        if (sampled.empty()) suppress(l, std::min(last + 1, vocabSize(l)), vocabSize(l));
    };
}

// 8. Timestamps never go back: none before the last one (the window's first, beg, does not count).
auto keepTimestampsIncreasing(const RuleTokens& t) {
    return [beg = t.timestampBegin](std::span<float> l, std::span<const int32_t> sampled) {
        const auto last = std::find_if(sampled.rbegin(), sampled.rend(), [beg](int32_t id) { return id > beg; });
        if (last != sampled.rend()) suppress(l, beg, std::min(*last, vocabSize(l)));
    };
}

// 10. If the timestamps together are more probable than any single text token, take a
//     timestamp: the text's logits and log-probabilities become -inf. True when it did.
bool preferTimestampsOverText(StepDistribution& d, int32_t beg) {
    const size_t b = static_cast<size_t>(beg);
    float mx = kNegInf;
    for (size_t i = b; i < d.logprobs.size(); ++i) mx = std::max(mx, d.logprobs[i]);
    if (mx == kNegInf) return false;
    double s = 0;
    for (size_t i = b; i < d.logprobs.size(); ++i)
        if (d.logprobs[i] > kNegInf) s += std::exp(static_cast<double>(d.logprobs[i] - mx));
    const float timestamps = static_cast<float>(std::log(s)) + mx;
    float maxText = kNegInf;
    for (size_t i = 0; i < b; ++i) maxText = std::max(maxText, d.logprobs[i]);
    if (!(timestamps > maxText)) return false;
    std::fill(d.logits.begin(), d.logits.begin() + beg, kNegInf);
    std::fill(d.logprobs.begin(), d.logprobs.begin() + beg, kNegInf);
    return true;
}

} // namespace

RuleTokens RuleTokens::of(const Tokenizer& tok) {
    const SpecialTokens& s = tok.special();
    RuleTokens t;
    t.eot = s.eot;
    t.blank = 220;
    t.noTimestamps = s.notimestamps;
    t.timestampBegin = s.beg;
    t.control = {s.sot, s.nosp, s.solm, s.translate, s.transcribe, s.prev};
    for (int i = 0; i < Tokenizer::languageTableSize(); ++i)
        if (tok.languageToken(i) < tok.nVocab()) t.control.push_back(tok.languageToken(i));
    return t;
}

LogitRules::LogitRules(const DecodingOptions& options, RuleTokens tokens, bool timestamps, int nAudioCtx)
    : tokens_(std::move(tokens)) {
    if (options.suppressBlank) rules_.push_back(suppressBlank(tokens_));
    rules_.push_back(suppressTokens(tokens_));
    if (!timestamps) {
        rules_.push_back(suppressTimestamps(tokens_));
        return;
    }
    if (options.maxTokens > 0 && !options.singleSegment)
        rules_.push_back(forceTimestampAtTokenLimit(tokens_, options.maxTokens));
    rules_.push_back(pairTimestamps(tokens_));
    if (options.maxInitialTs > 0.f) rules_.push_back(limitInitialTimestamp(tokens_, options.maxInitialTs, nAudioCtx));
    rules_.push_back(keepTimestampsIncreasing(tokens_));
    timestampsOverText_ = true;
}

void LogitRules::apply(std::span<const int32_t> sampled, StepDistribution& d) const {
    for (const Rule& rule : rules_) rule(d.logits, sampled);
    // 9. log-softmax over the finite logits; the vector softmax gives the probabilities of
    //    step 11 at the same time (exp(logprob) = softmax), suppressed entries come out 0.
    float mx = kNegInf;
    for (float v : d.logits) mx = std::max(mx, v);
    if (mx == kNegInf) { // the rules left nothing: end the window rather than pick garbage
        mx = 0.f;
        d.logits[static_cast<size_t>(tokens_.eot)] = 0.f;
    }
    d.probs.assign(d.logits.begin(), d.logits.end());
    const float sum = kernels::softmax(d.probs.data(), d.probs.size());
    const float lse = std::log(sum) + mx;
    d.logprobs.resize(d.logits.size());
    for (size_t i = 0; i < d.logits.size(); ++i) d.logprobs[i] = d.logits[i] - lse; // -inf stays -inf
    // 10. and 11.: the probabilities of what rule 10 leaves
    if (timestampsOverText_ && preferTimestampsOverText(d, tokens_.timestampBegin))
        std::fill(d.probs.begin(), d.probs.begin() + tokens_.timestampBegin, 0.f);
}

} // namespace ambrel
