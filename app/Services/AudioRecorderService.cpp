/*
 * Captures audio from a capture engine into a temporary file while keeping a rolling window of the
 * last 60 s for snapshots. Capture-thread callbacks copy each buffer and post it to m_bufferQueue,
 * which applies gain, measures the level, writes the file and trims the window; level updates and
 * failures hop to the main thread and are dropped unless they belong to m_recording. Stopping runs
 * the blocking engine stop on m_engineQueue, then closes the file on the buffer queue so it holds
 * every buffer. startRecording and the destructor first wait for the engine queue, so a stop under
 * way finishes before the engine is reused or torn down.
 */
#include "AudioRecorderService.h"

#include "Core/Log.h"
#include "Models/AppSettings.h"
#include "Services/RecordingError.h"
#include "Services/TimeStamp.h"

#include "audio/AudioError.h"
#include "audio/linux/PortAudioCaptureEngine.h"
#include "audio/TemporaryDirectory.h"

#include <QFile>
#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>

namespace {

// Frames asked for per tap callback.
constexpr uint32_t tapBufferSize = 4096;
// Length of the rolling window: at 48000 Hz it holds about 2,880,000 frames.
constexpr double windowSeconds = 60.0;

std::optional<QString> temporaryFileLocation(const QString& prefix)
{
    const std::optional<QString> folder = userRecordingDirectory();
    if (!folder)
        return std::nullopt;
    // Prefix plus the current time stamp; nullopt when there is no private recording folder.
    return QStringLiteral("%1/%2%3.caf").arg(*folder, prefix, decimalText(currentTimeStamp()));
}

}  // namespace

struct AudioRecorderService::Recording {
    QString location;
    AudioFormat format;
    std::unique_ptr<AudioFile> file;  // the buffer queue's once the tap is installed
    bool failureReported = false;     // main thread
};

AudioRecorderService::AudioRecorderService(QObject* parent)
    : AudioRecorderService(std::make_unique<PortAudioCaptureEngine>(), parent)
{
}

AudioRecorderService::AudioRecorderService(std::unique_ptr<CaptureEngine> engine, QObject* parent)
    : QObject(parent)
    , m_audioEngine(std::move(engine))
{
}

AudioRecorderService::~AudioRecorderService()
{
    // A stop under way ends first; no capture callback may outlive the service; then the queue
    // finishes what it holds while every field it uses still exists.
    waitForEngineQueue();
    m_audioEngine->stop();
    m_audioEngine->removeTap();
    m_audioEngine->setFailureHandler(nullptr);
    // The queue runs in order and the tap is gone, so once this marker runs no buffer task is left
    // that could touch the service.
    std::promise<void> drained;
    m_bufferQueue.post([&drained] { drained.set_value(); });
    drained.get_future().wait();
}

void AudioRecorderService::startRecording()
{
    if (isRecording())
        return;

    // The engine belongs to a stop under way until it ends; the buffers it let through go to the
    // window before this clears it.
    waitForEngineQueue();
    // The window fields are touched only on the buffer queue, so clearing is posted there too,
    // behind any buffers already queued.
    m_bufferQueue.post([this] {
        m_audioBuffers.clear();
        m_runningSampleTotal = 0;
    });

    m_audioEngine->removeTap();
    const AudioFormat format = m_audioEngine->inputFormat();
    // A format without channels cannot be recorded either.
    if (!(format.sampleRate > 0) || format.channelCount == 0)
        throw RecordingError(RecordingError::Case::invalidFormat);

    const std::optional<QString> location = temporaryFileLocation(QStringLiteral("murlo_recording_"));
    if (!location)
        throw RecordingError(RecordingError::Case::fileCreationFailed);
    // If creating the file throws, the call ends before any handler or tap is installed.
    auto recording =
        std::make_shared<Recording>(Recording{*location, format, AudioFile::createForWriting(*location, format)});

    // Called on the engine's thread; the recording travels with the message so a stale failure can
    // be told from a current one.
    m_audioEngine->setFailureHandler([this, recording](const std::string& message) {
        const QString text = QString::fromStdString(message);
        QMetaObject::invokeMethod(
            this, [this, recording, text] { reportCaptureFailure(recording, text); }, Qt::QueuedConnection);
    });
    m_audioEngine->installTap(tapBufferSize, format,
                              [this, recording](const PcmBuffer& buffer) { processAudioBuffer(recording, buffer); });
    m_audioEngine->prepare();
    try {
        m_audioEngine->start();
    } catch (...) {
        // Nobody will ever be handed this recording: take its file away.
        m_bufferQueue.post([recording] {
            recording->file.reset();
            QFile::remove(recording->location);
        });
        throw;
    }

    // Set only after start succeeded, so a failed start leaves isRecording false.
    setRecording(recording);
}

QCoro::Task<QString> AudioRecorderService::stopRecording()
{
    if (!isRecording())
        throw RecordingError(RecordingError::Case::notRecording);

    // m_recording is cleared first, so late level updates and failure reports for this recording
    // are ignored from here on.
    const std::shared_ptr<Recording> recording = m_recording;
    setRecording(nullptr);
    setAudioLevel(0.0f);

    // Stopping the stream waits for its callback in progress (up to a buffer's time): off the
    // main thread, and before the tap goes, so the last buffers still reach the queue.
    CaptureEngine* engine = m_audioEngine.get();
    const auto stopCapture = [engine] {
        engine->stop();
        engine->removeTap();
    };
    co_await m_engineQueue.run(stopCapture);

    // Behind every buffer the tap posted, so the file is complete when it closes.
    const auto closeFile = [recording] { recording->file.reset(); };
    co_await m_bufferQueue.run(closeFile);

    // The file is left in place; the caller passes this path to cleanupTemporaryFiles when done.
    const QString location = recording->location;
    co_return location;
}

void AudioRecorderService::processAudioBuffer(const std::shared_ptr<Recording>& recording, const PcmBuffer& buffer)
{
    // The queue works on this copy, so nothing queued refers to the engine's buffer after the
    // callback returns; if allocation fails the buffer is dropped.
    std::shared_ptr<PcmBuffer> copy = copyBuffer(buffer);
    if (!copy)
        return;
    m_bufferQueue.post([this, recording, copy] { handleBuffer(recording, copy); });
}

std::shared_ptr<PcmBuffer> AudioRecorderService::copyBuffer(const PcmBuffer& buffer)
{
    std::shared_ptr<PcmBuffer> copy = PcmBuffer::create(buffer.format(), buffer.frameCapacity());
    if (!copy)
        return nullptr;
    copy->setFrameLength(buffer.frameLength());
    const float* const* source = buffer.floatChannelData();
    float* const* target = copy->floatChannelData();
    if (source && target && buffer.frameLength() > 0) {
        for (uint32_t c = 0; c < buffer.format().channelCount; ++c)
            std::memcpy(target[c], source[c], size_t(buffer.frameLength()) * sizeof(float));
    }
    return copy;
}

void AudioRecorderService::handleBuffer(const std::shared_ptr<Recording>& recording,
                                        const std::shared_ptr<PcmBuffer>& buffer)
{
    const uint32_t frames = buffer->frameLength();
    float* const* channels = buffer->floatChannelData();

    const float gain = float(AppSettings::shared().inputGain());
    // Read per buffer, so a gain change applies from the next buffer; results are clamped, e.g.
    // gain 2 turns 0.6 into 1.0.
    if (gain != 1.0f && channels) {
        for (uint32_t c = 0; c < buffer->format().channelCount; ++c) {
            float* samples = channels[c];
            for (uint32_t i = 0; i < frames; ++i)
                samples[i] = std::max(std::min(samples[i] * gain, 1.0f), -1.0f);
        }
    }

    // Mean absolute sample of channel 0 only, shown ten times larger and capped: a mean of 0.05
    // shows as 0.5, one of 0.2 as 1.0.
    float level = 0.0f;
    if (channels) {
        if (frames > 0) {
            double sum = 0.0;
            for (uint32_t i = 0; i < frames; ++i)
                sum += std::fabs(channels[0][i]);
            level = float(sum / frames);
        }
        const float displayLevel = std::min(level * 10.0f, 1.0f);
        QMetaObject::invokeMethod(
            this,
            [this, recording, displayLevel] {
                // A late update must not bring the level back after a stop, nor into the next recording.
                if (recording == m_recording)
                    setAudioLevel(displayLevel);
            },
            Qt::QueuedConnection);
    }

    // The counter runs on across recordings; debug mode logs every 20th buffer.
    ++m_debugBufferCount;
    if (AppSettings::shared().debugMode() && m_debugBufferCount % 20 == 0) {
        logLine(QStringLiteral("🎚️ buffer #%1: frames=%2 level=%3 sr=%4")
                    .arg(m_debugBufferCount)
                    .arg(frames)
                    .arg(QString::asprintf("%.4f", double(level)), decimalText(buffer->format().sampleRate)));
    }

    // There is no file after a stop or a failed start; the buffer still enters the window, and a
    // failed write is logged while the buffer is kept.
    if (recording->file) {
        try {
            recording->file->write(*buffer);
        } catch (const std::exception& error) {
            logLine(QStringLiteral("Failed to write audio buffer: %1").arg(QString::fromUtf8(error.what())));
        }
    }

    m_audioBuffers.push_back(buffer);
    m_runningSampleTotal += frames;
    const auto limit = int64_t(buffer->format().sampleRate * windowSeconds);
    // Whole oldest buffers are dropped while over the limit: at 16000 Hz the limit is 960000
    // frames, and 235 buffers of 4096 frames (962560) lose one, leaving 958464.
    while (m_runningSampleTotal > limit && !m_audioBuffers.empty()) {
        m_runningSampleTotal -= m_audioBuffers.front()->frameLength();
        m_audioBuffers.pop_front();
    }
}

QCoro::Task<std::optional<QString>> AudioRecorderService::getCurrentAudioSnapshot()
{
    if (!isRecording())
        co_return std::nullopt;
    const AudioFormat format = m_recording->format;
    // Runs on the buffer queue, so the snapshot covers every buffer posted before this call.
    co_return co_await m_bufferQueue.run([this, format] { return writeSnapshot(format); });
}

std::optional<QString> AudioRecorderService::writeSnapshot(const AudioFormat& format)
{
    if (m_audioBuffers.empty())
        return std::nullopt;
    uint32_t total = 0;
    for (const auto& buffer : m_audioBuffers)
        total += buffer->frameLength();
    // More than half a second is needed: at 16000 Hz, over 8000 frames.
    const auto minimum = uint32_t(format.sampleRate * 0.5);
    if (total <= minimum)
        return std::nullopt;

    // With no folder an AudioError is thrown, which reaches the awaiting coroutine.
    const std::optional<QString> location = temporaryFileLocation(QStringLiteral("murlo_snapshot_"));
    if (!location)
        throw AudioError("No private temporary folder for the snapshot");
    {
        // The scope closes the file before its path is returned.
        std::unique_ptr<AudioFile> file = AudioFile::createForWriting(*location, format);
        for (const auto& buffer : m_audioBuffers)
            file->write(*buffer);
    }
    return location;
}

void AudioRecorderService::cleanupTemporaryFiles(const QString& recording)
{
    // Debug mode takes the saveDebugCopy path instead of deleting the recording.
    if (AppSettings::shared().debugMode())
        saveDebugCopy(recording);
    else
        QFile::remove(recording);
    // The window of a recording under way belongs to it; its start already cleared the old one.
    if (!isRecording()) {
        m_bufferQueue.post([this] {
            m_audioBuffers.clear();
            m_runningSampleTotal = 0;
        });
    }
}

void AudioRecorderService::reportCaptureFailure(const std::shared_ptr<Recording>& recording, const QString& message)
{
    logLine(QStringLiteral("❌ Audio capture failed: %1").arg(message));
    // Only the running recording's stream ends a dictation, and only once.
    if (recording != m_recording || recording->failureReported)
        return;
    recording->failureReported = true;
    setAudioLevel(0.0f);
    emit captureFailed(message);
}

void AudioRecorderService::waitForEngineQueue()
{
    // Blocks the caller until everything queued on the engine queue before this marker has run,
    // such as a stop under way.
    std::promise<void> idle;
    m_engineQueue.post([&idle] { idle.set_value(); });
    idle.get_future().wait();
}

void AudioRecorderService::setRecording(std::shared_ptr<Recording> recording)
{
    m_recording = std::move(recording);
    emit isRecordingChanged();
}

void AudioRecorderService::setAudioLevel(float value)
{
    m_audioLevel = value;
    emit audioLevelChanged();
}
