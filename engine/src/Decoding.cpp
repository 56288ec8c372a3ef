/*
 * Turns one step's raw decoder logits into a filtered distribution and a chosen token, and tracks
 * the token sequence of one window. filter applies temperature and the numbered suppression and
 * timestamp rules, derives probabilities and log-probabilities, and may force a timestamp. pick
 * then chooses greedily or by sampling, and accept appends the token and updates tokens_,
 * seekDelta_, resultLen_, hasTs_, completed_ and failed_. The rules read that state on the next
 * step, so every step must run filter, pick and accept in this order. scoreSequence rates a
 * finished sequence by its mean log-probability and the entropy of its last 32 tokens.
 */
#include "src/Decoding.h"

#include "kernels/Kernels.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace ambrel {

namespace {
constexpr float kNegInf = -INFINITY;
}

WindowDecoder::WindowDecoder(const DecodingOptions& opt, const Tokenizer& tok, const WindowParams& wp)
    : opt_(opt), tok_(tok), wp_(wp) {}

// 1. First step: no end-of-text and no lone space.
void WindowDecoder::suppressBlank(std::vector<float>& l) const {
    // Applies only while no token has been accepted yet.
    if (!opt_.suppressBlank || !tokens_.empty()) return;
    l[static_cast<size_t>(tok_.special().eot)] = kNegInf;
    l[220] = kNegInf;  // " "
}

// 2. The no-timestamps token is never produced; without timestamps no timestamp either.
void WindowDecoder::suppressNoTimestampsToken(std::vector<float>& l) const {
    l[static_cast<size_t>(tok_.special().notimestamps)] = kNegInf;
    if (wp_.noTimestamps)
        for (size_t i = static_cast<size_t>(tok_.special().beg); i < l.size(); ++i) l[i] = kNegInf;
}

// 3. With timestamps and a token limit, the last allowed token closes the window
//    with a timestamp (or end-of-text).
void WindowDecoder::forceTimestampAtTokenLimit(std::vector<float>& l) const {
    if (wp_.noTimestamps || opt_.singleSegment || opt_.maxTokens <= 0) return;
    // Once maxTokens - 1 tokens exist, every id below eot is blocked; with maxTokens 10 this
    // applies from the tenth token on.
    if (static_cast<int>(tokens_.size()) >= opt_.maxTokens - 1)
        for (int i = 0; i < tok_.special().eot; ++i) l[static_cast<size_t>(i)] = kNegInf;
}

// 4. Control tokens are never produced.
void WindowDecoder::suppressSpecialTokens(std::vector<float>& l) const {
    const SpecialTokens& s = tok_.special();
    for (int32_t id : {s.sot, s.nosp, s.solm, s.translate, s.transcribe, s.prev}) l[static_cast<size_t>(id)] = kNegInf;
    // Language ids follow sot directly, and the bound check stops writes past the end of a smaller
    // vocabulary.
    for (int i = 0; i < Tokenizer::languageTableSize(); ++i) {
        const size_t id = static_cast<size_t>(s.sot + 1 + i);
        if (id < l.size()) l[id] = kNegInf;
    }
}

// 6. Timestamps come in pairs: after a lone timestamp text may not follow, after a pair
//    another timestamp may not follow.
void WindowDecoder::pairTimestamps(std::vector<float>& l) const {
    const int32_t beg = tok_.special().beg;
    const bool last = !tokens_.empty() && tokens_.back().id >= beg;
    // With fewer than two tokens, the previous slot counts as a timestamp, so a single leading
    // timestamp is treated as a finished pair and blocks another timestamp.
    const bool penult = tokens_.size() < 2 || tokens_[tokens_.size() - 2].id >= beg;
    if (!last) return;
    if (penult) {
        for (size_t i = static_cast<size_t>(beg); i < l.size(); ++i) l[i] = kNegInf;
    } else {
        for (int i = 0; i < tok_.special().eot; ++i) l[static_cast<size_t>(i)] = kNegInf;
    }
}

// 7. The first timestamp is at most max_initial_ts seconds.
void WindowDecoder::limitInitialTimestamp(std::vector<float>& l) const {
    if (!tokens_.empty() || opt_.maxInitialTs <= 0.f) return;
    // precision is the number of seconds per timestamp step; with nAudioCtx 1500 it is 0.02 s, so
    // maxInitialTs 1.0 gives tid0 50 and blocks every id above beg+50.
    const float precision = 30.0f / static_cast<float>(wp_.nAudioCtx);
    const int tid0 = static_cast<int>(std::round(opt_.maxInitialTs / precision));
    for (size_t i = static_cast<size_t>(tok_.special().beg + tid0 + 1); i < l.size(); ++i) l[i] = kNegInf;
}

// 8. Timestamps never go back.
void WindowDecoder::keepTimestampsIncreasing(std::vector<float>& l) const {
    if (!hasTs_) return;
    const int beg = tok_.special().beg;
    // seekDelta_ is twice the timestamp offset (accept sets it to 2*(id-beg)), so ids below the
    // last timestamp are blocked and an equal one is still allowed; with seekDelta_ 40,
    // beg..beg+19 are blocked.
    const int end = std::min(static_cast<int>(l.size()), beg + seekDelta_ / 2);
    for (int i = beg; i < end; ++i) l[static_cast<size_t>(i)] = kNegInf;
}

// 10. If the timestamps together are more probable than any single text token, take a timestamp.
bool WindowDecoder::preferTimestampsOverText(StepDistribution& d) const {
    const size_t beg = static_cast<size_t>(tok_.special().beg);
    float mx = kNegInf;
    for (size_t i = beg; i < d.logprobs.size(); ++i) mx = std::max(mx, d.logprobs[i]);
    float ts = kNegInf;
    // Log-sum-exp over the finite timestamp log-probabilities with the maximum subtracted; if
    // every timestamp is -inf, ts stays -inf and the rule cannot fire.
    if (mx > kNegInf) {
        double s = 0;
        for (size_t i = beg; i < d.logprobs.size(); ++i)
            if (d.logprobs[i] > kNegInf) s += std::exp(static_cast<double>(d.logprobs[i] - mx));
        ts = static_cast<float>(std::log(s)) + mx;
    }
    float maxText = kNegInf;
    for (size_t i = 0; i < beg; ++i) maxText = std::max(maxText, d.logprobs[i]);
    // Both values are stored even when no timestamp is forced.
    d.tsLogprob = ts;
    d.maxTextLogprob = maxText;
    if (wp_.noTimestamps || !(ts > maxText)) return false;
    for (size_t i = 0; i < beg; ++i) {
        d.logits[i] = kNegInf;
        d.logprobs[i] = kNegInf;
    }
    return true;
}

void WindowDecoder::filter(const float* raw, int nVocab, StepDistribution& d) const {
    d.logits.assign(raw, raw + nVocab);
    if (wp_.temperature > 0.f)
        for (float& v : d.logits) v /= wp_.temperature;
    suppressBlank(d.logits);
    suppressNoTimestampsToken(d.logits);
    forceTimestampAtTokenLimit(d.logits);
    suppressSpecialTokens(d.logits);
    if (!wp_.noTimestamps) {
        pairTimestamps(d.logits);
        limitInitialTimestamp(d.logits);
        keepTimestampsIncreasing(d.logits);
    }
    // 9. log-softmax over the finite logits; the vector softmax gives the probabilities of
    //    step 11 at the same time (exp(logprob) = softmax), suppressed entries come out 0.
    float mx = kNegInf;
    for (float v : d.logits) mx = std::max(mx, v);
    if (mx == kNegInf) {  // the rules left nothing: end the window rather than pick garbage
        mx = 0.f;
        // With eot set to 0 as the only finite entry, the softmax gives it probability 1.
        d.logits[static_cast<size_t>(tok_.special().eot)] = 0.f;
    }
    d.probs.assign(d.logits.begin(), d.logits.end());
    const float sum = kernels::softmax(d.probs.data(), d.probs.size());
    // softmax returned the sum of exp(l - mx), so log(sum) + mx is the log of the full normaliser.
    const float lse = std::log(sum) + mx;
    d.logprobs.resize(d.logits.size());
    for (size_t i = 0; i < d.logits.size(); ++i) d.logprobs[i] = d.logits[i] - lse;  // -inf stays -inf
    // 10. and 11.: the probabilities of what rule 10 leaves
    if (preferTimestampsOverText(d)) std::fill(d.probs.begin(), d.probs.begin() + tok_.special().beg, 0.f);
}

TokenData WindowDecoder::pick(const StepDistribution& d, std::mt19937* rng) const {
    TokenData t;
    const size_t beg = static_cast<size_t>(tok_.special().beg);
    // The best timestamp and its probability are recorded whatever id is finally chosen; if every
    // timestamp probability is 0, tid keeps its default.
    float maxTs = 0.f;
    for (size_t i = beg; i < d.probs.size(); ++i)
        if (maxTs < d.probs[i]) {
            maxTs = d.probs[i];
            t.tid = static_cast<int32_t>(i);
        }
    t.pt = maxTs;
    if (!rng) {
        float best = -1.f;
        // Greedy selection takes the first id with the highest probability, so ties go to the
        // lower id.
        for (size_t i = 0; i < d.probs.size(); ++i)
            if (best < d.probs[i]) {
                best = d.probs[i];
                t.id = static_cast<int32_t>(i);
            }
    } else {
        // discrete_distribution normalises the weights itself, so entries set to 0 are never
        // drawn.
        std::discrete_distribution<int> dist(d.probs.begin(), d.probs.end());
        t.id = dist(*rng);
    }
    t.p = d.probs[static_cast<size_t>(t.id)];
    t.plog = d.logprobs[static_cast<size_t>(t.id)];
    // A chosen timestamp serves as its own timestamp data.
    if (t.id >= tok_.special().beg) {
        t.tid = t.id;
        t.pt = t.p;
    }
    return t;
}

bool WindowDecoder::accept(const TokenData& t) {
    if (done()) return true;
    const int i = static_cast<int>(tokens_.size());
    tokens_.push_back(t);
    const int beg = tok_.special().beg;
    if (t.id > beg) {
        const int newDelta = 2 * (t.id - beg);
        // A timestamp earlier than the previous one, with text between them (resultLen_ < i),
        // fails the window.
        if (hasTs_ && seekDelta_ > newDelta && resultLen_ < i) {
            failed_ = true;
            return true;
        }
        seekDelta_ = newDelta;
        // resultLen_ counts the tokens up to and including the latest timestamp, so text after it
        // is outside the result.
        resultLen_ = i + 1;
        hasTs_ = true;
    }
    const bool limit = opt_.maxTokens > 0 && i >= opt_.maxTokens - 1;
    // The window ends on eot, on the token limit, or once a timestamp reaches within 10 of
    // seekEnd.
    if (t.id == tok_.special().eot || limit || (hasTs_ && wp_.seek + seekDelta_ + 10 >= wp_.seekEnd)) {
        // A window that ends without any timestamp fails, unless the seek already reached the end.
        if (resultLen_ == 0 && !wp_.noTimestamps) {
            if (wp_.seek + seekDelta_ + 10 >= wp_.seekEnd) resultLen_ = i + 1;
            else failed_ = true;
        }
        if (opt_.singleSegment || wp_.noTimestamps) {
            resultLen_ = i + 1;
            seekDelta_ = 3000;
        }
        // hitMaxTokens_ is set only when the limit, not eot, ended the window.
        hitMaxTokens_ = limit && t.id != tok_.special().eot;
        completed_ = true;
        return true;
    }
    // At the last context slot the window fails if there was no timestamp or seekDelta_ is below
    // 1500; otherwise the next line completes it.
    if (i == wp_.nMax - 1 && (resultLen_ == 0 || seekDelta_ < 1500)) {
        failed_ = true;
        return true;
    }
    if (i == wp_.nMax - 1) completed_ = true;  // context is full
    return done();
}

SequenceScore scoreSequence(const std::vector<TokenData>& tokens, int resultLen) {
    SequenceScore s;
    // A non-positive length returns the default score.
    if (resultLen <= 0) return s;
    const int n = std::min(resultLen, static_cast<int>(tokens.size()));
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += tokens[static_cast<size_t>(i)].plog;
    s.sumLogprob = sum;
    // The mean divides by resultLen; log-probabilities -0.1 and -0.3 with resultLen 2 give -0.2.
    s.avgLogprob = sum / resultLen;
    s.score = sum / resultLen;  // length_penalty -1: divide by the length
    std::map<int32_t, int> counts;
    int cnt = 0;
    // Entropy of the id frequencies over the last 32 or fewer counted tokens; the ids A, A, B, C
    // give -(0.5 ln 0.5 + 2 * 0.25 ln 0.25), about 1.04.
    for (int i = std::max(0, n - 32); i < n; ++i) {
        counts[tokens[static_cast<size_t>(i)].id]++;
        ++cnt;
    }
    double e = 0;
    for (const auto& kv : counts) {
        const double p = kv.second / static_cast<double>(cnt);
        e -= p * std::log(p);
    }
    s.entropy = e;
    return s;
}

} // namespace ambrel
