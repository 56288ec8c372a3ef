/*
 * Tests the snapshots of the recording window and the clean-up after a recording through
 * RecorderFixture. A snapshot needs more than half a second of audio and a running recording, and
 * it must hold whole buffers in order even while capture goes on. With debug mode on, clean-up
 * keeps the recording and writes a 16 kHz mono 16-bit WAV copy under the desktop's murlo-debug
 * folder, converting long recordings without throwing.
 */
#include "RecorderFixture.h"

#include <QStandardPaths>
#include <sndfile.h>
#include <sys/resource.h>
#include <thread>

namespace {

const AudioFormat mono48k{48000.0, 1, SampleFormat::float32};

using AudioSnapshotTest = RecorderFixture;

QString debugFolder()
{
    // The folder where the debug copy is expected to appear.
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + "/murlo-debug";
}

TEST_F(AudioSnapshotTest, NeedsMoreThanHalfASecondAndAnActiveRecording)
{
    EXPECT_FALSE(snapshot()) << "never started";
    service->startRecording();
    // 5 x 4096 + 3520 = 24,000 frames: exactly half a second is not enough.
    deliver(std::vector(5, buffer(mono48k, 4096, [](uint32_t, uint32_t) { return 0.1f; })));
    deliver({buffer(mono48k, 3520, [](uint32_t, uint32_t) { return 0.1f; })});
    EXPECT_FALSE(snapshot());
    // One more frame makes 24,001 frames, just over half a second at 48 kHz, and the snapshot
    // holds exactly those frames.
    deliver({buffer(mono48k, 1, [](uint32_t, uint32_t) { return 0.1f; })});
    const auto location = snapshot();
    ASSERT_TRUE(location);
    EXPECT_TRUE(QFileInfo(*location).fileName().startsWith("murlo_snapshot_"));
    EXPECT_EQ(QFileInfo(*location).dir().path(), recordingFolder());
    EXPECT_TRUE(location->endsWith(".caf"));
    EXPECT_EQ(samplesOf(*location).size(), 24001u);
    EXPECT_EQ(AudioFile::openForReading(*location)->fileFormat(), mono48k);

    stop();
    EXPECT_FALSE(snapshot()) << "the window still holds audio, but nothing is recording";
}

TEST_F(AudioSnapshotTest, SnapshotIsTheWindowAsItStoodWhileCaptureGoesOn)
{
    // Each buffer holds its own number, so a snapshot shows which buffers it took, in order.
    service->startRecording();
    constexpr int count = 300;
    std::vector<std::shared_ptr<PcmBuffer>> buffers;
    for (int n = 0; n < count; ++n)
        buffers.push_back(buffer(mono48k, 4096, [n](uint32_t, uint32_t) { return float(n + 1) / 1024; }));
    deliver({buffers.begin(), buffers.begin() + 8});

    // Buffers 8 to 299 arrive on another thread while the main thread takes snapshots.
    std::thread capture([&] {
        for (int n = 8; n < count; ++n)
            engine->deliver(*buffers[n]);
    });
    std::vector<QString> snapshots;
    for (int i = 0; i < 5; ++i)
        snapshots.push_back(*snapshot());
    capture.join();

    for (const QString& location : snapshots) {
        const std::vector<float> samples = samplesOf(location);
        ASSERT_EQ(samples.size() % 4096, 0u);
        // Sample i must come from buffer i / 4096, so every snapshot is a whole-buffer prefix
        // starting at buffer 0 with no gaps or reordering.
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(samples[i], float(i / 4096 + 1) / 1024) << "sample " << i << " of " << location.toStdString();
    }
    const std::vector<float> recorded = samplesOf(stop());
    ASSERT_EQ(recorded.size(), size_t(count) * 4096);
    for (size_t i = 0; i < recorded.size(); i += 4096)
        ASSERT_EQ(recorded[i], float(i / 4096 + 1) / 1024);
}

TEST_F(AudioSnapshotTest, CleanupRemovesTheRecordingUnlessDebugModeKeepsItWithADebugCopy)
{
    // Two seconds at 48 kHz: a 1 kHz tone at half scale.
    const auto tone = buffer(
        mono48k, 4800, [](uint32_t, uint32_t i) { return 0.5f * float(std::sin(2 * M_PI * 1000.0 * i / 48000)); });

    service->startRecording();
    // Twenty 4800-frame buffers make 96,000 frames, two seconds at 48 kHz.
    deliver(std::vector(20, tone));
    const QString plain = stop();
    service->cleanupTemporaryFiles(plain);
    EXPECT_FALSE(QFile::exists(plain));
    // Without debug mode clean-up deletes the file and does not even create the debug folder.
    EXPECT_FALSE(QDir(debugFolder()).exists());

    AppSettings::shared().setDebugMode(true);
    service->startRecording();
    deliver(std::vector(20, tone));
    const QString kept = stop();
    testing::internal::CaptureStdout();
    service->cleanupTemporaryFiles(kept);
    const QString log = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(QFile::exists(kept));

    const QStringList copies = QDir(debugFolder()).entryList(QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(QRegularExpression("^recording_\\d+\\.wav$").match(copies[0]).hasMatch()) << copies[0].toStdString();
    const QString copy = debugFolder() + "/" + copies[0];
    EXPECT_EQ(log, "🐛 DEBUG saved recording: " + copy + "\n");

    SF_INFO info{};
    SNDFILE* file = sf_open(copy.toUtf8().constData(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    // The copy is 16-bit PCM WAV, mono at 16 kHz, so two seconds give about 32,000 frames.
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_NEAR(double(info.frames), 32000.0, 2.0) << "16,000 samples per second of recording";
}

TEST_F(AudioSnapshotTest, DebugCopyOfAnEmptyRecordingLeavesAnEmptyFileAndNoLogLine)
{
    service->startRecording();
    const QString empty = stop();
    testing::internal::CaptureStdout();
    // An empty recording still gives one empty copy but logs nothing.
    AudioRecorderService::saveDebugCopy(empty);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const QStringList copies = QDir(debugFolder()).entryList(QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(AudioFile::openForReading(debugFolder() + "/" + copies[0])->length(), 0);
}

TEST_F(AudioSnapshotTest, DebugCopyOfAnUnreadableRecordingLogsTheFailure)
{
    testing::internal::CaptureStdout();
    AudioRecorderService::saveDebugCopy(runtime.filePath("missing.caf"));
    const QString log = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(log.startsWith("🐛 DEBUG save failed: ")) << log.toStdString();
}

// Private writable memory this process has mapped, in bytes (what RLIMIT_DATA counts).
rlim_t dataSize()
{
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmData:"))
            return rlim_t(line.mid(7).trimmed().split(' ').value(0).toULongLong()) * 1024;
    }
    return 0;
}

// A minute of stereo takes 23 MB as float: converted at once it would not fit in 40 MB more.
TEST_F(AudioSnapshotTest, DebugCopyOfALongRecordingIsConvertedInBlocksAndNeverThrowsOutOfTheCleanUp)
{
    const AudioFormat stereo48k{48000.0, 2, SampleFormat::float32};
    const QString recording = home.filePath("long.caf");
    {
        // Sixty one-second stereo blocks: 2,880,000 frames × 2 channels × 4 bytes = 23,040,000
        // bytes.
        auto file = AudioFile::createForWriting(recording, stereo48k);
        const auto block = buffer(
            stereo48k, 48000, [](uint32_t c, uint32_t i) { return c == 0 ? 0.5f * float(std::sin(i * 0.05)) : 0.0f; });
        for (int second = 0; second < 60; ++second)
            file->write(*block);
    }
    AppSettings::shared().setDebugMode(true);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_DATA, &previous), 0);
    rlimit tight = previous;
    // Allows 40 MiB of data beyond what the process already uses.
    tight.rlim_cur = dataSize() + 40 * 1024 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_DATA, &tight), 0);
    testing::internal::CaptureStdout();
    try {
        // Any exception is caught here so the limit below is always restored.
        service->cleanupTemporaryFiles(recording);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the clean-up threw: " << error.what();
    }
    ::setrlimit(RLIMIT_DATA, &previous);
    const QString log = QString::fromStdString(testing::internal::GetCapturedStdout());

    EXPECT_TRUE(log.startsWith("🐛 DEBUG saved recording: ")) << log.toStdString();
    const QStringList copies = QDir(debugFolder()).entryList(QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    // Sixty seconds at 16 kHz are 960,000 frames, within two.
    EXPECT_NEAR(double(AudioFile::openForReading(debugFolder() + "/" + copies[0])->length()), 60 * 16000.0, 2.0);
}

}  // namespace
