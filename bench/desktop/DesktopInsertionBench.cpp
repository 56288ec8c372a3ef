// Text insertion speed on the desktop rig, into the target app:
//  - typing 200 characters, half of them outside the layout, through synthesized key events
//    (target: every character arrives within 150 ms);
//  - the same into a target that spends 5 ms on every key press (target: every character arrives);
//  - inserting through AT-SPI, finding the focus included (target: at most 50 ms);
//  - finding the focused field of a window with 6000 list rows, from the bus's focus events and
//    by searching the window (target: at most 150 ms).
// Prints one line per measurement; exits non-zero when a target is missed or text is lost.
#include "support/DesktopRig.h"

#include "Services/SystemFacilities.h"
#include "Services/TextInsertionService.h"

#include "input/Accessibility.h"
#include "input/linux/AtSpiAccessibility.h"
#include "system/AccessibilityTrust.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <memory>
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
    for (const int keyDelay : {0, 5}) {
        rig.startTarget({QStringLiteral(TARGET_APP_PATH), QStringLiteral("--key-delay-ms"), QString::number(keyDelay)});
        for (int round = 0; round < 3; ++round) {
            rig.sendToTarget(QStringLiteral("set "));
            rig.settledTargetText(std::chrono::milliseconds(700));  // the spare keys are cleared meanwhile
            QElapsedTimer timer;
            timer.start();
            typing.insertText(text);
            const double returned = milliseconds(timer);
            const double arrived = waitForText(rig, text, timer);
            const QString got = rig.settledTargetText(std::chrono::milliseconds(200));
            const bool intact = got == text;
            std::printf("typing 200 characters (100 outside the layout), %d ms per key press in the target: "
                        "returned after %.1f ms, all arrived after %.1f ms, intact=%s\n",
                        keyDelay, returned, arrived, intact ? "yes" : "no");
            if (!intact)
                std::printf("  expected %s\n  received %s\n", qPrintable(text), qPrintable(got));
            passed = passed && intact && arrived >= 0 && (keyDelay > 0 || arrived <= 150);
        }
    }
    rig.startTarget();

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

    // The focus in a window with 6000 list rows
    rig.startTarget({QStringLiteral(TARGET_APP_PATH), QStringLiteral("--rows"), QStringLiteral("6000")});
    for (int attempt = 0; attempt < 100 && !SystemFacilities::accessibility().focusedElement().ok(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const bool events : {true, false}) {
        std::vector<double> found;
        bool allFound = true;
        for (int i = 0; i < 10; ++i) {
            // A watch made after the field took the focus has heard no event of it: it searches.
            std::unique_ptr<AtSpiAccessibility> searching;
            if (!events)
                searching = std::make_unique<AtSpiAccessibility>();
            Accessibility& accessibility = events ? SystemFacilities::accessibility() : *searching;
            QElapsedTimer timer;
            timer.start();
            allFound = accessibility.focusedElement().ok() && allFound;
            found.push_back(milliseconds(timer));
        }
        std::sort(found.begin(), found.end());
        std::printf("focused field of a window with 6000 rows, %s, 10 runs: median %.1f ms, max %.1f ms, found=%s\n",
                    events ? "from focus events" : "searched", found[found.size() / 2], found.back(),
                    allFound ? "yes" : "no");
        passed = passed && allFound && found.back() <= 150;
    }

    rig.stop();
    return passed ? 0 : 1;
}
