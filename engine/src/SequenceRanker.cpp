#include "src/SequenceRanker.h"

#include <algorithm>
#include <map>

namespace ambrel {

SequenceScore scoreSequence(const std::vector<TokenData>& tokens, int resultLen) {
    SequenceScore s;
    if (resultLen <= 0) return s;
    const int n = std::min(resultLen, static_cast<int>(tokens.size()));
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += tokens[static_cast<size_t>(i)].plog;
    s.sumLogprob = sum;
    s.avgLogprob = sum / resultLen;
    s.score = sum / resultLen;  // length_penalty -1: divide by the length
    std::map<int32_t, int> counts;
    int cnt = 0;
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
