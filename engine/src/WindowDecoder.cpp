/*
 * Drives one window token by token. filter turns raw logits into the step's distribution, using
 * the ids accepted so far. pick chooses a token from it. accept records the token and updates
 * where the window ends (seekDelta_), how many tokens count as text (resultLen_), and whether
 * decoding completed or failed.
 */
#include "src/WindowDecoder.h"

namespace ambrel {

WindowDecoder::WindowDecoder(const DecodingOptions& opt, const Tokenizer& tok, const WindowParams& wp)
    : opt_(opt), tok_(tok), wp_(wp), rules_(opt, RuleTokens::of(tok), !wp.noTimestamps, wp.nAudioCtx),
      failed_(wp.nMax <= 0) {}

void WindowDecoder::filter(const float* raw, int nVocab, StepDistribution& d) const {
    d.logits.assign(raw, raw + nVocab);
    if (wp_.temperature > 0.f)
        for (float& v : d.logits) v /= wp_.temperature;
    rules_.apply(ids_, d);
}

TokenData WindowDecoder::pick(const StepDistribution& d, std::mt19937* rng) const {
    TokenData t;
    const size_t beg = static_cast<size_t>(tok_.special().beg);
    float maxTs = 0.f;
    // The comparison is strict and starts from 0, so tid stays 0 when every timestamp probability
    // is 0, and ties keep the lowest id.
    for (size_t i = beg; i < d.probs.size(); ++i)
        if (maxTs < d.probs[i]) {
            maxTs = d.probs[i];
            t.tid = static_cast<int32_t>(i);
        }
    if (!rng) {
        float best = -1.f;
        for (size_t i = 0; i < d.probs.size(); ++i)
            if (best < d.probs[i]) {
                best = d.probs[i];
                t.id = static_cast<int32_t>(i);
            }
    } else {
        std::discrete_distribution<int> dist(d.probs.begin(), d.probs.end());
        t.id = dist(*rng);
    }
    t.plog = d.logprobs[static_cast<size_t>(t.id)];
    if (t.id >= tok_.special().beg) t.tid = t.id;
    return t;
}

bool WindowDecoder::accept(const TokenData& t) {
    if (done()) return true;
    const int i = static_cast<int>(tokens_.size());
    tokens_.push_back(t);
    ids_.push_back(t.id);
    const int beg = tok_.special().beg;
    if (t.id > beg) {
        // Each timestamp step is two seek units: id beg+50 gives a delta of 100.
        const int newDelta = 2 * (t.id - beg);
        // A timestamp earlier than the last one, with at least one token since that one, fails the
        // window.
        if (hasTs_ && seekDelta_ > newDelta && resultLen_ < i) {
            failed_ = true;
            return true;
        }
        seekDelta_ = newDelta;
        resultLen_ = i + 1;
        hasTs_ = true;
    }
    const bool limit = opt_.maxTokens > 0 && i >= opt_.maxTokens - 1;
    // With seek 0, seekEnd 3000 and a timestamp giving seekDelta 2990, the sum 0+2990+10 reaches
    // 3000, so the window ends here.
    if (t.id == tok_.special().eot || limit || (hasTs_ && wp_.seek + seekDelta_ + 10 >= wp_.seekEnd)) {
        if (resultLen_ == 0 && !wp_.noTimestamps) {
            if (wp_.seek + seekDelta_ + 10 >= wp_.seekEnd) resultLen_ = i + 1;
            else failed_ = true;
        }
        if (opt_.singleSegment || wp_.noTimestamps) {
            resultLen_ = i + 1;
            seekDelta_ = 3000;
        }
        hitMaxTokens_ = limit && t.id != tok_.special().eot;
        completed_ = true;
        return true;
    }
    // At the last slot, a window with no timestamp, or with one ending before seek delta 1500,
    // fails rather than completing.
    if (i == wp_.nMax - 1 && (resultLen_ == 0 || seekDelta_ < 1500)) {
        failed_ = true;
        return true;
    }
    if (i == wp_.nMax - 1) completed_ = true; // context is full
    return done();
}

} // namespace ambrel
