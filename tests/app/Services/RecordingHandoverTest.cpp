/*
 * Tests the handover between the capture engine's deliveries and the files AudioRecorderService
 * writes. Each buffer holds 256 mono frames whose samples all equal the buffer's number. numbersIn
 * reads a file back and turns each 256-frame piece into that number, so a test compares the
 * buffers a file holds with an expected range. The cases cover buffers delivered as the stream
 * stops, delivery from another thread, a stop followed at once by a start, cleanup of an earlier
 * file during a later recording, and capture failures reported from the engine's thread.
 */
#include "RecorderFixture.h"

#include "Core/Log.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

namespace {

const AudioFormat mono48k{48000.0, 1, SampleFormat::float32};
constexpr uint32_t frames = 256;

// Every buffer holds its own number, so a file shows which buffers it took, in order.
class RecordingHandoverTest : public RecorderFixture {
protected:
    static std::shared_ptr<PcmBuffer> numbered(int n)
    {
        // The sample is the number itself, which a float holds exactly for the small integers used
        // here.
        return buffer(mono48k, frames, [n](uint32_t, uint32_t) { return float(n); });
    }

    static std::vector<int> range(int first, int last)
    {
        std::vector<int> numbers;
        for (int n = first; n <= last; ++n)
            numbers.push_back(n);
        return numbers;
    }

    // The number of each buffer in the file; -1 for a piece that is not one whole buffer.
    static std::vector<int> numbersIn(const QString& path)
    {
        const std::vector<float> samples = samplesOf(path);
        std::vector<int> numbers;
        for (size_t start = 0; start < samples.size(); start += frames) {
            // A piece is whole only if it has all 256 frames and every sample equals its first.
            const bool whole = start + frames <= samples.size()
                               && std::all_of(samples.begin() + long(start), samples.begin() + long(start + frames),
                                              [&](float sample) { return sample == samples[start]; });
            // For example, a file of 600 samples gives two numbers and then -1 for its last 88
            // frames.
            numbers.push_back(whole ? int(samples[start]) : -1);
        }
        return numbers;
    }

    static QString finish(QCoro::Task<QString>&& stopping) { return QCoro::waitFor(std::move(stopping)); }
};

TEST_F(RecordingHandoverTest, StopRightAfterDeliveryKeepsEveryBufferIncludingTheStreamsLastCallbacks)
{
    service->startRecording();
    for (int n = 1; n <= 40; ++n)
        ASSERT_TRUE(engine->deliver(*numbered(n)));
    // deliverAtStop queues buffers that arrive as the stream is stopped, and the file must still
    // end with 41 and 42 after buffer 40.
    engine->deliverAtStop(numbered(41));
    engine->deliverAtStop(numbered(42));
    EXPECT_EQ(numbersIn(stop()), range(1, 42));
}

TEST_F(RecordingHandoverTest, BuffersDeliveredFromTheCaptureThreadUpToTheStopAreAllInTheFile)
{
    service->startRecording();
    std::atomic<int> accepted = 0;
    std::thread capture([&] {
        // Delivers until the engine refuses, recording the last number accepted. The main thread
        // stops the recording once at least 200 have gone in.
        for (int n = 1; engine->deliver(*numbered(n)); ++n)
            accepted = n;
    });
    while (accepted < 200)
        std::this_thread::yield();
    const QString path = stop();
    capture.join();
    // Every buffer accepted before the stop appears exactly once and in order, with nothing lost
    // or added.
    EXPECT_EQ(numbersIn(path), range(1, accepted));
}

TEST_F(RecordingHandoverTest, StopFollowedAtOnceByStartGivesTwoSeparateCompleteFiles)
{
    service->startRecording();
    for (int n = 1; n <= 20; ++n)
        ASSERT_TRUE(engine->deliver(*numbered(n)));
    engine->deliverAtStop(numbered(21));
    // The first stop is left pending while the next recording starts. Its task is finished only
    // after the second recording has stopped.
    QCoro::Task<QString> first = service->stopRecording();

    service->startRecording();
    for (int n = 101; n <= 120; ++n)
        ASSERT_TRUE(engine->deliver(*numbered(n)));
    engine->deliverAtStop(numbered(121));
    const QString second = stop();
    const QString firstPath = finish(std::move(first));

    EXPECT_NE(firstPath.toStdString(), second.toStdString());
    EXPECT_EQ(numbersIn(firstPath), range(1, 21));
    EXPECT_EQ(numbersIn(second), range(101, 121));
}

TEST_F(RecordingHandoverTest, CleanupOfAnEarlierDictationRemovesOnlyItsFileAndKeepsTheNewWindow)
{
    // 100 buffers of 256 frames are more than the half second a snapshot needs.
    service->startRecording();
    deliver(std::vector(100, numbered(1)));
    const QString earlier = stop();

    service->startRecording();
    deliver(std::vector(100, numbered(2)));
    // Removing the earlier file must leave the running recording untouched: both its snapshot and
    // its final file still hold all 100 buffers of 2.
    service->cleanupTemporaryFiles(earlier);
    EXPECT_FALSE(QFile::exists(earlier));
    const auto window = snapshot();
    ASSERT_TRUE(window);
    EXPECT_EQ(numbersIn(*window), std::vector(100, 2));
    EXPECT_EQ(numbersIn(stop()), std::vector(100, 2));
}

TEST_F(RecordingHandoverTest, DeadStreamIsSignalledOnMainThreadOnceAndOnlyForTheRunningRecording)
{
    QSignalSpy failures(service.get(), &AudioRecorderService::captureFailed);
    QObject::connect(service.get(), &AudioRecorderService::captureFailed, [](const QString& message) {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        logLine("signalled " + message);
    });
    // Fails from a separate thread, then delivers posted events so that any queued signal reaches
    // the main thread before the checks.
    const auto failFromEngineThread = [this](const std::string& message) {
        std::thread([this, message] { engine->fail(message); }).join();
        QCoreApplication::sendPostedEvents();
    };

    service->startRecording();
    ASSERT_TRUE(engine->deliver(*numbered(1)));
    testing::internal::CaptureStdout();
    failFromEngineThread("Audio input stream stopped");
    failFromEngineThread("Audio input stopped delivering sound");
    // Both failures are logged, but only the first is signalled. The second, during the same
    // recording, is logged without a signal.
    EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStdout()),
              "❌ Audio capture failed: Audio input stream stopped\n"
              "signalled Audio input stream stopped\n"
              "❌ Audio capture failed: Audio input stopped delivering sound\n");
    // A failure report does not stop the recording itself.
    EXPECT_TRUE(service->isRecording());

    // A report about the first recording that arrives once the next one runs ends nothing.
    engine->fail("late");
    QCoro::Task<QString> first = service->stopRecording();
    service->startRecording();
    QCoreApplication::sendPostedEvents();
    // The late failure ends neither recording, and the first file still holds buffer 1.
    EXPECT_EQ(numbersIn(finish(std::move(first))), std::vector({1}));
    stop();
    // A failure while idle is not signalled, so the count stays at one.
    failFromEngineThread("while idle");
    EXPECT_EQ(failures.count(), 1);
}

}  // namespace
