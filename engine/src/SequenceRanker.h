// Ambrel: the ranking of a fallback attempt's sequences (whisper_full, the reference's
// sequence ranker): each decoder's tokens cut to its result and scored, the repetitive
// ones failed, the best score kept.
#pragma once

#include "src/WindowDecoder.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace ambrel {

struct RankedSequence {
    size_t decoder = 0;            // the best score's decoder; the first when none has one
    std::vector<TokenData> tokens; // its tokens, cut to its result unless it failed in decoding
    bool failed = false;
    double avgLogprob = -INFINITY; // -inf unless it was scored
};
// A decoder whose result is longer than 32 tokens fails when its entropy is below
// entropyThreshold.
RankedSequence rankSequences(const std::vector<WindowDecoder>& decoders, float entropyThreshold);

} // namespace ambrel
