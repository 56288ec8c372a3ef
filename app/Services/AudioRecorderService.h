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
// gain, publishes the level, writes every buffer to the recording's file and keeps the last 60
// seconds in memory for snapshots. Each recording owns its location and file, so a recording may
// start while the previous one is still being closed. The capture thread only copies buffers and
// posts them with their recording; the buffer queue alone touches the window and the files. The
// stream stops on the engine queue, off the main thread; a start waits for a stop still under way.
class AudioRecorderService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)

public:
    // Captures through the system's default input.
    explicit AudioRecorderService(QObject* parent = nullptr);
    explicit AudioRecorderService(std::unique_ptr<CaptureEngine> engine, QObject* parent = nullptr);
    ~AudioRecorderService() override;

    bool isRecording() const { return m_recording != nullptr; }
    float audioLevel() const { return m_audioLevel; }

    // Main thread. Does nothing while recording; fails with RecordingError, AudioError.
    void startRecording();
    // The closed file of the recording it stops, once every buffer the tap received before the
    // stop is in it. A new recording may start before it completes.
    QCoro::Task<QString> stopRecording();
    // A new file holding the buffer window (more than half a second of it), or none.
    QCoro::Task<std::optional<QString>> getCurrentAudioSnapshot();
    // Main thread, after `recording` has been used: removes that file (in debug mode keeps it and
    // saves a debug copy) and, unless a recording runs, empties the window.
    void cleanupTemporaryFiles(const QString& recording);
    // Where debug copies go: murlo-debug on the user's desktop.
    static QString debugFolder();
    // Writes `recording` as 16 kHz mono 16-bit WAV into the debug folder, block by block;
    // failures are logged, never thrown.
    static void saveDebugCopy(const QString& recording);

signals:
    void isRecordingChanged();
    void audioLevelChanged();
    // The running recording's stream died (once per recording, after its log line). The
    // recording goes on until stopRecording, which returns everything captured before.
    void captureFailed(const QString& message);

private:
    struct Recording;

    void processAudioBuffer(const std::shared_ptr<Recording>& recording, const PcmBuffer& buffer);
    static std::shared_ptr<PcmBuffer> copyBuffer(const PcmBuffer& buffer);
    void handleBuffer(const std::shared_ptr<Recording>& recording, const std::shared_ptr<PcmBuffer>& buffer);
    void reportCaptureFailure(const std::shared_ptr<Recording>& recording, const QString& message);
    std::optional<QString> writeSnapshot(const AudioFormat& format);
    void waitForEngineQueue();
    void setRecording(std::shared_ptr<Recording> recording);
    void setAudioLevel(float value);

    std::unique_ptr<CaptureEngine> m_audioEngine;
    std::shared_ptr<Recording> m_recording;  // main thread; the running one, else none
    std::deque<std::shared_ptr<PcmBuffer>> m_audioBuffers;
    SerialQueue m_bufferQueue{QStringLiteral("com.murlo.audioBufferQueue")};
    SerialQueue m_engineQueue{QStringLiteral("com.murlo.audioEngineQueue")};
    float m_audioLevel = 0.0f;
    int64_t m_debugBufferCount = 0;
    int64_t m_runningSampleTotal = 0;
};
