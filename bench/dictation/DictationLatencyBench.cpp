// Dictation latency with the real murlo binary: the time from the hotkey's release (the moment the
// XTest key-up of Space is sent) to the whole final text in the target app, against the engine's
// own time for the final recording (mel + encode + decode, from its "transcribed" log line).
// Two live modes, written to the settings file before murlo starts: off, and preview with a live
// pass running at the release (murlo's log order shows it did).
// Target: in each mode the median overhead (release-to-text minus engine) is at most 100 ms.
// Rigs: desktop (Xvfb, openbox, the target app), a private PulseAudio with a virtual microphone,
// and the local hub serving the synthetic micro model as "tiny.en"; HOME is private.
// Usage: dictation_latency_bench [dictations per mode, default 5]
// Prints one line per dictation and a summary; exits non-zero when the target is missed or text
// is lost.
#include "support/DesktopRig.h"
#include "Dictation.h"
#include "support/FakeHub.h"
#include "HotkeyKeys.h"
#include "support/MurloProcess.h"
#include "support/PrivateUserFolders.h"
#include "support/PulseAudioRig.h"

#include "Models/AppSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

const QString kMicroModel = QStringLiteral(AMBREL_MODELS_DIR "/micro.en-f16.bin");
const QString kSpeech = QStringLiteral(GOLDEN_AUDIO_DIR "/sentence_3s.wav");
constexpr double kTargetOverheadMs = 100;
constexpr double kLiveIntervalSeconds = 1.0;

struct Mode {
    const char* name;
    LiveMode live;
    bool duringLivePass;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// From `set` to the target's report of it: the share of any release-to-text figure that is the
// target's own reporting (an upper bound: it includes the command's way in).
double targetReportMs(DesktopRig& desktop)
{
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
        const QByteArray text = QStringLiteral("probe-%1").arg(i, 2, 10, QLatin1Char('0')).toUtf8();
        const auto sent = std::chrono::steady_clock::now();
        desktop.sendToTarget(QStringLiteral("set ") + QString::fromLatin1(text));
        if (!desktop.waitForTarget(QStringLiteral("text ") + QString::fromLatin1(text)))
            return -1;
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    }
    desktop.sendToTarget(QStringLiteral("set "));
    desktop.settledTargetText(200ms);
    return median(times);
}

void printDictation(const Mode& mode, int number, int holdMs, const DictationTiming& t)
{
    if (!t.failure.isEmpty()) {
        std::printf("%-8s #%d  failed: %s\n", mode.name, number, qPrintable(t.failure));
        return;
    }
    std::printf("%-8s #%d  engine %5.0f ms  release-to-text %5.0f ms  overhead %4.0f ms  text %s\n", mode.name, number,
                t.engineMs, t.releaseToTextMs, t.releaseToTextMs - t.engineMs, t.textArrived ? "intact" : "LOST");
    QString steps;
    for (const auto& [name, ms] : t.steps)
        steps += QStringLiteral("  %1 +%2").arg(name).arg(ms, 0, 'f', 0);
    std::printf("            held %d ms after the speech; after the release (ms):%s  text +%.0f; engine wall %.0f ms\n",
                holdMs, qPrintable(steps), t.releaseToTextMs, t.engineWallMs);
    if (mode.duringLivePass) {
        std::printf("            live pass in flight at the release: %s\n",
                    t.livePassInFlight ? qPrintable(*t.livePassInFlight
                                                    + (t.livePassFinished ? QStringLiteral(", finished after it")
                                                                          : QStringLiteral(", cancelled (no result)")))
                                       : "NO");
    }
    if (!t.textArrived)
        std::printf("            expected \"%s\"\n", qPrintable(t.finalText));
}

// Runs `count` dictations in one mode with a fresh murlo; false when the target is missed or text lost.
bool benchMode(const Mode& mode, int count, DesktopRig& desktop, PulseAudioRig& microphone, HotkeyKeys& keys)
{
    AppSettings::shared().setWhisperModel(QStringLiteral("tiny.en"));
    AppSettings::shared().setLiveMode(mode.live);
    AppSettings::shared().setLiveTranscriptionInterval(kLiveIntervalSeconds);

    MurloProcess murlo;
    murlo.start();
    if (!murlo.waitForLine(QStringLiteral("✅ Ambrel initialized successfully"), 0, 120s)) {
        std::printf("%s: murlo did not get ready:\n%s\n", mode.name, qPrintable(murlo.lines().join('\n')));
        return false;
    }
    desktop.startTarget();
    std::printf("%s: target's own report of a change (set -> text line): median %.1f ms\n", mode.name,
                targetReportMs(desktop));

    const DictationRigs rigs{desktop, murlo, microphone, keys, kSpeech};
    std::vector<double> engine, releaseToText, overhead;
    bool intact = true;
    for (int number = 1, attempts = 0; number <= count && attempts < 3 * count; ++attempts) {
        // A person lets go some time after the last word. Releasing as the player ends would
        // lock onto one phase of the capture's delivery bursts (~100 ms apart on the rig), and
        // the recorder's stop waits for the next burst: spread the releases over 0-200 ms.
        const int holdMs = (number - 1) * 200 / count;
        const DictationTiming timing = dictate(rigs, std::chrono::milliseconds(holdMs), mode.duringLivePass);
        printDictation(mode, number, holdMs, timing);
        if (!timing.failure.isEmpty() || !timing.textArrived) {
            intact = false;
            ++number;
            continue;
        }
        if (mode.duringLivePass && !timing.livePassInFlight) {
            std::printf("            not counted: no live pass was running at the release\n");
            continue;
        }
        engine.push_back(timing.engineMs);
        releaseToText.push_back(timing.releaseToTextMs);
        overhead.push_back(timing.releaseToTextMs - timing.engineMs);
        ++number;
    }
    desktop.stopTarget();

    const bool complete = int(overhead.size()) == count;
    const double medianOverhead = median(overhead);
    const bool met = complete && intact && medianOverhead <= kTargetOverheadMs;
    std::printf("%s: %zu dictations: median engine %.0f ms, release-to-text %.0f ms, overhead %.0f ms (min %.0f, max "
                "%.0f); target overhead <= %.0f ms: %s%s\n\n",
                mode.name, overhead.size(), median(engine), median(releaseToText), medianOverhead,
                overhead.empty() ? 0 : *std::min_element(overhead.begin(), overhead.end()),
                overhead.empty() ? 0 : *std::max_element(overhead.begin(), overhead.end()), kTargetOverheadMs,
                met ? "met" : "MISSED", intact ? "" : " (text lost or a dictation failed)");
    return met;
}

int run(int argc, char* argv[], const QString& home)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!QFile::exists(kMicroModel)) {
        std::printf("missing %s: run `ctest -R ambrel_models` in the build folder first\n", qPrintable(kMicroModel));
        return 2;
    }
    DesktopRig desktop;
    desktop.start();
    QCoreApplication application(argc, argv);

    QTemporaryDir served(home + QStringLiteral("/served-XXXXXX"));
    if (!QFile::link(kMicroModel, served.filePath(QStringLiteral("ggml-tiny.en.bin"))))
        throw std::runtime_error("cannot link the model for the hub");
    FakeHub hub(served.path());
    if (!hub.isRunning())
        throw std::runtime_error("the local hub did not start");
    qputenv("HF_ENDPOINT", hub.endpoint().toUtf8());
    PulseAudioRig microphone(48000, 1);
    if (const QString error = microphone.start(); !error.isEmpty())
        throw std::runtime_error(error.toStdString());
    HotkeyKeys keys;

    bool passed = true;
    for (const Mode& mode : {Mode{"off", LiveMode::off, false}, Mode{"preview", LiveMode::preview, true}})
        passed = benchMode(mode, count, desktop, microphone, keys) && passed;
    return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murlo-dictation-bench-XXXXXX"));
    if (!home.isValid() || !usePrivateUserFolders(home.path()))
        return 2;
    try {
        return run(argc, argv, home.path());
    } catch (const std::exception& error) {
        std::printf("dictation bench: %s\n", error.what());
        return 2;
    }
}
