#include "AudioRecorderService.h"

#include "Core/Log.h"
#include "Models/AppSettings.h"
#include "Services/RecordingError.h"
#include "Services/TimeStamp.h"

#include "audio/AudioError.h"
#include "audio/PortAudioCaptureEngine.h"
#include "audio/TemporaryDirectory.h"

#include <QFile>
#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>

namespace {

constexpr uint32_t tapBufferSize = 4096;
constexpr double windowSeconds = 60.0;

std::optional<QString> temporaryFileLocation(const QString& prefix)
{
    const std::optional<QString> folder = userTemporaryDirectory();
    if (!folder)
        return std::nullopt;
    return QStringLiteral("%1/%2%3.caf").arg(*folder, prefix, decimalText(currentTimeStamp()));
}

} // namespace

AudioRecorderService::AudioRecorderService(QObject* parent)
    : AudioRecorderService(std::make_unique<PortAudioCaptureEngine>(), parent)
{
}

AudioRecorderService::AudioRecorderService(std::unique_ptr<CaptureEngine> engine, QObject* parent)
    : QObject(parent)
    , m_audioEngine(std::move(engine))
{
    m_audioEngine->setFailureHandler([this](const std::string& message) {
        const QString text = QString::fromStdString(message);
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                logLine(QStringLiteral("❌ Audio capture failed: %1").arg(text));
                setAudioLevel(0.0f);
            },
            Qt::QueuedConnection);
    });
}

AudioRecorderService::~AudioRecorderService()
{
    // No capture callback may outlive the service; then let the queue finish what it holds
    // while every field it uses still exists.
    m_audioEngine->removeTap();
    m_audioEngine->stop();
    m_audioEngine->setFailureHandler(nullptr);
    std::promise<void> drained;
    m_bufferQueue.post([&drained] { drained.set_value(); });
    drained.get_future().wait();
}

void AudioRecorderService::startRecording()
{
    if (m_isRecording)
        return;

    m_bufferQueue.post([this] {
        m_audioBuffers.clear();
        m_runningSampleTotal = 0;
    });

    m_audioEngine->removeTap();
    const AudioFormat format = m_audioEngine->inputFormat();
    // A format without channels cannot be recorded either.
    if (!(format.sampleRate > 0) || format.channelCount == 0)
        throw RecordingError(RecordingError::Case::invalidFormat);

    m_recordingURL = temporaryFileLocation(QStringLiteral("murlo_recording_"));
    if (!m_recordingURL)
        throw RecordingError(RecordingError::Case::fileCreationFailed);
    m_recordingNativeFormat = format;

    m_audioFile = AudioFile::createForWriting(*m_recordingURL, format);

    m_audioEngine->installTap(tapBufferSize, format, [this](const PcmBuffer& buffer) { processAudioBuffer(buffer); });
    m_audioEngine->prepare();
    m_audioEngine->start();

    setIsRecording(true);
}

QCoro::Task<QString> AudioRecorderService::stopRecording()
{
    if (!m_isRecording)
        throw RecordingError(RecordingError::Case::notRecording);

    m_audioEngine->removeTap();
    m_audioEngine->stop();

    setIsRecording(false);
    setAudioLevel(0.0f);

    // Behind every buffer already posted, so the file is complete when it closes.
    co_await m_bufferQueue.run([this] { m_audioFile.reset(); });

    if (!m_recordingURL)
        throw RecordingError(RecordingError::Case::noRecordingURL);
    // QCoro moves from what co_return names, so hand it a copy rather than the field.
    const QString location = *m_recordingURL;
    co_return location;
}

void AudioRecorderService::processAudioBuffer(const PcmBuffer& buffer)
{
    std::shared_ptr<PcmBuffer> copy = copyBuffer(buffer);
    if (!copy)
        return;
    m_bufferQueue.post([this, copy] { handleBuffer(copy); });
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

void AudioRecorderService::handleBuffer(const std::shared_ptr<PcmBuffer>& buffer)
{
    const uint32_t frames = buffer->frameLength();
    float* const* channels = buffer->floatChannelData();

    const float gain = float(AppSettings::shared().inputGain());
    if (gain != 1.0f && channels) {
        for (uint32_t c = 0; c < buffer->format().channelCount; ++c) {
            float* samples = channels[c];
            for (uint32_t i = 0; i < frames; ++i)
                samples[i] = std::max(std::min(samples[i] * gain, 1.0f), -1.0f);
        }
    }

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
            [this, displayLevel] {
                // A late update must not bring the level back after a stop.
                if (m_isRecording)
                    setAudioLevel(displayLevel);
            },
            Qt::QueuedConnection);
    }

    ++m_debugBufferCount;
    if (AppSettings::shared().debugMode() && m_debugBufferCount % 20 == 0) {
        logLine(QStringLiteral("🎚️ buffer #%1: frames=%2 level=%3 sr=%4")
                    .arg(m_debugBufferCount)
                    .arg(frames)
                    .arg(QString::asprintf("%.4f", double(level)), decimalText(buffer->format().sampleRate)));
    }

    if (m_audioFile) {
        try {
            m_audioFile->write(*buffer);
        } catch (const std::exception& error) {
            logLine(QStringLiteral("Failed to write audio buffer: %1").arg(QString::fromUtf8(error.what())));
        }
    }

    m_audioBuffers.push_back(buffer);
    m_runningSampleTotal += frames;
    const auto limit = int64_t(buffer->format().sampleRate * windowSeconds);
    while (m_runningSampleTotal > limit && !m_audioBuffers.empty()) {
        m_runningSampleTotal -= m_audioBuffers.front()->frameLength();
        m_audioBuffers.pop_front();
    }
}

QCoro::Task<std::optional<QString>> AudioRecorderService::getCurrentAudioSnapshot()
{
    if (!m_isRecording || !m_recordingNativeFormat)
        co_return std::nullopt;
    const AudioFormat format = *m_recordingNativeFormat;
    co_return co_await m_bufferQueue.run([this, format] { return writeSnapshot(format); });
}

std::optional<QString> AudioRecorderService::writeSnapshot(const AudioFormat& format)
{
    if (m_audioBuffers.empty())
        return std::nullopt;
    uint32_t total = 0;
    for (const auto& buffer : m_audioBuffers)
        total += buffer->frameLength();
    const auto minimum = uint32_t(format.sampleRate * 0.5);
    if (total <= minimum)
        return std::nullopt;

    const std::optional<QString> location = temporaryFileLocation(QStringLiteral("murlo_snapshot_"));
    if (!location)
        throw AudioError("No private temporary folder for the snapshot");
    {
        std::unique_ptr<AudioFile> file = AudioFile::createForWriting(*location, format);
        for (const auto& buffer : m_audioBuffers)
            file->write(*buffer);
    }
    return location;
}

void AudioRecorderService::cleanupTemporaryFiles()
{
    if (m_recordingURL) {
        if (AppSettings::shared().debugMode())
            saveDebugCopy(*m_recordingURL);
        else
            QFile::remove(*m_recordingURL);
        m_recordingURL.reset();
    }
    m_bufferQueue.post([this] {
        m_audioBuffers.clear();
        m_runningSampleTotal = 0;
    });
}

void AudioRecorderService::setIsRecording(bool value)
{
    m_isRecording = value;
    emit isRecordingChanged();
}

void AudioRecorderService::setAudioLevel(float value)
{
    m_audioLevel = value;
    emit audioLevelChanged();
}
