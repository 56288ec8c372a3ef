/*
 * Runs one dictation against a running murlo and reports when each stage happened, timed from the
 * instant Space's key-up was sent. dictate empties the target's field, presses the hotkey and
 * waits for murlo's recording line. It then plays the speech, optionally waits until a live pass
 * is in progress, and releases. After that it polls the target's text reports and murlo's captured
 * log together until the final text appears. The helpers scan the log by line prefix starting at
 * the index where this dictation began, so lines logged before it are not searched.
 */
#include "Dictation.h"

#include "support/DesktopRig.h"
#include "HotkeyKeys.h"
#include "support/MurloProcess.h"
#include "support/PulseAudioRig.h"

#include <QRegularExpression>
#include <QTest>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const QString kRecordingStarted = QStringLiteral("🎙️ Recording started...");
const QString kStopping = QStringLiteral("⏹️ Stopping recording...");
const QString kSaved = QStringLiteral("📁 Audio saved to: ");
const QString kStarting = QStringLiteral("🔊 Starting transcription of: ");
// Live passes transcribe snapshot files and the final pass transcribes the recording file, so the
// file-name prefix after the shared start text tells the two apart.
const QString kLivePassStarting = kStarting + QStringLiteral("murlo_snapshot_");
const QString kFinalPassStarting = kStarting + QStringLiteral("murlo_recording_");
const QString kFinal = QStringLiteral("✅ Final transcription: ");
const QString kFailed = QStringLiteral("❌ Transcription failed");
const QString kInserted = QStringLiteral("✅ Text inserted via");

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Index of the first line from `from` on that starts with `prefix`, or -1.
qsizetype indexOf(const QStringList& lines, const QString& prefix, qsizetype from)
{
    for (qsizetype i = from; i < lines.size(); ++i) {
        if (lines[i].startsWith(prefix))
            return i;
    }
    return -1;
}

// The engine's line for a file, e.g. "transcribed /run/murlo/x.caf: 1 segments, mel 4 ms, ...".
qsizetype engineLineOf(const QStringList& lines, const QString& fileName, qsizetype from, qsizetype to)
{
    for (qsizetype i = from; i < to; ++i) {
        if (lines[i].startsWith(QStringLiteral("transcribed "))
            && lines[i].contains(QLatin1Char('/') + fileName + QLatin1Char(':')))
            return i;
    }
    return -1;
}

// mel + encode + decode of an engine line, or -1.
double engineMilliseconds(const QString& line)
{
    // Compiled once. For "mel 4 ms, encode 30 ms, decode 12 ms" the sum is 46.
    static const QRegularExpression pattern(QStringLiteral("mel (\\d+) ms, encode (\\d+) ms, decode (\\d+) ms"));
    const auto match = pattern.match(line);
    if (!match.hasMatch())
        return -1;
    return match.captured(1).toDouble() + match.captured(2).toDouble() + match.captured(3).toDouble();
}

// The snapshot of the live pass whose start is logged and whose result is not, by line `end`.
std::optional<QString> livePassRunning(const QStringList& lines, qsizetype from, qsizetype end)
{
    // Walks backwards so only the latest live pass before `end` counts; if that one already has
    // its engine line, any older unfinished pass is not considered.
    for (qsizetype i = end - 1; i >= from; --i) {
        if (lines[i].startsWith(kLivePassStarting)) {
            // Keeps the whole file name, prefix included, which engineLineOf then matches between
            // a '/' and a ':'.
            const QString snapshot = lines[i].mid(kStarting.size());
            if (engineLineOf(lines, snapshot, i + 1, end) < 0)
                return snapshot;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void waitForRunningLivePass(MurloProcess& murlo, qsizetype from)
{
    const auto deadline = Clock::now() + 60s;
    // Polls in 20 ms waits and gives up quietly after 60 s; the caller releases anyway and later
    // learns from livePassInFlight whether a pass was running.
    while (Clock::now() < deadline && !livePassRunning(murlo.lines(), from, murlo.lines().size()))
        murlo.waitForLine(kLivePassStarting, murlo.lines().size(), 20ms);
}

// Arrival times of the target's text reports; the final text is searched among them at the end.
struct TextReport {
    QString text;
    Clock::time_point arrival;
};

}  // namespace

// Each early return leaves the -1 and false defaults in place for the figures it never reached.
DictationTiming dictate(const DictationRigs& rigs, std::chrono::milliseconds holdAfter, bool duringLivePass)
{
    DictationTiming timing;
    MurloProcess& murlo = rigs.murlo;
    // An empty "set " clears the target, and the field must settle empty before any timing starts.
    rigs.desktop.sendToTarget(QStringLiteral("set "));
    if (!rigs.desktop.settledTargetText(200ms).isEmpty()) {
        timing.failure = QStringLiteral("the target's field did not empty");
        return timing;
    }

    const qsizetype from = murlo.lines().size();
    rigs.keys.press();
    if (!murlo.waitForLine(kRecordingStarted, from, 10s)) {
        // Let go before returning so the keys are not left held for the next dictation.
        rigs.keys.release();
        timing.failure = QStringLiteral("no recording started");
        return timing;
    }
    const bool played = rigs.microphone.play(rigs.speech);
    QTest::qWait(int(holdAfter.count()));
    if (duringLivePass)
        waitForRunningLivePass(murlo, from);
    // Released before the played check for the same reason.
    const Clock::time_point released = rigs.keys.release();
    if (!played) {
        timing.failure = QStringLiteral("the speech did not play");
        return timing;
    }

    // The final line and the target's reports, read as they come, until the final text is seen.
    std::vector<TextReport> reports;
    std::optional<QString> finalText;
    const auto deadline = released + 120s;
    while (Clock::now() < deadline) {
        // Report lines carry percent-encoded UTF-8 after the five-character "text " prefix; each
        // is stamped when read here.
        if (const auto line = rigs.desktop.nextTargetLine(100ms); line && line->startsWith(QStringLiteral("text "))) {
            reports.push_back(
                {QString::fromUtf8(QByteArray::fromPercentEncoding(line->mid(5).toUtf8())), Clock::now()});
        }
        const QStringList lines = murlo.lines();
        // Drops the single character after the prefix and the last character, so a line ending in
        // `: 'hi'` yields hi.
        if (const qsizetype i = indexOf(lines, kFinal, from); i >= 0)
            finalText = lines[i].mid(kFinal.size() + 1).chopped(1);
        else if (indexOf(lines, kFailed, from) >= 0)
            break;
        // Ends once the target's latest report equals the final text; a failure line ends it
        // early, otherwise it runs until 120 s after the release.
        if (finalText && !reports.empty() && reports.back().text == *finalText)
            break;
    }
    if (!finalText) {
        timing.failure = QStringLiteral("no final transcription");
        return timing;
    }
    timing.finalText = *finalText;
    // The first matching report is taken, so the figure is when the whole text first appeared.
    for (const TextReport& report : reports) {
        if (report.text == *finalText) {
            timing.releaseToTextMs = millisecondsBetween(released, report.arrival);
            break;
        }
    }
    // The text must also still be in the field after a 300 ms settle.
    timing.textArrived = timing.releaseToTextMs >= 0 && rigs.desktop.settledTargetText(300ms) == *finalText;

    const QStringList lines = murlo.lines();
    const auto stepAt = [&](const QString& name, qsizetype index) {
        if (index >= 0)
            timing.steps.emplace_back(name, millisecondsBetween(released, murlo.arrivalOf(index)));
    };
    const qsizetype stopping = indexOf(lines, kStopping, from);
    const qsizetype saved = indexOf(lines, kSaved, from);
    // std::max covers saved being -1; starting from saved finds the final pass that opened the
    // recording.
    const qsizetype starting = indexOf(lines, kFinalPassStarting, std::max(saved, from));
    // The last path component is the file name the engine line mentions.
    const QString recording = saved >= 0 ? lines[saved].mid(kSaved.size()).section(QLatin1Char('/'), -1) : QString();
    const qsizetype engine = saved >= 0 ? engineLineOf(lines, recording, saved, lines.size()) : -1;
    stepAt(QStringLiteral("release seen"), stopping);
    stepAt(QStringLiteral("recording closed"), saved);
    stepAt(QStringLiteral("engine start"), starting);
    stepAt(QStringLiteral("engine done"), engine);
    stepAt(QStringLiteral("final line"), indexOf(lines, kFinal, from));
    stepAt(QStringLiteral("inserted"), indexOf(lines, kInserted, from));
    // Steps are recorded before this check, so a failed run still shows where it got to.
    if (engine < 0) {
        timing.failure = QStringLiteral("no engine line for the final recording");
        return timing;
    }
    timing.engineMs = engineMilliseconds(lines[engine]);
    if (starting >= 0)
        timing.engineWallMs = millisecondsBetween(murlo.arrivalOf(starting), murlo.arrivalOf(engine));

    // Murlo's own order of events says whether a live pass was running when it handled the release.
    if (stopping >= 0) {
        // Judged against murlo's stop line: a live pass started but not finished by then was in
        // flight, and an engine line for it after the stop means it still finished.
        timing.livePassInFlight = livePassRunning(lines, from, stopping);
        if (timing.livePassInFlight)
            timing.livePassFinished = engineLineOf(lines, *timing.livePassInFlight, stopping, lines.size()) >= 0;
    }
    return timing;
}
