/*
 * Drives the dictation controller with the shared fixture's fakes: scripted capture, a scripted
 * speech engine, a recording insertion path and a counting alert sound. Each test presses or
 * toggles, feeds seconds of fake speech with speak, and waits for the controller to go idle. It
 * then checks what was delivered, what was logged and what was left on disk. One controller serves
 * every case, so table-driven tests reset the shared fakes and settings at the start of each case.
 */
#include "support/DictationFixture.h"

#include "support/LogCapture.h"

#include <QSignalSpy>

namespace {

class DictationControllerTest : public DictationFixture {
protected:
    void press() { controller.handleHotkeyDown(); }
    void release() { controller.handleHotkeyUp(); }
    bool waitForRecording()
    {
        return waitFor([this] { return controller.isRecording(); });
    }

    // Half a second of speech with the hotkey held, to its end.
    void dictate()
    {
        press();
        ASSERT_TRUE(waitForRecording());
        speak(0.5);
        release();
        ASSERT_TRUE(waitForIdle());
    }

    // Answers with the length of the recording, so a test sees that every buffer got in.
    void answerWithFrameCount()
    {
        // One second of speech gives 48000 frames, as the tests below expect, so the reply shows
        // whether any buffer was lost.
        engine().answer = [](const QString& path) { return QStringLiteral("%1 frames").arg(framesIn(path)); };
    }
};

TEST_F(DictationControllerTest, EachTriggerGivesOneDictationInsertedOnce)
{
    struct Case {
        const char* name;
        bool pushToTalk;
        std::function<void(DictationController&)> start;
        std::function<void(DictationController&)> stop;
    };
    // The three ways to start and stop; in toggle mode the second hotkey-down stops the recording
    // instead of starting one.
    const Case cases[] = {
        {"push-to-talk: hold and release", true, [](auto& c) { c.handleHotkeyDown(); },
         [](auto& c) { c.handleHotkeyUp(); }},
        {"toggle: press twice", false, [](auto& c) { c.handleHotkeyDown(); }, [](auto& c) { c.handleHotkeyDown(); }},
        {"tray or menu, twice", true, [](auto& c) { c.toggleRecording(); }, [](auto& c) { c.toggleRecording(); }},
    };
    for (const Case& c : cases) {
        // Resets the state the cases share, so each case counts only its own calls, sounds and
        // dismissals.
        calls.calls.clear();
        alertSound.plays = 0;
        AppSettings::shared().setUsePushToTalk(c.pushToTalk);
        QSignalSpy dismissed(&controller, &DictationController::recordingIndicatorDismissed);
        LogCapture log;
        c.start(controller);
        ASSERT_TRUE(waitForRecording()) << c.name;
        speak(0.5);
        c.stop(controller);
        ASSERT_TRUE(waitForIdle()) << c.name;
        const QStringList lines = log.lines();

        EXPECT_EQ(delivered(), QStringList{"insert final text"}) << c.name;
        EXPECT_EQ(controller.lastTranscription(), QStringLiteral("final text")) << c.name;
        // Once the final insert is done, no live text counts as typed.
        EXPECT_EQ(controller.insertedCharCount(), 0) << c.name;
        EXPECT_EQ(alertSound.plays, 1) << c.name;
        EXPECT_EQ(dismissed.count(), 1) << c.name;
        // No temporary file outlives a successful dictation.
        EXPECT_TRUE(temporaryFiles().isEmpty()) << c.name << " " << temporaryFiles().join(' ').toStdString();
        const QStringList expected{"🎙️ Recording started...", "⏱️ Live transcription interval: 3.0s",
                                   "⏹️ Stopping recording...", "✅ Final transcription: \"final text\"",
                                   "📝 Inserting final: \"final text\""};
        // Only the expected lines are kept, so other log lines may come between them; these must
        // still appear once each and in this order.
        QStringList seen;
        for (const QString& line : lines) {
            if (expected.contains(line))
                seen << line;
        }
        EXPECT_EQ(seen, expected) << c.name;
    }
}

TEST_F(DictationControllerTest, BlockedStartWarnsSoundsAndAsksForSetupEveryTime)
{
    // A fresh provider that is not ready, so this second controller sees no model while it shares
    // the other fakes.
    TranscriptionService notReady(std::make_unique<ScriptedSpeechEngineProvider>());
    DictationController waiting({recorder, notReady, insertion, permissions, alertSound});
    struct Case {
        const char* name;
        DictationController& controller;
        CaptureAuthorizationStatus microphone;
        QString warning;
    };
    const Case cases[] = {
        {"microphone missing", controller, CaptureAuthorizationStatus::denied,
         "⚠️ Missing required permissions — opening setup."},
        {"model still downloading", waiting, CaptureAuthorizationStatus::authorized,
         "⚠️ Ambrel not ready yet. Showing setup with download progress."},
    };
    for (const Case& c : cases) {
        authorization.current = c.microphone;
        alertSound.plays = 0;
        QSignalSpy setup(&c.controller, &DictationController::setupWindowRequested);
        LogCapture log;
        // Two presses, because the warning, the sound and the setup request must come again on
        // every press, not only the first.
        for (int press = 0; press < 2; ++press) {
            c.controller.handleHotkeyDown();
            // Waits for this press's own request: press 0 needs a count of one, press 1 a count of
            // two.
            ASSERT_TRUE(waitFor([&] { return setup.count() == press + 1; })) << c.name;
            c.controller.handleHotkeyUp();
        }
        EXPECT_EQ(log.lines(), (QStringList{c.warning, c.warning})) << c.name;
        EXPECT_EQ(alertSound.plays, 2) << c.name;
        EXPECT_FALSE(c.controller.isRecording()) << c.name;
        // Nothing was ever started on the capture engine.
        EXPECT_FALSE(capture->calls().contains("start")) << c.name;
    }
}

TEST_F(DictationControllerTest, WithoutTheAccessibilityBusTheDictationStillRunsAndPastes)
{
    trust.trusted = false;
    dictate();
    EXPECT_EQ(controller.lastTranscription(), QStringLiteral("final text"));
    // The accessibility route's call never happened, so the text reached its target some other
    // way.
    EXPECT_TRUE(calls.calls.filter("setSelectedText").isEmpty());  // not through accessibility
}

TEST_F(DictationControllerTest, MicrophoneThatFailsToStartLeavesNothingRunningAndALaterPressRetries)
{
    AppSettings::shared().setLiveMode(LiveMode::liveTyping);
    // With an interval of 0, a live loop would ask for a snapshot at once; the checks after the
    // qWait rely on that.
    AppSettings::shared().setLiveTranscriptionInterval(0.0);
    capture->startFailure = "No audio input device";
    QSignalSpy dismissed(&controller, &DictationController::recordingIndicatorDismissed);
    LogCapture log;
    press();
    // The indicator's dismissal signals that the failed start has been wound down.
    ASSERT_TRUE(waitFor([&] { return dismissed.count() == 1; }));
    release();
    QTest::qWait(50);  // a live loop, had one started, would have asked for a snapshot by now
    EXPECT_EQ(log.lines(), QStringList{"❌ Failed to start recording: No audio input device"});
    EXPECT_FALSE(controller.isRecording());
    // No transcription of any kind, live or final, was requested.
    EXPECT_TRUE(engine().calls.isEmpty());
    EXPECT_EQ(alertSound.plays, 0);

    capture->startFailure.reset();
    dictate();
    EXPECT_EQ(controller.lastTranscription(), QStringLiteral("final text"));
}

TEST_F(DictationControllerTest, FinalTextFollowsWhatTheRecordingsLiveLoopDid)
{
    struct Case {
        const char* name;
        LiveMode modeAtStart;
        std::optional<LiveMode> modeAtStop;
        double interval;
        QStringList delivered;
        QString finalStep;
    };
    // Worked case for live typing: the snapshot typed "hello wor", and the final "hello world"
    // shares all 9 of its characters, so nothing is deleted and only "ld" is typed. The mode at
    // start decides: switching to off keeps the reconcile, and switching to live typing after a
    // preview start inserts the whole final text.
    const Case cases[] = {
        {"off", LiveMode::off, {}, 0.0, {"insert hello world"}, "📝 Inserting final: \"hello world\""},
        {"preview", LiveMode::preview, {}, 0.0, {"insert hello world"}, "📝 Inserting final: \"hello world\""},
        {"live typing types only the new tail",
         LiveMode::liveTyping,
         {},
         0.0,
         {"insert hello wor", "insert ld"},
         "📝 Reconciling live text to final: \"hello world\""},
        {"live typing stopped before its first pass",
         LiveMode::liveTyping,
         {},
         60.0,
         {"insert hello world"},
         "📝 Reconciling live text to final: \"hello world\""},
        {"live typing, then off chosen while recording",
         LiveMode::liveTyping,
         LiveMode::off,
         0.0,
         {"insert hello wor", "insert ld"},
         "📝 Reconciling live text to final: \"hello world\""},
        {"preview, then live typing chosen while recording",
         LiveMode::preview,
         LiveMode::liveTyping,
         0.0,
         {"insert hello world"},
         "📝 Inserting final: \"hello world\""},
    };
    engine().answer = [](const QString& path) {
        // Snapshot recordings get a shorter answer than the final one, so live and final passes
        // can be told apart.
        return path.contains(QLatin1String("murlo_snapshot_")) ? QStringLiteral("hello wor")
                                                               : QStringLiteral("hello world");
    };
    for (const Case& c : cases) {
        calls.calls.clear();
        AppSettings::shared().setLiveMode(c.modeAtStart);
        AppSettings::shared().setLiveTranscriptionInterval(c.interval);
        LogCapture log;
        press();
        ASSERT_TRUE(waitForRecording()) << c.name;
        speak(1.0);
        // Waits for the first live pass only where one runs at once; with mode off or an interval
        // of 60 seconds, none comes before the release.
        if (c.modeAtStart != LiveMode::off && c.interval == 0.0) {
            ASSERT_TRUE(waitFor([&] { return controller.currentTranscript() == "hello wor"; })) << c.name;
        }
        if (c.modeAtStop)
            AppSettings::shared().setLiveMode(*c.modeAtStop);
        release();
        ASSERT_TRUE(waitForIdle()) << c.name;
        EXPECT_EQ(delivered(), c.delivered) << c.name;
        EXPECT_TRUE(log.lines().contains(c.finalStep)) << c.name;
    }
}

TEST_F(DictationControllerTest, FailedTranscriptionLeavesTypedTextAndTheRecordingAndPlaysNoSound)
{
    AppSettings::shared().setLiveMode(LiveMode::liveTyping);
    AppSettings::shared().setLiveTranscriptionInterval(0.0);
    press();
    ASSERT_TRUE(waitForRecording());
    speak(1.0);
    ASSERT_TRUE(waitFor([&] { return controller.currentTranscript() == "live text"; }));
    // Set after the live pass, so only the final pass fails.
    engine().error = "Model file is damaged";
    LogCapture log;
    release();
    ASSERT_TRUE(waitForIdle());

    EXPECT_TRUE(log.lines().contains("❌ Transcription failed: Model file is damaged"));
    // The live text already typed stays in place and is not deleted.
    EXPECT_EQ(delivered(), QStringList{"insert live text"});
    EXPECT_EQ(alertSound.plays, 0);
    EXPECT_EQ(controller.lastTranscription(), std::nullopt);
    EXPECT_EQ(controller.insertedCharCount(), 0);
    // The recording file is kept after a failure, unlike after a success.
    EXPECT_EQ(temporaryFiles().filter("murlo_recording_").size(), 1);
}

TEST_F(DictationControllerTest, SoundFollowsTheSettingAfterASuccessfulDictation)
{
    for (bool enabled : {true, false}) {
        AppSettings::shared().setPlaySoundOnComplete(enabled);
        alertSound.plays = 0;
        dictate();
        EXPECT_EQ(alertSound.plays, enabled ? 1 : 0);
    }
}

TEST_F(DictationControllerTest, RecordingStartedWhileTheLastDictationFinishesIsKeptWholeAndInserted)
{
    answerWithFrameCount();
    bool holdFirst = true;
    QString first;
    // Holds only the first path the engine is given, for as long as holdFirst is set; later paths
    // pass straight through.
    engine().hold = [&](const QString& path) {
        if (first.isEmpty())
            first = path;
        return holdFirst && path == first;
    };
    QSignalSpy dismissed(&controller, &DictationController::recordingIndicatorDismissed);

    press();
    ASSERT_TRUE(waitForRecording());
    speak(1.0);
    release();
    // The engine has the first recording, so that dictation is now mid-transcription.
    ASSERT_TRUE(waitFor([&] { return !first.isEmpty(); }));

    press();  // the first one is still being transcribed
    ASSERT_TRUE(waitForRecording());
    EXPECT_TRUE(controller.isTranscribing());
    speak(1.0);
    holdFirst = false;
    // The first dictation completes while the second is still recording.
    ASSERT_TRUE(waitFor([&] { return controller.lastTranscription().has_value(); }));
    EXPECT_TRUE(controller.isRecording());
    // Finishing the first dictation must not dismiss the indicator, which still belongs to the
    // second recording.
    EXPECT_EQ(dismissed.count(), 0);  // the indicator belongs to the recording still running
    speak(1.0);
    release();
    ASSERT_TRUE(waitForIdle());

    // 48000 frames for the first one-second recording, and 96000 for the second, whose two seconds
    // span the first dictation's completion and are all kept.
    EXPECT_EQ(delivered(), (QStringList{"insert 48000 frames", "insert 96000 frames"}));
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_TRUE(temporaryFiles().isEmpty()) << temporaryFiles().join(' ').toStdString();
}

TEST_F(DictationControllerTest, QuickPushToTalkTapRecordsNothing)
{
    press();
    // Released before the start check has run, so this press never becomes a recording.
    release();  // before the start check has run
    QTest::qWait(50);
    EXPECT_FALSE(controller.isRecording());
    // The capture engine was never started.
    EXPECT_FALSE(capture->calls().contains("start"));

    press();
    ASSERT_TRUE(waitForRecording());
    release();
    ASSERT_TRUE(waitForIdle());
}

TEST_F(DictationControllerTest, DeadMicrophoneEndsTheRecordingWithWhatWasCaptured)
{
    answerWithFrameCount();
    press();
    ASSERT_TRUE(waitForRecording());
    speak(1.0);
    // The capture engine reports a failure in the middle of the recording.
    capture->fail("Audio input stopped delivering sound");
    ASSERT_TRUE(waitForIdle());  // without a release
    // The second captured before the failure is still transcribed and inserted.
    EXPECT_EQ(delivered(), QStringList{"insert 48000 frames"});

    release();
    // The release ends the held press; the next press must start a recording again.
    press();  // and the next one records again
    ASSERT_TRUE(waitForRecording());
}

TEST_F(DictationControllerTest, LiveDiffDeletesPastTheCommonPrefixThenTypesTheTail)
{
    LogCapture log;
    // Old "Hello world" (11 chars) and new "Hello word" share the 9-character prefix "Hello wor".
    // 11 − 9 = 2 backspaces remove "ld", then the tail "d" is typed, leaving 9 + 1 = 10 characters
    // counted as typed.
    controller.applyLiveDiff("Hello world", "Hello word");
    EXPECT_EQ(log.lines().filter("Live diff"), (QStringList{"🔙 Live diff: deleting 2 chars past common prefix (9)",
                                                            "✍️ Live diff: typing tail \"d\""}));
    EXPECT_EQ(delivered(), (QStringList{"backspace", "backspace", "insert d"}));
    EXPECT_EQ(controller.insertedCharCount(), 10);
}

}  // namespace
