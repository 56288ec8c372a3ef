// Ambrel: one decoder's pass over one window, shared by the greedy and
// the sampling decoders: the step's distribution through the logit rules, the token picked
// from it, and the window's own rules once it is accepted (timestamps and where the window
// ends, the token limit, failure).
#pragma once

#include "ambrel/DecodingOptions.h"
#include "src/LogitRules.h"
#include "src/Tokenizer.h"

#include <cstdint>
#include <random>
#include <vector>

namespace ambrel {

struct TokenData {
    int32_t id = 0;
    int32_t tid = 0;  // most probable timestamp at this step (0 if all were suppressed)
    float plog = 0.f; // log-probability of id (before the timestamp-over-text rule)
};

struct WindowParams {
    int seek = 0;
    int seekEnd = 0;
    int nAudioCtx = 1500;
    int nMax = 220; // n_text_ctx/2 - 4
    bool noTimestamps = false;
    float temperature = 0.f;
};

// Call filter() on the model's logits, pick(), then accept(); repeat while !done().
// A window with no room for a token (nMax <= 0) has failed from the start.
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
    const std::vector<TokenData>& tokens() const { return tokens_; }

private:
    const DecodingOptions& opt_;
    const Tokenizer& tok_;
    WindowParams wp_;
    LogitRules rules_;
    std::vector<TokenData> tokens_;
    std::vector<int32_t> ids_; // the tokens' ids, as the logit rules read them
    int seekDelta_ = 3000;
    int resultLen_ = 0;
    bool hasTs_ = false;
    bool failed_ = false;
    bool completed_ = false;
    bool hitMaxTokens_ = false;
};

} // namespace ambrel
