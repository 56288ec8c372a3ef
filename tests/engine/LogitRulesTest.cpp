// The logit rules on a vocabulary of 20: text 0-5 (the blank is 1), end of text 6,
// control tokens 7 and 8, no-timestamps 9, timestamps 10-19 one second apart.
#include "src/LogitRules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace ambrel;

constexpr int kVocab = 20;
// Thirty positions per 30 seconds make each timestamp token one second, so a maxInitialTs of 3
// allows timestamps 10 through 13, and the case that sets it expects 14 to 19 suppressed.
constexpr int kPositionsPer30s = 30;

// The ids the rules are built with must match the layout the cases assume, since alwaysAnd
// hard-codes 7, 8 and 9 and the ranges passed to it hard-code 0-6 and 10-20.
RuleTokens smallVocabulary() {
    RuleTokens t;
    t.eot = 6;
    t.blank = 1;
    t.noTimestamps = 9;
    t.timestampBegin = 10;
    t.control = {7, 8};
    return t;
}

// The options the rules read, every switch off unless a case turns it on.
struct Switches {
    bool timestamps = true;
    bool suppressBlank = false;
    float maxInitialTs = 0.f;
    int maxTokens = 0;
    bool singleSegment = false;
};

// Text and end of text 3, the rest 0: text beats the timestamps together.
std::vector<float> textFirst() {
    std::vector<float> l(kVocab, 0.f);
    for (int i = 0; i <= 6; ++i) l[static_cast<size_t>(i)] = 3.f;
    return l;
}
// Text token 0 at `logit`, the rest 0: the ten timestamps together weigh log(10) = 2.30.
std::vector<float> oneTextToken(float logit) {
    std::vector<float> l(kVocab, 0.f);
    l[0] = logit;
    return l;
}

// The control tokens and no-timestamps, always suppressed, and [from, to).
std::set<int> alwaysAnd(int from = 0, int to = 0) {
    std::set<int> s{7, 8, 9};
    for (int i = from; i < to; ++i) s.insert(i);
    return s;
}

// One rule check: the rules run on `logits` after `sampled`, and exactly the tokens in
// `suppressed` must end at minus infinity, no more and no fewer.
struct Case {
    const char* what;
    Switches switches;
    std::vector<int32_t> sampled; // the window's tokens so far
    std::vector<float> logits;
    std::set<int> suppressed;
};

// Worked numbers for the last two cases: with every other logit 0, the ten timestamps hold mass 10
// against e^2.2 ≈ 9.0 for token 0, so tokens 0 to 9 go, while at e^2.4 ≈ 11.0 the text wins. With
// maxTokens 3 and two tokens sampled, the next token is the last, so text 0 to 5 goes while end of
// text 6 stays.
const Case kCases[] = {
    {"control tokens and no-timestamps are never produced", {}, {3}, textFirst(), alwaysAnd()},
    {"blank and end of text are suppressed at the first step",
     {.suppressBlank = true},
     {},
     textFirst(),
     {1, 6, 7, 8, 9}},
    {"blank is allowed after the first step", {.suppressBlank = true}, {3}, textFirst(), alwaysAnd()},
    {"without timestamps no timestamp", {.timestamps = false}, {3}, textFirst(), alwaysAnd(10, 20)},
    {"a lone timestamp is followed by another", {}, {3, 10}, textFirst(), alwaysAnd(0, 6)},
    {"a pair of timestamps is followed by text", {}, {3, 10, 10}, textFirst(), alwaysAnd(10, 20)},
    {"a timestamp first in the window counts as a pair", {}, {10}, textFirst(), alwaysAnd(10, 20)},
    {"timestamps never go back", {}, {13, 3}, textFirst(), alwaysAnd(10, 13)},
    {"the first timestamp is at most max initial seconds", {.maxInitialTs = 3.f}, {}, textFirst(), alwaysAnd(14, 20)},
    {"later timestamps are not limited", {.maxInitialTs = 3.f}, {3}, textFirst(), alwaysAnd()},
    {"the last token within the limit is a timestamp or end of text",
     {.maxTokens = 3},
     {3, 4},
     textFirst(),
     alwaysAnd(0, 6)},
    {"a single segment has no timestamp forced at the limit",
     {.maxTokens = 3, .singleSegment = true},
     {3, 4},
     textFirst(),
     alwaysAnd()},
    {"timestamps more probable together than any text token suppress the text",
     {},
     {3},
     oneTextToken(2.2f),
     alwaysAnd(0, 10)},
    {"a text token more probable than the timestamps together keeps the text",
     {},
     {3},
     oneTextToken(2.4f),
     alwaysAnd()},
};

class LogitRulesTest : public ::testing::TestWithParam<Case> {};

TEST_P(LogitRulesTest, SuppressExactlyWhatTheRulesSay) {
    const Case& c = GetParam();
    DecodingOptions options;
    options.suppressBlank = c.switches.suppressBlank;
    options.maxInitialTs = c.switches.maxInitialTs;
    options.maxTokens = c.switches.maxTokens;
    options.singleSegment = c.switches.singleSegment;
    // Only the logits are set on d; apply must also fill its logprobs and probs, which the loop
    // below reads for all twenty tokens.
    const LogitRules rules(options, smallVocabulary(), c.switches.timestamps, kPositionsPer30s);
    StepDistribution d;
    d.logits = c.logits;
    rules.apply(c.sampled, d);
    for (int i = 0; i < kVocab; ++i) {
        const size_t at = static_cast<size_t>(i);
        // Suppression must reach all three views: logit and log-probability minus infinity,
        // probability exactly 0; minus infinity compares equal to itself, so EXPECT_EQ works.
        if (c.suppressed.count(i)) {
            EXPECT_EQ(d.logits[at], -INFINITY) << "token " << i;
            EXPECT_EQ(d.logprobs[at], -INFINITY) << "token " << i;
            EXPECT_EQ(d.probs[at], 0.f) << "token " << i;
        } else {
            // Kept tokens keep their exact input logit, so the rules may mask but never rescale,
            // and their probability must be positive and agree with exp of the log-probability to
            // 1e-6.
            EXPECT_EQ(d.logits[at], c.logits[at]) << "token " << i;
            EXPECT_GT(d.probs[at], 0.f) << "token " << i;
            EXPECT_NEAR(std::exp(d.logprobs[at]), d.probs[at], 1e-6) << "token " << i;
        }
    }
}

// Parameterized test names may hold only letters, digits and underscores, so every other character
// becomes '_'; the descriptions must stay distinct to give distinct names.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string s = info.param.what;
    for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Rules, LogitRulesTest, ::testing::ValuesIn(kCases), caseName);

} // namespace
