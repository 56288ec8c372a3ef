// Ambrel: the logit filters (one function per rule, format
// notes 10.4) and the per-window token state machine (10.3) shared by the
// greedy and the sampling decoders.
#pragma once

#include "ambrel/DecodingOptions.h"
#include "src/Tokenizer.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace ambrel {

struct TokenData {
    int32_t id = 0;
    int32_t tid = 0;    // most probable timestamp at this step (0 if all were suppressed)
    float p = 0.f;      // probability of id
    float plog = 0.f;   // log-probability of id (before the timestamp-over-text rule)
    float pt = 0.f;     // probability of tid
};

// The filtered distribution of one step.
struct StepDistribution {
    std::vector<float> logits;    // after the filters (-inf = suppressed)
    std::vector<float> logprobs;
    std::vector<float> probs;
    float tsLogprob = 0.f;        // logsumexp of timestamp logprobs (-inf if none)
    float maxTextLogprob = 0.f;
};

struct WindowParams {
    int seek = 0;
    int seekEnd = 0;
    int nAudioCtx = 1500;
    int nMax = 220;        // n_text_ctx/2 - 4
    bool noTimestamps = false;
    float temperature = 0.f;
};

// One decoder's pass over one window. Call filter() on the model's logits,
// pick(), then accept(); repeat while !done().
class WindowDecoder {
public:
    WindowDecoder(const DecodingOptions& opt, const Tokenizer& tok, const WindowParams& wp);

    void filter(const float* rawLogits, int nVocab, StepDistribution& out) const;
    // Greedy (rng == nullptr): most probable, first on ties; else sample from probs.
    TokenData pick(const StepDistribution& d, std::mt19937* rng) const;
    // Appends the token and applies the window rules; returns done().
    bool accept(const TokenData& t);

    bool done() const { return completed_ || failed_; }
    bool failed() const { return failed_; }
    bool hitMaxTokens() const { return hitMaxTokens_; }
    int step() const { return static_cast<int>(tokens_.size()); }
    int seekDelta() const { return seekDelta_; }
    int resultLen() const { return resultLen_; }
    bool hasTimestamp() const { return hasTs_; }
    const std::vector<TokenData>& tokens() const { return tokens_; }
    std::vector<TokenData>& tokens() { return tokens_; }

private:
    // The filters, in order.
    void suppressBlank(std::vector<float>& l) const;
    void suppressNoTimestampsToken(std::vector<float>& l) const;
    void forceTimestampAtTokenLimit(std::vector<float>& l) const;
    void suppressSpecialTokens(std::vector<float>& l) const;
    void pairTimestamps(std::vector<float>& l) const;
    void limitInitialTimestamp(std::vector<float>& l) const;
    void keepTimestampsIncreasing(std::vector<float>& l) const;
    bool preferTimestampsOverText(StepDistribution& d) const;  // true if text was suppressed

    const DecodingOptions& opt_;
    const Tokenizer& tok_;
    WindowParams wp_;
    std::vector<TokenData> tokens_;
    int seekDelta_ = 3000;
    int resultLen_ = 0;
    bool hasTs_ = false;
    bool failed_ = false;
    bool completed_ = false;
    bool hitMaxTokens_ = false;
};

// Score of a finished sequence (whisper_sequence_score).
struct SequenceScore {
    double sumLogprob = 0, avgLogprob = -INFINITY, entropy = 0, score = -INFINITY;
};
SequenceScore scoreSequence(const std::vector<TokenData>& tokens, int resultLen);

} // namespace ambrel
