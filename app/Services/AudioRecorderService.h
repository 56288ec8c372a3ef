#pragma once

#include "Core/SerialQueue.h"

#include "audio/AudioFile.h"
#include "audio/CaptureEngine.h"
#include "audio/PcmBuffer.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <deque>
#include <memory>
#include <optional>

// Records the default microphone in its own format while a dictation runs: applies the input
// gain, publishes the level, writes every buffer to the recording file and keeps the last 60
// seconds in memory for snapshots. The capture thread only copies buffers; everything else on
// them happens on the buffer queue, which alone touches the window and the recording file.
class AudioRecorderService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)

public:
    // Captures through the system's default input.
    explicit AudioRecorderService(QObject* parent = nullptr);
    explicit AudioRecorderService(std::unique_ptr<CaptureEngine> engine, QObject* parent = nullptr);
    ~AudioRecorderService() override;

    bool isRecording() const { return m_isRecording; }
    float audioLevel() const { return m_audioLevel; }

    // Main thread. Does nothing while recording; fails with RecordingError, AudioError.
    void startRecording();
    // The closed recording file, once every buffer captured before the stop is in it.
    QCoro::Task<QString> stopRecording();
    // A new file holding the buffer window (more than half a second of it), or none.
    QCoro::Task<std::optional<QString>> getCurrentAudioSnapshot();
    // Main thread, after the recording has been used: removes the recording file (in debug mode
    // keeps it and saves a debug copy) and empties the window.
    void cleanupTemporaryFiles();
    // Writes `recording` as 16 kHz mono 16-bit WAV into the desktop's murlo-debug folder.
    static void saveDebugCopy(const QString& recording);
    // Room for the converted debug copy: the resampled length plus one converter block.
    static uint32_t debugCopyCapacity(double recordingSampleRate, uint32_t recordingFrames);

signals:
    void isRecordingChanged();
    void audioLevelChanged();

private:
    void processAudioBuffer(const PcmBuffer& buffer);
    static std::shared_ptr<PcmBuffer> copyBuffer(const PcmBuffer& buffer);
    void handleBuffer(const std::shared_ptr<PcmBuffer>& buffer);
    std::optional<QString> writeSnapshot(const AudioFormat& format);
    void setIsRecording(bool value);
    void setAudioLevel(float value);

    std::unique_ptr<CaptureEngine> m_audioEngine;
    std::unique_ptr<AudioFile> m_audioFile;
    std::optional<QString> m_recordingURL;
    std::deque<std::shared_ptr<PcmBuffer>> m_audioBuffers;
    SerialQueue m_bufferQueue { QStringLiteral("com.murlo.audioBufferQueue") };
    bool m_isRecording = false;
    float m_audioLevel = 0.0f;
    std::optional<AudioFormat> m_recordingNativeFormat;
    int64_t m_debugBufferCount = 0;
    int64_t m_runningSampleTotal = 0;
};
