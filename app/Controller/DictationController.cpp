/*
 * Runs each dictation from trigger to inserted text. A hotkey or tray trigger calls
 * `startRecording`, which queues `runStartCheck`. A start that passes its check begins the
 * recorder and, unless live mode is off, a live loop. Stopping records how the live loop worked,
 * ends the loop and launches `finishDictation`. That coroutine awaits the recorder's stop and the
 * transcription, then inserts the text or reconciles it with what was typed live.
 * `m_finishingDictations` counts dictations still finishing while a new one may already record.
 * The start-request counters let a push-to-talk release cancel starts that are still queued.
 */
#include "DictationController.h"

#include "Controller/LiveDiff.h"
#include "Controller/LiveTranscriptionLoop.h"
#include "Core/CaseError.h"
#include "Core/Log.h"
#include "Models/AppSettings.h"
#include "Services/AudioRecorderService.h"
#include "Services/TextInsertionService.h"
#include "Services/TimeStamp.h"
#include "Services/TranscriptionService.h"
#include "Views/PermissionsModel.h"

#include "system/AlertSound.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <climits>

namespace {

// Quotes the text in log lines, so empty or whitespace-only results stay visible.
QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

}  // namespace

DictationController::DictationController(Services services, QObject* parent)
    : QObject(parent)
    , m_services(services)
{
    // A microphone that dies mid-recording ends it like a stop: what was captured is kept.
    connect(&m_services.audioRecorder, &AudioRecorderService::captureFailed, this, [this] {
        // A failure reported after the recording already stopped has no effect.
        if (m_isRecording)
            stopRecordingAndTranscribe();
    });
}

DictationController::~DictationController()
{
    // Ends the loop's task, which can outlive the controller through its own shared pointer, so it
    // never calls back into a destroyed sink.
    if (m_liveLoop)
        m_liveLoop->finish();
}

void DictationController::handleHotkeyDown()
{
    // In push-to-talk, press starts and release stops; otherwise each press toggles and releases
    // are ignored.
    if (AppSettings::shared().usePushToTalk())
        startRecording();
    else
        toggleRecording();
}

void DictationController::handleHotkeyUp()
{
    if (!AppSettings::shared().usePushToTalk())
        return;
    if (m_isRecording)
        stopRecordingAndTranscribe();
    else
        m_cancelledStartsUpTo = m_lastStartRequest;  // a quick tap records nothing
}

void DictationController::toggleRecording()
{
    if (m_isRecording)
        stopRecordingAndTranscribe();
    else
        startRecording();
}

void DictationController::startRecording()
{
    // Only a running recording is refused here. Several starts may be queued, so
    // `doStartRecording` checks again.
    if (m_isRecording)
        return;
    // The request is numbered before it is queued, so a release cancels exactly the starts asked
    // for so far.
    const quint64 request = ++m_lastStartRequest;
    QMetaObject::invokeMethod(
        this, [this, request] { runStartCheck(request); }, Qt::QueuedConnection);
}

// The sound server's answer comes from a worker thread: the event loop runs meanwhile.
QCoro::Task<> DictationController::runStartCheck(quint64 request)
{
    // The controller may be deleted while the permission refresh is awaited.
    QPointer<DictationController> self(this);
    co_await m_services.permissions.awaitRefresh();
    if (!self)
        co_return;
    // Without the accessibility bus the text still arrives, through the clipboard: only a missing
    // microphone keeps a dictation from starting.
    if (!m_services.permissions.hasMicrophone()) {
        logLine(QStringLiteral("⚠️ Missing required permissions — opening setup."));
        m_services.alertSound.play();
        emit setupWindowRequested();
        co_return;
    }
    if (!m_services.transcriptionService.isInitialized()) {
        logLine(QStringLiteral("⚠️ Ambrel not ready yet. Showing setup with download progress."));
        m_services.alertSound.play();
        emit setupWindowRequested();
        co_return;
    }
    // The cancel check comes after the setup checks, so even a quick tap with no microphone still
    // opens setup.
    if (request <= m_cancelledStartsUpTo)
        co_return;
    doStartRecording();
}

void DictationController::doStartRecording()
{
    if (m_isRecording)
        return;
    // State, transcript and indicator are set before the recorder starts, and reverted if it
    // throws.
    setIsRecording(true);
    setCurrentTranscript(QString());
    setInsertedCharCount(0);
    emit recordingIndicatorRequested();

    try {
        m_services.audioRecorder.startRecording();
    } catch (const std::exception& error) {
        logLine(QStringLiteral("❌ Failed to start recording: ") + errorLogText(error));
        setIsRecording(false);
        emit recordingIndicatorDismissed();
        return;
    }
    logLine(QStringLiteral("🎙️ Recording started..."));
    logLine(QStringLiteral("⏱️ Live transcription interval: %1s")
                .arg(decimalText(AppSettings::shared().liveTranscriptionInterval())));
    // The live loop starts only after the recorder runs, because it reads snapshots of the
    // recording.
    startStreamingTranscription();
}

void DictationController::startStreamingTranscription()
{
    const LiveMode mode = AppSettings::shared().liveMode();
    // With live mode off no loop exists, so the stop treats the dictation as not typed live.
    if (mode == LiveMode::off)
        return;
    const quint64 pause = LiveTranscriptionLoop::pauseNanoseconds(AppSettings::shared().liveTranscriptionInterval());
    m_liveLoop = std::make_shared<LiveTranscriptionLoop>(*this, m_services.audioRecorder,
                                                         m_services.transcriptionService, mode, pause);
    m_liveLoop->start();
}

void DictationController::stopRecordingAndTranscribe()
{
    if (!m_isRecording)
        return;
    logLine(QStringLiteral("⏹️ Stopping recording..."));

    // The final text is applied the way this recording's loop worked, whatever the mode is now.
    Dictation dictation;
    // Read before the loop is finished and reset. `liveText` is what live typing last left at the
    // cursor.
    dictation.typedLive = m_liveLoop && m_liveLoop->mode() == LiveMode::liveTyping;
    dictation.liveText = m_currentTranscript;
    if (m_liveLoop) {
        m_liveLoop->finish();
        m_liveLoop.reset();
    }

    setIsRecording(false);
    // Each finishing dictation adds one; `dictationEnded` removes it on success or failure.
    ++m_finishingDictations;
    setIsTranscribing(true);
    // Started now, not after the event: the recorder lets go of this recording before any later start.
    finishDictation(dictation);
}

// Fire and forget: QCoro keeps a running task alive until it ends. Every failure ends in the
// failure step, so nothing escapes the task.
QCoro::Task<> DictationController::finishDictation(Dictation dictation)
{
    QPointer<DictationController> self(this);
    QString recording;
    QString text;
    try {
        recording = co_await m_services.audioRecorder.stopRecording();
        // Checked after each await: the controller may have been deleted meanwhile.
        if (!self)
            co_return;
        logLine(QStringLiteral("📁 Audio saved to: ") + recording);
        text = co_await m_services.transcriptionService.transcribe(recording);
    } catch (const std::exception& error) {
        // Errors from stopping or transcribing both end in the failure path; the finishing count
        // is decremented there as well.
        if (self)
            failDictation(errorLogText(error));
        co_return;
    }
    if (self)
        completeDictation(dictation, text, recording);
}

void DictationController::completeDictation(const Dictation& dictation, const QString& text, const QString& recording)
{
    logLine(QStringLiteral("✅ Final transcription: ") + quoted(text));
    setLastTranscription(text);
    // The transcribing state and the indicator are updated before any text is inserted.
    dictationEnded();
    if (dictation.typedLive) {
        logLine(QStringLiteral("📝 Reconciling live text to final: ") + quoted(text));
        // Example: live typing left "hello wor" and the final text is "hello world.". Nothing is
        // deleted and only "ld." is typed.
        applyLiveDiff(dictation.liveText, text);
    } else {
        logLine(QStringLiteral("📝 Inserting final: ") + quoted(text));
        m_services.textInsertionService.insertText(text);
    }
    if (AppSettings::shared().playSoundOnComplete())
        m_services.alertSound.play();
    // If a new recording began meanwhile, the count now belongs to it and is left alone.
    if (!m_isRecording)
        setInsertedCharCount(0);
    // The recording's temporary files are removed only after the text has been applied.
    m_services.audioRecorder.cleanupTemporaryFiles(recording);
}

void DictationController::failDictation(const QString& error)
{
    logLine(QStringLiteral("❌ Transcription failed: ") + error);
    dictationEnded();
    if (!m_isRecording)
        setInsertedCharCount(0);
}

// A recording that began meanwhile keeps its indicator; only the last finishing dictation ends
// the transcribing state.
void DictationController::dictationEnded()
{
    // Example: two dictations finishing gives a count of 2. The first to end leaves 1 and stays
    // transcribing; the second leaves 0 and clears it.
    --m_finishingDictations;
    setIsTranscribing(m_finishingDictations > 0);
    if (!m_isRecording)
        emit recordingIndicatorDismissed();
}

void DictationController::applyLiveDiff(const QString& from, const QString& to)
{
    const LiveDiff diff = LiveDiff::between(from, to);
    if (diff.deleteCount > 0) {
        logLine(QStringLiteral("🔙 Live diff: deleting %1 chars past common prefix (%2)")
                    .arg(diff.deleteCount)
                    .arg(diff.prefixLength));
        // The count is clamped to the `int` range that `deleteCharacters` takes.
        m_services.textInsertionService.deleteCharacters(int(std::min<qint64>(diff.deleteCount, INT_MAX)));
    }
    if (!diff.tail.isEmpty()) {
        logLine(QStringLiteral("✍️ Live diff: typing tail ") + quoted(diff.tail));
        m_services.textInsertionService.insertText(diff.tail);
    }
    // Counts the grapheme clusters now at the cursor for this dictation.
    setInsertedCharCount(diff.newLength);
}

void DictationController::setCurrentTranscript(const QString& value)
{
    m_currentTranscript = value;
    emit currentTranscriptChanged();
}

void DictationController::setIsRecording(bool value)
{
    m_isRecording = value;
    emit isRecordingChanged();
}

void DictationController::setIsTranscribing(bool value)
{
    m_isTranscribing = value;
    emit isTranscribingChanged();
}

void DictationController::setLastTranscription(const QString& value)
{
    m_lastTranscription = value;
    emit lastTranscriptionChanged();
}

void DictationController::setInsertedCharCount(qint64 value)
{
    m_insertedCharCount = value;
    emit insertedCharCountChanged();
}
