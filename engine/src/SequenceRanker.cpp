/*
 * Picks one sequence from a window's parallel decoders. Each decoder that did not fail has its
 * tokens cut to its result length and gets two measures: an average log-probability and an entropy
 * over its recent token ids. A decoder whose result is longer than 32 tokens and whose entropy is
 * below the threshold is marked failed. Of the decoders not failed, the one with the highest score
 * is returned. When every decoder failed, decoder 0's entry is returned, with failed still set.
 */
#include "src/SequenceRanker.h"

#include <algorithm>
#include <map>

namespace ambrel {

namespace {

// A finished sequence's score (whisper_sequence_score): the average log-probability of
// its first resultLen tokens (length penalty -1), and the entropy of the last 32 tokens'
// ids, low for a repetitive sequence.
struct SequenceScore {
    double avgLogprob = -INFINITY, score = -INFINITY, entropy = 0;
};

// Zero or negative resultLen leaves both scores at -inf and entropy at 0. The divisor is resultLen
// rather than n, so ten tokens with log-probabilities summing to -5 give -0.5.
SequenceScore scoreSequence(const std::vector<TokenData>& tokens, int resultLen) {
    SequenceScore s;
    if (resultLen <= 0) return s;
    const int n = std::min(resultLen, static_cast<int>(tokens.size()));
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += tokens[static_cast<size_t>(i)].plog;
    s.avgLogprob = sum / resultLen;
    s.score = sum / resultLen; // length_penalty -1: divide by the length
    std::map<int32_t, int> counts;
    int cnt = 0;
    // Covers at most the last 32 of the n tokens. For example, 32 copies of one id give p = 1 and
    // entropy 0, while 32 distinct ids give log 32, about 3.47.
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

} // namespace

RankedSequence rankSequences(const std::vector<WindowDecoder>& decoders, float entropyThreshold) {
    std::vector<RankedSequence> ranked;
    std::vector<double> scores;
    for (size_t j = 0; j < decoders.size(); ++j) {
        const WindowDecoder& d = decoders[j];
        RankedSequence r{j, d.tokens(), d.failed()};
        double score = -INFINITY;
        if (!r.failed) {
            // Keeps only the first resultLen tokens, so the scoring below and the caller see the
            // result without anything decoded after it.
            r.tokens.resize(static_cast<size_t>(std::min(d.resultLen(), static_cast<int>(r.tokens.size()))));
            const SequenceScore s = scoreSequence(r.tokens, d.resultLen());
            r.avgLogprob = s.avgLogprob;
            score = s.score;
            // Once failed is set here, the selection loop below skips this decoder whatever its
            // score.
            r.failed = d.resultLen() > 32 && s.entropy < entropyThreshold; // repetitive
        }
        ranked.push_back(std::move(r));
        scores.push_back(score);
    }
    size_t best = 0;
    double bestScore = -INFINITY;
    for (size_t j = 0; j < ranked.size(); ++j)
        if (!ranked[j].failed && bestScore < scores[j]) {
            bestScore = scores[j];
            best = j;
        }
    return std::move(ranked[best]);
}

} // namespace ambrel
