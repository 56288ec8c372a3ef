#pragma once

#include "Controller/LiveTranscriptSink.h"
#include "Models/LiveMode.h"
#include "Services/SpeechEngine.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>

#include <memory>

class AudioRecorderService;
class TranscriptionService;

// The live transcription of one recording: every pause, a snapshot of what has been said so far
// is transcribed and shown as the caption (preview) or typed through the live diff (live
// typing). It belongs to the recording that started it and ends with it; a pass still running
// then is cancelled, since its result would be thrown away.
class LiveTranscriptionLoop : public QObject, public std::enable_shared_from_this<LiveTranscriptionLoop> {
    Q_OBJECT

public:
    // The pause for a stored interval in seconds. Values no nanosecond count can hold (only a
    // hand-edited settings file has them) read as the nearest end of the settings window's
    // 1-10 s range, and as the 3 s default when not finite.
    static quint64 pauseNanoseconds(double seconds);

    LiveTranscriptionLoop(LiveTranscriptSink& sink, AudioRecorderService& recorder, TranscriptionService& transcription,
                          LiveMode mode, quint64 pauseNanoseconds);

    LiveMode mode() const { return m_mode; }

    // Runs the passes as a main-thread task; the task keeps the loop alive until it ends.
    void start();
    // The recording ended: no further pass, a running transcription is cancelled, and the sink is
    // not called again (it may be gone).
    void finish();

signals:
    void pauseEnded();

private:
    QCoro::Task<> run();
    void accept(const QString& transcript);

    LiveTranscriptSink& m_sink;
    AudioRecorderService& m_recorder;
    TranscriptionService& m_transcription;
    const LiveMode m_mode;
    bool m_running = true;
    CancellationFlag m_cancelled = std::make_shared<std::atomic<bool>>(false);
    QTimer m_pauseTimer;
};
