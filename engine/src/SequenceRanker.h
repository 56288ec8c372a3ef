// Ambrel: scoring a decoder's finished sequence (whisper_sequence_score), to rank the
// sampled sequences of a fallback attempt.
#pragma once

#include "src/WindowDecoder.h"

#include <cmath>
#include <vector>

namespace ambrel {

struct SequenceScore {
    double sumLogprob = 0, avgLogprob = -INFINITY, entropy = 0, score = -INFINITY;
};
// The first resultLen tokens' score: average log-probability (length penalty -1), and
// the entropy of the last 32 tokens' ids, low for a repetitive sequence.
SequenceScore scoreSequence(const std::vector<TokenData>& tokens, int resultLen);

} // namespace ambrel
