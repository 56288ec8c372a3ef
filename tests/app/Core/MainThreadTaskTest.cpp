/*
 * Checks startOnMainThread, which launches a coroutine from a lambda and returns without waiting.
 * The task is queued to run after the event now being handled, keeps the lambda's captures alive
 * after the caller's scope ends, and resumes on the main thread. A task that throws is logged to
 * standard output as "❌ Task failed: " and the message, and other tasks go on.
 */
#include "Core/MainThreadTask.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Spins the event loop for up to 5 s and returns whether done became true.
bool waitUntil(const std::function<bool()>& done)
{
    return QTest::qWaitFor(done, 5000);
}

TEST(MainThreadTaskTest, RunsAfterTheCurrentEventNotWithinIt)
{
    QStringList order;
    // The start happens inside a timer event so there is a current event for the task to wait
    // behind.
    QTimer::singleShot(0, [&order] {
        order << "event begins";
        startOnMainThread([&order]() -> QCoro::Task<> {
            order << "task runs";
            co_return;
        });
        order << "event ends";
    });
    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (QStringList{"event begins", "event ends", "task runs"}));
}

TEST(MainThreadTaskTest, TaskOutlivesItsStarterAndResumesOnTheMainThread)
{
    auto finishedOn = std::make_shared<QThread*>(nullptr);
    {
        // Once this block ends, the only copy of owned is the lambda's capture, so reading "kept"
        // after the sleep shows the task kept its lambda alive.
        auto owned = std::make_shared<QString>("kept");
        startOnMainThread([owned, finishedOn]() -> QCoro::Task<> {
            co_await QCoro::sleepFor(30ms);
            if (*owned == "kept")
                *finishedOn = QThread::currentThread();
        });
    }
    ASSERT_TRUE(waitUntil([&] { return *finishedOn != nullptr; }));
    EXPECT_EQ(*finishedOn, QCoreApplication::instance()->thread());
}

TEST(MainThreadTaskTest, ThrowingTaskIsLoggedAndTheProcessLivesOn)
{
    bool later = false;
    // Failures are logged to standard output, so it is captured before any task starts.
    testing::internal::CaptureStdout();
    startOnMainThread([]() -> QCoro::Task<> {
        co_await QCoro::sleepFor(10ms);
        throw std::runtime_error("disk on fire");
    });
    // This one throws before its first suspension, covering a failure that happens at once.
    startOnMainThread([]() -> QCoro::Task<> {
        throw std::runtime_error("at once");
        co_return;
    });
    // Its 40 ms sleep outlasts the 10 ms one, so by the time later is set both failures should
    // have been logged.
    startOnMainThread([&later]() -> QCoro::Task<> {
        co_await QCoro::sleepFor(40ms);
        later = true;
    });
    ASSERT_TRUE(waitUntil([&] { return later; }));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("❌ Task failed: disk on fire\n"), std::string::npos) << output;
    EXPECT_NE(output.find("❌ Task failed: at once\n"), std::string::npos) << output;
}

}  // namespace
