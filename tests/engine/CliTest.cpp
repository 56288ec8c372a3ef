// murlo-transcribe: one JSON object per file on standard output, errors on
// standard error with a non-zero exit status.
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace ambrel::test;

namespace {

// status stays -1 unless the tool exited normally.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Standard output is read through the pipe until end of file. Standard error goes to a temporary
// file named after this process's id, which is read and then deleted.
ToolRun run(const std::string& args) {
    const std::string errFile = "/tmp/murlo-transcribe-test-" + std::to_string(getpid()) + ".err";
    const std::string cmd = std::string(MURLO_TRANSCRIBE) + " " + args + " 2>" + errFile;
    ToolRun r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    // A tool killed by a signal has no exit status and is reported as -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream e(errFile);
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    std::remove(errFile.c_str());
    return r;
}

std::string clip(const std::string& name) { return goldenDir() + "/audio/" + name + ".wav"; }

// Two input files must give exactly two lines, each a JSON object on its own. Each object's text
// must be the concatenation of its segments' texts, every segment must hold between 1 and 12
// tokens, and all timing keys must be present.
TEST(MurloTranscribe, PrintsOneJsonObjectPerFile) {
    const ToolRun r = run("-m " + modelPath("tiny.en-f16") + " -t 2 --no-fallback --max-tokens 12 --json " +
                          clip("sentence_3s") + " " + clip("tone440_1s"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int objects = 0;
    while (std::getline(lines, line)) {
        const auto j = nlohmann::json::parse(line);
        ++objects;
        EXPECT_EQ(j["language"], "en");
        std::string joined;
        ASSERT_FALSE(j["segments"].empty());
        for (const auto& s : j["segments"]) {
            EXPECT_TRUE(s["t0"].is_number_integer());
            EXPECT_LT(s["t0"].get<int>(), s["t1"].get<int>());
            EXPECT_FALSE(s["tokens"].empty());
            EXPECT_LE(s["tokens"].size(), 12u);
            joined += s["text"].get<std::string>();
        }
        EXPECT_EQ(j["text"].get<std::string>(), joined);
        for (const char* k : {"load", "mel", "encode", "decode", "decoder_calls"})
            EXPECT_TRUE(j["timings"].contains(k)) << k;
        EXPECT_GE(j["timings"]["decoder_calls"].get<int>(), 1);
    }
    EXPECT_EQ(objects, 2);
}

TEST(MurloTranscribe, NoTimestampsGiveNoTimestampTokens) {
    const ToolRun r = run("-m " + modelPath("tiny.en-f16") + " --no-timestamps --no-fallback --max-tokens 6 --json " +
                          clip("sentence_3s"));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    for (const auto& s : j["segments"])
        for (const auto& t : s["tokens"]) EXPECT_LT(t.get<int>(), 50363);
}

// Failures while running exit with 1 and command-line errors with 2. Every case must leave
// standard output empty, and the last case, lacking -m, must print usage.
TEST(MurloTranscribe, ErrorsGoToStandardError) {
    const struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"-m " + modelPath("micro.en-f16") + " /nonexistent.wav", 1, "cannot read audio file"},
        {"-m /nonexistent/model.bin " + clip("tone440_1s"), 1, "model"},
        {"-m " + modelPath("micro.en-f16") + " --bogus " + clip("tone440_1s"), 2, "unknown option"},
        {"-m " + modelPath("micro.en-f16") + " --max-tokens lots " + clip("tone440_1s"), 2, "bad token count"},
        {clip("tone440_1s"), 2, "usage"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.args;
    }
}

} // namespace
