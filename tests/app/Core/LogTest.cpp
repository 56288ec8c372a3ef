#include <QProcess>
#include <gtest/gtest.h>

namespace {

// The probe writes one line and leaves with _exit, which skips stdio's flush: the line only
// arrives if standard output was unbuffered, as a crash right after logging would need.
TEST(LogTest, LineIsUtf8WithNewlineAndSurvivesAnAbruptExit)
{
    QProcess probe;
    probe.start(PROBE_PATH, {"log", "✅ Model ready · 日本 👍🏽"});
    ASSERT_TRUE(probe.waitForFinished(10000));
    EXPECT_EQ(probe.readAllStandardOutput(), QByteArray("✅ Model ready · 日本 👍🏽\n"));
}

}  // namespace
