/*
 * Drives the recorder service against a private sound server started per test and checks what
 * lands on disk. Each parameterised case starts the rig at one sample rate and channel count,
 * starts recording, waits for the first level signal, then plays a speech file into the virtual
 * microphone. After stopping, it checks the file's format, its length against the time the stream
 * ran, and its loudness envelope against the played file. The envelope comparison turns both files
 * into mono at the rig's rate, takes 10 ms RMS windows and slides the played envelope along the
 * recorded one for the best correlation. Two more cases cover a missing server and a server killed
 * mid-recording.
 */
#include "support/PulseAudioRig.h"

#include "Services/AudioRecorderService.h"
#include "Services/RecordingError.h"

#include "audio/AudioFile.h"
#include "audio/linux/PortAudioCaptureEngine.h"
#include "audio/SampleRateConverter.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <numeric>

namespace {

// SPEECH_WAV is fixed at build time; the file is both played into the rig and read back as the
// reference.
const QString speech = QStringLiteral(SPEECH_WAV);

// Channel-averaged samples of a whole file, resampled to `rate` when it differs.
std::vector<float> monoSamples(const QString& path, double rate)
{
    // Reads the whole file in one call into a buffer sized to its full length, so the length must
    // fit in 32 bits.
    auto file = AudioFile::openForReading(path);
    auto whole = PcmBuffer::create(file->processingFormat(), uint32_t(file->length()));
    file->read(*whole);
    const uint32_t channels = whole->format().channelCount;
    std::vector<float> mono(whole->frameLength(), 0.0f);
    // Each channel is divided by the channel count before summing, so a stereo frame of 0.6 and
    // 0.2 gives 0.4.
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t i = 0; i < whole->frameLength(); ++i)
            mono[i] += whole->floatChannelData()[c][i] / float(channels);
    // Compared exactly; when the file already has the rig's rate the mono vector is returned and
    // no converter is built.
    if (whole->format().sampleRate == rate)
        return mono;

    const AudioFormat target{rate, 1, SampleFormat::float32};
    // The converter is handed the original multi-channel buffer and produces mono at `rate`
    // itself.
    auto converter = SampleRateConverter::create(file->processingFormat(), target);
    // Capacity is the frame count scaled by the rate ratio plus 4096 frames of slack, so the whole
    // conversion fits in one call; 1 s at 48 kHz taken to 44.1 kHz gives 44100 + 4096 frames.
    auto output = PcmBuffer::create(target, uint32_t(rate / whole->format().sampleRate * whole->frameLength()) + 4096);
    bool given = false;
    // The first callback supplies the whole buffer as data; every later call reports end of
    // stream, so convert drains everything in a single pass.
    converter->convert(*output, [&](SampleRateConverter::InputStatus& status) -> const PcmBuffer* {
        status = given ? SampleRateConverter::InputStatus::endOfStream : SampleRateConverter::InputStatus::haveData;
        given = true;
        return whole.get();
    });
    // Only the first frameLength frames of channel 0 are copied out.
    return std::vector<float>(output->floatChannelData()[0], output->floatChannelData()[0] + output->frameLength());
}

// Root mean square over consecutive 10 ms windows.
std::vector<double> envelope(const std::vector<float>& samples, double rate)
{
    // 480 samples per window at 48 kHz, 441 at 44.1 kHz.
    const size_t window = size_t(rate / 100);
    std::vector<double> rms;
    // Trailing samples that do not fill a whole window are dropped.
    for (size_t start = 0; start + window <= samples.size(); start += window) {
        double sum = 0;
        for (size_t i = start; i < start + window; ++i)
            sum += double(samples[i]) * samples[i];
        rms.push_back(std::sqrt(sum / window));
    }
    return rms;
}

// Pearson correlation of `a` with the first a.size() values at `b`; the caller must make sure `b`
// holds that many. A constant series makes aa or bb zero and the result NaN, which std::max in the
// caller leaves behind the running best.
double correlation(const std::vector<double>& a, const double* b)
{
    const size_t n = a.size();
    const double meanA = std::accumulate(a.begin(), a.end(), 0.0) / n;
    const double meanB = std::accumulate(b, b + n, 0.0) / n;
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += (a[i] - meanA) * (b[i] - meanB);
        aa += (a[i] - meanA) * (a[i] - meanA);
        bb += (b[i] - meanB) * (b[i] - meanB);
    }
    return ab / std::sqrt(aa * bb);
}

// The played envelope against the recorded one, at the best lag.
double bestAlignedCorrelation(const std::vector<double>& played, const std::vector<double>& recorded)
{
    // Starts at -1, the lowest possible correlation; if the recording is shorter than the played
    // file no lag is tried and -1 is returned.
    double best = -1;
    // Tries every start offset in the recording at which the whole played envelope still fits.
    for (size_t lag = 0; lag + played.size() <= recorded.size(); ++lag)
        best = std::max(best, correlation(played, recorded.data() + lag));
    return best;
}

// Runs the stopRecording coroutine to completion with QCoro::waitFor, blocking until the task
// finishes, and returns the path it yields.
QString stop(AudioRecorderService& service)
{
    auto task = [&service]() -> QCoro::Task<QString> { co_return co_await service.stopRecording(); };
    return QCoro::waitFor(task());
}

class AudioCaptureRigTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Set in SetUp, before any test body constructs the service, so the service sees these
        // fresh folders; QTemporaryDir removes each at the end of the test.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
    }
    // The folder the service writes its in-progress recordings to under the test's cache folder;
    // the trailing slash lets callers append a file name directly.
    QString recordingFolder() const { return cache.filePath("murlo/recordings/"); }
    QStringList temporaryFiles() const { return QDir(recordingFolder()).entryList(QDir::Files); }

    QTemporaryDir runtime;
    QTemporaryDir cache;
};

struct Shape {
    int sampleRate;
    int channelCount;
};

class RecordingOnTheRig : public AudioCaptureRigTest, public testing::WithParamInterface<Shape> {};

TEST_P(RecordingOnTheRig, RecordsWhatIsSpokenIntoTheMicrophoneInItsOwnFormat)
{
    const Shape shape = GetParam();
    PulseAudioRig rig(shape.sampleRate, shape.channelCount);
    // start returns an empty string on success and an error message otherwise, which the assertion
    // prints.
    ASSERT_EQ(rig.start(), "");

    AudioRecorderService service;
    QSignalSpy levels(&service, &AudioRecorderService::audioLevelChanged);
    float loudest = 0;
    // Records the highest level reported during the run, read after each level signal.
    QObject::connect(&service, &AudioRecorderService::audioLevelChanged,
                     [&] { loudest = std::max(loudest, service.audioLevel()); });

    service.startRecording();
    QElapsedTimer recording;
    recording.start();
    // Playback begins only after the first level signal has arrived, i.e. once capture is running.
    ASSERT_TRUE(levels.wait(5000)) << "no buffer arrived";
    ASSERT_TRUE(rig.play(speech));
    QTest::qWait(300);

    // Read while still being written: whole buffers up to the latest write.
    {
        // The first file in the recording folder is the one still being written; its length must
        // already be a whole number of engine buffers.
        auto partial = AudioFile::openForReading(recordingFolder() + temporaryFiles().value(0));
        EXPECT_GT(partial->length(), 0);
        EXPECT_EQ(partial->length() % PortAudioCaptureEngine::maximumFramesPerCall, 0);
    }

    // Measured before stopping, so it is the time the stream ran.
    const double seconds = recording.elapsed() / 1000.0;
    const QString path = stop(service);
    EXPECT_EQ(service.audioLevel(), 0.0f);
    EXPECT_GT(loudest, 0.2f) << "the level rose while speech played";

    auto file = AudioFile::openForReading(path);
    // The recording keeps the rig's own rate and channel count, stored as float32.
    const AudioFormat expected{double(shape.sampleRate), uint32_t(shape.channelCount), SampleFormat::float32};
    EXPECT_EQ(file->fileFormat(), expected);
    // The stream lost nothing: whole buffers, as long as the time it ran, less the stream's
    // start-up and the unfinished last buffer.
    EXPECT_EQ(file->length() % PortAudioCaptureEngine::maximumFramesPerCall, 0);
    // Lower bound allows 0.5 s of stream start-up and upper bound 0.1 s; a 10 s run at 48 kHz must
    // give between 456000 and 484800 frames.
    const double fileSeconds = double(file->length()) / shape.sampleRate;
    EXPECT_GT(fileSeconds, seconds - 0.5) << "recorded " << fileSeconds << " s of " << seconds << " s";
    EXPECT_LT(fileSeconds, seconds + 0.1);

    const double rate = shape.sampleRate;
    // The played envelope is the shorter one, so it is slid along the recorded envelope.
    const double match =
        bestAlignedCorrelation(envelope(monoSamples(speech, rate), rate), envelope(monoSamples(path, rate), rate));
    EXPECT_GE(match, 0.99);
    // Written into the test report so the measured value is visible even when the check passes.
    RecordProperty("envelope_correlation", std::to_string(match));
}

// Each case is named from its shape, for example 48000Hz_2ch.
INSTANTIATE_TEST_SUITE_P(Shapes, RecordingOnTheRig, testing::Values(Shape{48000, 2}, Shape{44100, 1}),
                         [](const testing::TestParamInfo<Shape>& info) {
                             return std::to_string(info.param.sampleRate) + "Hz_"
                                    + std::to_string(info.param.channelCount) + "ch";
                         });

TEST_F(AudioCaptureRigTest, WithoutASoundServerNothingRecords)
{
    // Leaves the runtime folder with no server to connect to.
    PulseAudioRig::pointAtMissingServer(runtime);
    AudioRecorderService service;
    try {
        service.startRecording();
        FAIL() << "recording started without a sound server";
    } catch (const RecordingError& error) {
        // The service reports the failure as RecordingError with this message.
        EXPECT_EQ(error.message(), "Invalid audio format");
    }
    EXPECT_FALSE(service.isRecording());
    // A failed start leaves no file behind in the recording folder.
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

TEST_F(AudioCaptureRigTest, ServerDeathIsLoggedAndTheRecordingKeepsEverythingCaptured)
{
    PulseAudioRig rig(48000, 1);
    ASSERT_EQ(rig.start(), "");
    AudioRecorderService service;
    QSignalSpy levels(&service, &AudioRecorderService::audioLevelChanged);
    service.startRecording();
    // Five level signals before the kill ensure some audio was captured.
    ASSERT_TRUE(QTest::qWaitFor([&] { return levels.count() >= 5; }, 10000));

    // Each level signal counts as one handled buffer, so the count times maximumFramesPerCall is a
    // floor for the file; 7 signals require at least 7 whole buffers.
    const int handledBeforeDeath = levels.count();
    // Stdout is captured before the kill so the failure log is caught.
    testing::internal::CaptureStdout();
    rig.kill();
    // The watchdog notices within its stall limit (2 s).
    QTest::qWait(3000);
    const QString log = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(log.startsWith("❌ Audio capture failed: ")) << log.toStdString();

    // A dead server leaves the service recording; stopping it still yields the file.
    EXPECT_TRUE(service.isRecording());
    const QString path = stop(service);
    auto file = AudioFile::openForReading(path);
    EXPECT_GE(file->length(), int64_t(handledBeforeDeath) * PortAudioCaptureEngine::maximumFramesPerCall)
        << "everything captured before the server died";
    EXPECT_EQ(file->length() % PortAudioCaptureEngine::maximumFramesPerCall, 0);
}

}  // namespace
