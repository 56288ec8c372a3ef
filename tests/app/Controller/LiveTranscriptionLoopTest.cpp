/*
 * Drives the dictation controller through the fixture's fake engine and checks the live loop in
 * each LiveMode. Preview shows a caption and types nothing, off takes no snapshots, and a loop
 * stops with its own recording. A pass still running at the stop is cancelled and its snapshot
 * file removed. The last test checks pauseNanoseconds on its own, with no controller.
 */
#include "support/DictationFixture.h"

#include "Controller/LiveTranscriptionLoop.h"

#include "support/LogCapture.h"

#include <cmath>
#include <limits>

namespace {

class LiveTranscriptionLoopTest : public DictationFixture {
protected:
    // Mode and interval go into the shared settings before the hotkey press, so they are in place
    // when this recording starts; the fixture's speak is called only once recording is confirmed.
    void startRecording(LiveMode mode, double interval)
    {
        AppSettings::shared().setLiveMode(mode);
        AppSettings::shared().setLiveTranscriptionInterval(interval);
        controller.handleHotkeyDown();
        ASSERT_TRUE(waitFor([this] { return controller.isRecording(); }));
        speak(1.0);
    }

    // Releasing the hotkey ends the recording, and the idle wait keeps the next recording or check
    // from overlapping this one.
    void stopRecording()
    {
        controller.handleHotkeyUp();
        ASSERT_TRUE(waitForIdle());
    }
};

TEST_F(LiveTranscriptionLoopTest, PreviewShowsEachNewTranscriptAsTheCaptionAndTypesNothing)
{
    LogCapture log;
    startRecording(LiveMode::preview, 0.0);
    // With no pause the loop passes repeatedly; three passes that all return the same text must
    // still log the caption only once.
    ASSERT_TRUE(waitFor([&] { return transcribedSnapshots().size() >= 3; }));
    EXPECT_EQ(controller.currentTranscript(), "live text");
    stopRecording();
    EXPECT_EQ(log.lines().filter("📝 Live transcript:"),
              QStringList{"📝 Live transcript: live text"});  // once: the rest were equal
    EXPECT_EQ(delivered(), QStringList{"insert final text"});
    EXPECT_TRUE(temporaryFiles().isEmpty()) << temporaryFiles().join(' ').toStdString();
}

TEST_F(LiveTranscriptionLoopTest, OffRunsNoLoopAndAStopDuringThePauseTakesNoSnapshot)
{
    // Off with no pause proves no loop runs at all, while preview with a 3.0 s pause, stopped
    // after 300 ms, proves the pause comes before the first snapshot.
    for (const LiveMode mode : {LiveMode::off, LiveMode::preview}) {
        LogCapture log;
        startRecording(mode, mode == LiveMode::off ? 0.0 : 3.0);
        QTest::qWait(300);  // a loop that did not wait for its pause would have asked by now
        stopRecording();
        EXPECT_TRUE(transcribedSnapshots().isEmpty()) << mode.rawValue().toStdString();
        EXPECT_TRUE(log.lines().contains(mode == LiveMode::off ? "⏱️ Live transcription interval: 0.0s"
                                                               : "⏱️ Live transcription interval: 3.0s"));
    }
}

TEST_F(LiveTranscriptionLoopTest, LoopEndsWithItsRecording)
{
    startRecording(LiveMode::liveTyping, 0.0);
    ASSERT_TRUE(waitFor([&] { return controller.currentTranscript() == "live text"; }));
    stopRecording();

    // Any snapshot taken during this off-mode recording could only come from a loop left over from
    // the live-typing one.
    startRecording(LiveMode::off, 0.0);  // a loop of the first recording would go on here
    const qsizetype passes = transcribedSnapshots().size();
    QTest::qWait(300);
    EXPECT_EQ(transcribedSnapshots().size(), passes);
    stopRecording();
    // «live text» and «final text» share no prefix: all nine characters go.
    QStringList expected{"insert live text"};
    for (int i = 0; i < 9; ++i)
        expected << "backspace";
    // Two final inserts: one for each recording.
    expected << "insert final text"
             << "insert final text";
    EXPECT_EQ(delivered(), expected);
}

TEST_F(LiveTranscriptionLoopTest, PassRunningAtTheStopIsCancelledAndItsSnapshotRemoved)
{
    // Only snapshot transcriptions are held, so the live pass stays in flight at the stop while
    // the final one proceeds.
    engine().hold = [](const QString& path) { return path.contains(QLatin1String("murlo_snapshot_")); };
    startRecording(LiveMode::preview, 0.0);
    ASSERT_TRUE(waitFor([&] { return !transcribedSnapshots().isEmpty(); }));
    stopRecording();  // the final transcription does not wait for the pass
    // Each snapshot that was sent must be the one cancelled.
    EXPECT_EQ(engine().cancellations, transcribedSnapshots());
    EXPECT_EQ(delivered(), QStringList{"insert final text"});
    // The snapshot file can go only after its cancelled pass ends, so this polls instead of
    // checking once.
    EXPECT_TRUE(waitFor([&] { return temporaryFiles().isEmpty(); })) << temporaryFiles().join(' ').toStdString();
}

// Finite positive seconds convert exactly and below a nanosecond read as 0. Negatives read as 1 s,
// infinities and NaN as 3 s, 1.9e10 s (past 2^64 ns) as 10 s, and 1.8e10 s still fits.
TEST(LiveTranscriptionPauseTest, IntervalsNoCountCanHoldReadAsTheNearestUsableOne)
{
    const struct {
        double seconds;
        quint64 nanoseconds;
    } cases[] = {
        {3.0, 3'000'000'000},
        {2.5, 2'500'000'000},
        {0.0, 0},
        {1e-10, 0},
        {-0.5, 1'000'000'000},
        {-std::numeric_limits<double>::infinity(), 3'000'000'000},
        {std::numeric_limits<double>::infinity(), 3'000'000'000},
        {std::nan(""), 3'000'000'000},
        {1.9e10, 10'000'000'000},  // 2^64 ns is about 1.8e10 s
        {1.8e10, 18'000'000'000'000'000'000ull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LiveTranscriptionLoop::pauseNanoseconds(c.seconds), c.nanoseconds) << c.seconds;
}

}  // namespace
