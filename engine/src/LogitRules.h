// Ambrel: the logit rules (the reference's logit filters), composed once
// per window from the options: a rule whose switch is off, or a timestamp rule when the
// window has no timestamps, is left out; each rule kept decides at every step, from the
// tokens sampled so far, what it suppresses.
#pragma once

#include "ambrel/DecodingOptions.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ambrel {

class Tokenizer;

// The token ids the rules act on: text is [0, eot), timestamps [timestampBegin, n_vocab).
struct RuleTokens {
    int32_t eot = 0;
    int32_t blank = 0; // " "
    int32_t noTimestamps = 0;
    int32_t timestampBegin = 0;
    std::vector<int32_t> control; // never produced: start of transcript, languages, tasks, ...

    static RuleTokens of(const Tokenizer& tok);
};

// The filtered distribution of one step.
struct StepDistribution {
    std::vector<float> logits; // after the rules (-inf = suppressed)
    std::vector<float> logprobs;
    std::vector<float> probs;
};

class LogitRules {
public:
    // `timestamps`: the window is decoded with timestamps, nAudioCtx of them to 30 s.
    LogitRules(const DecodingOptions& options, RuleTokens tokens, bool timestamps, int nAudioCtx);

    // Turns d.logits (one step's, divided by the temperature) into the step's distribution,
    // given the tokens sampled so far in the window.
    void apply(std::span<const int32_t> sampled, StepDistribution& d) const;

private:
    using Rule = std::function<void(std::span<float> logits, std::span<const int32_t> sampled)>;

    RuleTokens tokens_;
    std::vector<Rule> rules_;         // on the logits
    bool timestampsOverText_ = false; // the one rule on the probabilities
};

} // namespace ambrel
