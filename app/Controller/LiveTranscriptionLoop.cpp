/*
 * Repeatedly transcribes the growing recording while it runs. The `run` coroutine waits for the
 * pause timer, then takes an audio snapshot. It transcribes the snapshot with a shared
 * cancellation flag and hands the result to the sink. `finish` clears `m_running`, sets the flag
 * and fires a waiting timer early, and each step after an await rechecks `m_running`. Every
 * snapshot file is removed on each path once it has been taken.
 */
#include "LiveTranscriptionLoop.h"

#include "Core/Log.h"
#include "Core/MainThreadTask.h"
#include "Services/AudioRecorderService.h"
#include "Services/TranscriptionService.h"

#include <QCoro/QCoroSignal>
#include <QFile>

#include <climits>
#include <cmath>

namespace {

constexpr double kNanosecondsPerSecond = 1e9;
// Products at or above this value do not fit in `quint64`.
constexpr double kUnsigned64Limit = 18446744073709551616.0;  // 2^64

}  // namespace

quint64 LiveTranscriptionLoop::pauseNanoseconds(double seconds)
{
    // Example: 2.5 s gives 2,500,000,000 ns. NaN gives 3 s, a negative value gives 1 s, and an
    // oversized value gives 10 s.
    if (!std::isfinite(seconds))
        seconds = 3.0;
    else if (seconds < 0.0)
        seconds = 1.0;
    else if (seconds * kNanosecondsPerSecond >= kUnsigned64Limit)
        seconds = 10.0;
    return quint64(seconds * kNanosecondsPerSecond);
}

LiveTranscriptionLoop::LiveTranscriptionLoop(LiveTranscriptSink& sink, AudioRecorderService& recorder,
                                             TranscriptionService& transcription, LiveMode mode,
                                             quint64 pauseNanoseconds)
    : m_sink(sink)
    , m_recorder(recorder)
    , m_transcription(transcription)
    , m_mode(mode)
{
    m_pauseTimer.setSingleShot(true);
    // Converted to milliseconds and clamped to `int` for `QTimer`; for example, 3,000,000,000 ns
    // becomes 3000 ms.
    m_pauseTimer.setInterval(int(std::min<quint64>(pauseNanoseconds / 1'000'000, INT_MAX)));
    connect(&m_pauseTimer, &QTimer::timeout, this, &LiveTranscriptionLoop::pauseEnded);
}

void LiveTranscriptionLoop::start()
{
    // The task holds a shared pointer, so the loop must already be owned by a `shared_ptr` when
    // this is called.
    startOnMainThread([self = shared_from_this()] { return self->run(); });
}

void LiveTranscriptionLoop::finish()
{
    m_running = false;
    m_cancelled->store(true);
    // Wake a pause at once so the task ends now rather than an interval later.
    if (m_pauseTimer.isActive())
        m_pauseTimer.start(0);
}

QCoro::Task<> LiveTranscriptionLoop::run()
{
    while (m_running) {
        m_pauseTimer.start();
        co_await qCoro(this, &LiveTranscriptionLoop::pauseEnded);
        // `finish` called during the pause ends the task here.
        if (!m_running)
            co_return;

        std::optional<QString> snapshot;
        try {
            snapshot = co_await m_recorder.getCurrentAudioSnapshot();
        } catch (const std::exception&) {
            // A failed or empty snapshot skips only this pass; the next pause follows.
            continue;
        }
        if (!snapshot)
            continue;
        const QString location = *snapshot;
        // If finished during the snapshot, the file is removed and no transcription starts.
        if (!m_running) {
            QFile::remove(location);
            co_return;
        }

        QString transcript;
        try {
            // The shared flag lets `finish` cancel this transcription.
            transcript = co_await m_transcription.transcribe(location, m_cancelled);
        } catch (const std::exception&) {
            QFile::remove(location);
            continue;
        }
        // A result arriving after `finish` is dropped, since the sink may be gone.
        if (m_running)
            accept(transcript);
        QFile::remove(location);
    }
}

void LiveTranscriptionLoop::accept(const QString& transcript)
{
    const QString current = m_sink.currentTranscript();
    // Empty or unchanged transcripts cause no diff and no change signal.
    if (transcript.isEmpty() || transcript == current)
        return;
    logLine(QStringLiteral("📝 Live transcript: ") + transcript);
    // In preview mode only the caption changes. In live typing the text at the cursor is first
    // corrected from the previous transcript.
    if (m_mode == LiveMode::liveTyping)
        m_sink.applyLiveDiff(current, transcript);
    m_sink.setCurrentTranscript(transcript);
}
