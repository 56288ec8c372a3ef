// Text insertion speed on the desktop rig, into the target app:
//  - typing 200 characters, half of them outside ASCII, through synthesized key events
//    (target: every character arrives, at most 0.6 s);
//  - inserting through AT-SPI, focus search included (target: at most 50 ms).
// Prints one line per measurement; exits non-zero when a target is missed or text is lost.
#include "DesktopRig.h"

#include "Services/SystemFacilities.h"
#include "Services/TextInsertionService.h"

#include "platform/input/Accessibility.h"
#include "platform/system/AccessibilityTrust.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

struct NoAccessibility : Accessibility {
    AXResult<std::shared_ptr<AccessibleElement>> focusedElement() override { return {AXError::apiDisabled, nullptr}; }
};

struct Trusted : AccessibilityTrust {
    bool isTrusted() override { return true; }
    void requestTrust() override {}
};

QString mixedText(int length)
{
    const QString ascii = QStringLiteral("the quick brown fox jumps over a lazy dog");
    const QString other = QStringLiteral("éàüßøåñçЖжλπ日本語中文한국€£¥→✓");
    QString text;
    for (int i = 0; i < length; ++i)
        text += (i % 2 == 0) ? ascii.at((i / 2) % ascii.size()) : other.at((i / 2 * 7) % other.size());
    return text;
}

double milliseconds(const QElapsedTimer& timer)
{
    return timer.nsecsElapsed() / 1e6;
}

// The moment the target reports `expected`, or a negative number when it never does.
double waitForText(DesktopRig& rig, const QString& expected, const QElapsedTimer& since)
{
    while (const auto line = rig.nextTargetLine(std::chrono::seconds(3))) {
        if (*line == QStringLiteral("text ") + QString::fromLatin1(expected.toUtf8().toPercentEncoding()))
            return milliseconds(since);
    }
    return -1;
}

}  // namespace

int main(int argc, char* argv[])
{
    QTemporaryDir home;
    setenv("HOME", home.path().toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8().constData(), 1);
    DesktopRig rig;
    rig.start();
    QApplication application(argc, argv);
    rig.startTarget();
    bool passed = true;

    // Typing
    NoAccessibility noAccessibility;
    Trusted trusted;
    ClipboardRestoreState clipboardRestore;
    TextInsertionService typing({trusted, noAccessibility, SystemFacilities::keyboardEvents(),
                                 SystemFacilities::pasteboard(), clipboardRestore,
                                 [](int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); },
                                 [](int ms, std::function<void()> work) {
                                     QTimer::singleShot(ms, QCoreApplication::instance(), std::move(work));
                                 }});
    const QString text = mixedText(200);
    for (int round = 0; round < 3; ++round) {
        rig.sendToTarget(QStringLiteral("set "));
        rig.settledTargetText(std::chrono::milliseconds(200));
        QElapsedTimer timer;
        timer.start();
        typing.insertText(text);
        const double returned = milliseconds(timer);
        const double arrived = waitForText(rig, text, timer);
        const QString got = rig.settledTargetText(std::chrono::milliseconds(200));
        const bool intact = got == text;
        std::printf("typing 200 characters (100 non-ASCII): returned after %.1f ms, all arrived after %.1f ms, intact=%s\n",
                    returned, arrived, intact ? "yes" : "no");
        if (!intact)
            std::printf("  expected %s\n  received %s\n", qPrintable(text), qPrintable(got));
        passed = passed && intact && arrived >= 0 && arrived <= 600;
    }

    // AT-SPI
    TextInsertionService service;
    for (int attempt = 0; attempt < 100 && !SystemFacilities::accessibility().focusedElement().ok(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rig.sendToTarget(QStringLiteral("set "));
    rig.settledTargetText(std::chrono::milliseconds(200));
    std::vector<double> times;
    QString expected;
    for (int i = 0; i < 20; ++i) {
        const QString word = QStringLiteral("wörd%1 ").arg(i);
        expected += word;
        QElapsedTimer timer;
        timer.start();
        service.insertText(word);
        times.push_back(milliseconds(timer));
    }
    const bool intact = rig.settledTargetText(std::chrono::milliseconds(300)) == expected;
    std::sort(times.begin(), times.end());
    std::printf("AT-SPI insertion (focus search, insert, read back), 20 runs: median %.1f ms, max %.1f ms, intact=%s\n",
                times[times.size() / 2], times.back(), intact ? "yes" : "no");
    passed = passed && intact && times.back() <= 50;

    // A hung target: the AT-SPI calls give up after their timeout and the text is typed instead.
    kill(rig.targetPid(), SIGSTOP);
    QElapsedTimer hung;
    hung.start();
    service.insertText(QStringLiteral("after"));
    const double hungMs = milliseconds(hung);
    kill(rig.targetPid(), SIGCONT);
    const bool arrived = rig.settledTargetText(std::chrono::milliseconds(500)) == expected + QStringLiteral("after");
    std::printf("insertion into a stopped target: returned after %.0f ms, text arrived once resumed=%s\n", hungMs,
                arrived ? "yes" : "no");
    passed = passed && arrived;

    rig.stop();
    return passed ? 0 : 1;
}
