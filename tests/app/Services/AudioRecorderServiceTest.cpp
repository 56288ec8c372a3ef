/*
 * Drives AudioRecorderService through RecorderFixture's test engine: deliver() hands buffers to
 * the service, stop() ends the recording and gives the file's path, and snapshot() writes out the
 * current window. The cases check the order of engine calls, the level meter, the gain and its
 * clamp, the debug log counter, and the 60-second window next to the full file. They also cover
 * how start, write and stream failures leave the service and the disk.
 */
#include "RecorderFixture.h"

#include "Services/RecordingError.h"

#include "audio/AudioError.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const AudioFormat mono48k{48000.0, 1, SampleFormat::float32};
const AudioFormat stereo48k{48000.0, 2, SampleFormat::float32};

using AudioRecorderServiceTest = RecorderFixture;

TEST_F(AudioRecorderServiceTest, RecordsTheInputFormatIntoACafFileAndPublishesState)
{
    engine->format = stereo48k;
    QSignalSpy recording(service.get(), &AudioRecorderService::isRecordingChanged);
    service->startRecording();
    EXPECT_TRUE(service->isRecording());
    EXPECT_EQ(recording.count(), 1);
    // Any old tap is removed before the format is read, and the tap is installed with 4096-frame
    // buffers in the input's own rate and channel count.
    EXPECT_EQ(engine->calls(),
              QStringList({"removeTap", "inputFormat", "installTap 4096 48000 2", "prepare", "start"}));

    // Channel 0 holds a steady 0.05 and channel 1 a negative ramp; the level is 0.05 × 10 = 0.5,
    // so only channel 0 counts.
    deliver({buffer(stereo48k, 4096, [](uint32_t c, uint32_t i) { return c == 0 ? 0.05f : -float(i) / 8192; })});
    EXPECT_NEAR(service->audioLevel(), 0.5f, 1e-6);

    const QString path = stop();
    EXPECT_FALSE(service->isRecording());
    EXPECT_EQ(service->audioLevel(), 0.0f);
    EXPECT_FALSE(engine->hasTap());
    // The engine is stopped first and its tap removed last.
    EXPECT_EQ(engine->calls().mid(engine->calls().size() - 2), QStringList({"stop", "removeTap"}));
    // The file name is murlo_recording_ followed by two dot-separated groups of digits, then .caf.
    EXPECT_TRUE(QRegularExpression("^murlo_recording_\\d+\\.\\d+\\.caf$").match(QFileInfo(path).fileName()).hasMatch())
        << path.toStdString();
    // On disk: the runtime folder is memory with a small quota.
    EXPECT_EQ(QFileInfo(path).dir().path(), recordingFolder());
    struct stat folder {};
    ASSERT_EQ(::lstat(recordingFolder().toUtf8().constData(), &folder), 0);
    // Only the owner may read, write or enter the recording folder.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(QDir(runtime.path()).isEmpty());

    auto file = AudioFile::openForReading(path);
    EXPECT_EQ(file->fileFormat(), stereo48k);
    // The file keeps the input's stereo 48 kHz format and all 4096 frames.
    EXPECT_EQ(file->length(), 4096);
}

TEST_F(AudioRecorderServiceTest, AppliesTheGainToEveryChannelAndClampsOnlyWhenTheGainIsNotOne)
{
    struct Case {
        double gain;
        float input;
        float expected;
    };
    // Gain 1 leaves 1.5 unclamped; with gain 2, 0.6 becomes 1.2 and is clamped to 1.0, and -0.7
    // becomes -1.0; gain 0.5 turns 1.5 into 0.75.
    const Case cases[] = {
        {1.0, 1.5f, 1.5f}, {2.0, 0.25f, 0.5f}, {2.0, 0.6f, 1.0f}, {2.0, -0.7f, -1.0f}, {0.5, 1.5f, 0.75f}};
    engine->format = stereo48k;
    for (const Case& each : cases) {
        SCOPED_TRACE(testing::Message() << "gain " << each.gain << " input " << each.input);
        AppSettings::shared().setInputGain(each.gain);
        service->startRecording();
        deliver({buffer(stereo48k, 4, [&](uint32_t, uint32_t) { return each.input; })});
        const QString path = stop();
        auto file = AudioFile::openForReading(path);
        auto read = PcmBuffer::create(file->processingFormat(), 4);
        file->read(*read);
        // The last frame of each channel is checked, so the gain reaches both channels and every
        // frame.
        for (uint32_t c = 0; c < 2; ++c)
            EXPECT_EQ(read->floatChannelData()[c][3], each.expected);
    }
}

TEST_F(AudioRecorderServiceTest, LevelIsTheMeanOfChannelZeroTimesTenCappedAtOne)
{
    struct Case {
        const char* name;
        uint32_t frames;
        float channel0;
        float channel1;
        float expected;
    };
    // The level is the mean absolute value of channel 0 times ten: 0.05 gives 0.5 and 0.2 gives 2,
    // capped at 1. Alternating signs would average to 0 without the absolute value, and zero
    // frames give 0.
    const Case cases[] = {
        {"0.05 alternating", 4096, 0.05f, 0.0f, 0.5f},
        {"0.2 alternating", 4096, 0.2f, 0.0f, 1.0f},
        {"loud beyond full scale", 4096, 0.9f, 0.0f, 1.0f},
        {"silence", 4096, 0.0f, 0.0f, 0.0f},
        {"no frames", 0, 0.5f, 0.5f, 0.0f},
        {"only channel 1 loud", 4096, 0.0f, 0.9f, 0.0f},
    };
    engine->format = stereo48k;
    service->startRecording();
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // A different level first, so each case has to set its own.
        deliver({buffer(stereo48k, 64, [](uint32_t, uint32_t) { return 0.03f; })});
        deliver({buffer(stereo48k, each.frames, [&](uint32_t c, uint32_t i) {
            return (c == 0 ? each.channel0 : each.channel1) * (i % 2 ? -1.0f : 1.0f);
        })});
        EXPECT_NEAR(service->audioLevel(), each.expected, 1e-6);
    }
}

TEST_F(AudioRecorderServiceTest, DebugLogEveryTwentyBuffersCountsAcrossRecordings)
{
    AppSettings::shared().setDebugMode(true);
    const auto quiet = buffer(mono48k, 4096, [](uint32_t, uint32_t i) { return i % 2 ? -0.05f : 0.05f; });
    testing::internal::CaptureStdout();
    service->startRecording();
    deliver(std::vector(30, quiet));
    stop();
    service->startRecording();
    deliver(std::vector(10, quiet));
    stop();
    const QStringList lines =
        QString::fromStdString(testing::internal::GetCapturedStdout()).split('\n', Qt::SkipEmptyParts);
    // The counter is not reset by stop(): 30 buffers log #20, and the next recording's 10 are #31
    // to #40, logging #40. The logged level is the plain mean 0.05, without the factor of ten.
    EXPECT_EQ(lines, QStringList({"🎚️ buffer #20: frames=4096 level=0.0500 sr=48000.0",
                                  "🎚️ buffer #40: frames=4096 level=0.0500 sr=48000.0"}));
}

TEST_F(AudioRecorderServiceTest, StartWhileRecordingChangesNothingAndStopWhileIdleFails)
{
    EXPECT_EQ(failureOf<QString>([this] { return service->stopRecording(); }), "Not currently recording");

    service->startRecording();
    const QStringList callsAfterFirstStart = engine->calls();
    const QStringList filesAfterFirstStart = temporaryFiles();
    // A second start makes no engine calls and opens no new file.
    service->startRecording();
    EXPECT_EQ(engine->calls(), callsAfterFirstStart);
    EXPECT_EQ(temporaryFiles(), filesAfterFirstStart);
    stop();
    EXPECT_EQ(failureOf<QString>([this] { return service->stopRecording(); }), "Not currently recording");
}

TEST_F(AudioRecorderServiceTest, InputWithoutSampleRateFailsBeforeAnyFileOrTap)
{
    // A zero sample rate throws invalidFormat after the format is read but before a tap is
    // installed or a file is created.
    engine->format = {0.0, 1, SampleFormat::float32};
    try {
        service->startRecording();
        FAIL() << "started without an input";
    } catch (const RecordingError& error) {
        EXPECT_EQ(error.errorCase(), RecordingError::Case::invalidFormat);
        EXPECT_EQ(error.message(), "Invalid audio format");
    }
    EXPECT_FALSE(service->isRecording());
    EXPECT_TRUE(temporaryFiles().isEmpty());
    EXPECT_EQ(engine->calls(), QStringList({"removeTap", "inputFormat"}));
}

TEST_F(AudioRecorderServiceTest, EngineThatCannotStartPassesItsErrorOnAndTheNextStartRecovers)
{
    engine->startFailure = "Device unavailable";
    EXPECT_THROW(
        {
            try {
                service->startRecording();
            } catch (const AudioError& error) {
                EXPECT_STREQ(error.what(), "Device unavailable");
                throw;
            }
        },
        AudioError);
    EXPECT_FALSE(service->isRecording());
    // The failed start leaves its tap installed; the next start's removeTap clears it, which makes
    // two removeTap calls.
    EXPECT_TRUE(engine->hasTap());

    engine->startFailure.reset();
    service->startRecording();
    EXPECT_TRUE(service->isRecording());
    EXPECT_EQ(engine->calls().count("removeTap"), 2);
    stop();
    EXPECT_EQ(temporaryFiles().size(), 1) << "the failed start left no file behind";
}

// 60 s × 48,000 = 2,880,000 frames, and 2,880,000 / 4096 ≈ 703.1, so 703 whole buffers fit; 879 ×
// 4096 = 3,600,384 frames ≈ 75 s.
TEST_F(AudioRecorderServiceTest, WindowKeepsSixtySecondsOfWholeBuffersWhileTheFileKeepsEverything)
{
    // 879 buffers of 4096 frames at 48 kHz are 75 s; the window holds at most 703 of them.
    service->startRecording();
    std::vector<std::shared_ptr<PcmBuffer>> buffers;
    for (int n = 0; n < 879; ++n)
        buffers.push_back(buffer(mono48k, 4096, [n](uint32_t, uint32_t) { return float(n) / 1024; }));
    deliver(buffers);

    const auto window = snapshot();
    ASSERT_TRUE(window);
    const std::vector<float> windowSamples = samplesOf(*window);
    ASSERT_EQ(windowSamples.size(), 703u * 4096);
    // The window starts at buffer 879 − 703 = 176 and ends at buffer 878, while the file starts at
    // buffer 0.
    EXPECT_EQ(windowSamples.front(), float(879 - 703) / 1024);
    EXPECT_EQ(windowSamples.back(), float(878) / 1024);

    const std::vector<float> recorded = samplesOf(stop());
    ASSERT_EQ(recorded.size(), 879u * 4096);
    EXPECT_EQ(recorded.front(), 0.0f);

    // The next recording starts from an empty window.
    service->startRecording();
    // Buffer 0 again, six times: only these six are in the new window, none left over from before.
    deliver(std::vector(6, buffers.front()));
    const auto next = snapshot();
    ASSERT_TRUE(next);
    EXPECT_EQ(samplesOf(*next).size(), 6u * 4096);
}

TEST_F(AudioRecorderServiceTest, FailingFileWriteIsLoggedAndTheBufferStillEntersTheWindow)
{
    // The file-size limit makes the recording file's writes fail for real, past its first buffers.
    service->startRecording();
    const auto loud = buffer(mono48k, 4096, [](uint32_t, uint32_t) { return 0.5f; });
    rlimit original{};
    getrlimit(RLIMIT_FSIZE, &original);
    // SIGXFSZ is ignored so that going past the limit fails the write with "File too large"
    // instead of ending the test process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = original;
    // One mono float buffer holds 4096 × 4 = 16,384 bytes of samples, so 40,000 bytes allows about
    // two buffers before the writes fail.
    limited.rlim_cur = 40000;
    setrlimit(RLIMIT_FSIZE, &limited);
    testing::internal::CaptureStdout();
    deliver(std::vector(8, loud));
    const QString log = QString::fromStdString(testing::internal::GetCapturedStdout());
    // The limit and handler are restored before any assertion, so a failed ASSERT cannot leave
    // them in place.
    setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(log.startsWith("Failed to write audio buffer: ")) << log.toStdString();
    EXPECT_TRUE(log.contains("File too large")) << log.toStdString();
    const auto window = snapshot();
    ASSERT_TRUE(window);
    EXPECT_EQ(samplesOf(*window).size(), 8u * 4096);
    EXPECT_TRUE(service->isRecording());
    const std::vector<float> recorded = samplesOf(stop());
    EXPECT_GE(recorded.size(), 4096u) << "what was written before the failure stays readable";
    EXPECT_LT(recorded.size(), 8u * 4096);
}

TEST_F(AudioRecorderServiceTest, DeadStreamIsLoggedAndStopStillReturnsTheRecording)
{
    service->startRecording();
    deliver({buffer(mono48k, 4096, [](uint32_t, uint32_t) { return 0.5f; })});
    testing::internal::CaptureStdout();
    engine->fail("Audio input stream stopped");
    // After the engine reports the failure the level falls to 0, the log has exactly one line, and
    // stop() still returns the one buffer delivered before.
    EXPECT_TRUE(QTest::qWaitFor([this] { return service->audioLevel() == 0.0f; }, 5000));
    const QString log = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_EQ(log, "❌ Audio capture failed: Audio input stream stopped\n");
    EXPECT_EQ(samplesOf(stop()).size(), 4096u);
}

}  // namespace
