/*
 * Checks SerialQueue, which runs closures one at a time, in the order posted, on a single worker
 * thread named after the queue. post hands work off without waiting. run returns an awaitable that
 * resumes the awaiting coroutine on its own thread with the closure's result, or rethrows what the
 * closure threw.
 */
#include "Core/SerialQueue.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QThread>
#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(SerialQueueTest, RunsPostedWorkInOrderOnOneNamedWorkerThread)
{
    std::vector<int> order;
    std::vector<QThread*> threads;
    QString threadName;
    {
        // The name given here becomes the worker thread's objectName.
        SerialQueue queue("com.murlo.testQueue");
        // Two thousand posts give reordering or a switch of thread plenty of chances to show.
        for (int i = 0; i < 2000; ++i) {
            queue.post([&, i] {
                order.push_back(i);
                threads.push_back(QThread::currentThread());
                threadName = QThread::currentThread()->objectName();
            });
        }
    }  // the destructor lets everything posted so far run

    // These vectors were filled only on the worker; they are read after the queue's destructor has
    // run.
    ASSERT_EQ(order.size(), 2000u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(order[i], i);
    // Every closure ran on the first closure's thread, and that thread is not the main one.
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 2000);
    EXPECT_NE(threads.front(), QCoreApplication::instance()->thread());
    EXPECT_EQ(threadName, "com.murlo.testQueue");
}

TEST(SerialQueueTest, AwaitedWorkReturnsItsResultOnTheCallersThread)
{
    SerialQueue queue("com.murlo.testQueue");
    // Records both the thread that ran the work and the thread the coroutine came back on.
    auto outcome = [&]() -> QCoro::Task<std::pair<QThread*, QThread*>> {
        QThread* workThread = co_await queue.run([] { return QThread::currentThread(); });
        co_return std::make_pair(workThread, QThread::currentThread());
    };
    // waitFor runs the main event loop until the task finishes, so the resumption can land on the
    // main thread.
    const auto [workThread, resumedOn] = QCoro::waitFor(outcome());
    EXPECT_NE(workThread, QCoreApplication::instance()->thread());
    EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
}

TEST(SerialQueueTest, AwaitedWorkRethrowsWhatItThrew)
{
    SerialQueue queue("com.murlo.testQueue");
    auto caught = [&]() -> QCoro::Task<QString> {
        try {
            // The exception is thrown on the worker and must surface here, at the co_await.
            co_await queue.run([] { throw std::runtime_error("write failed"); });
        } catch (const std::runtime_error& error) {
            co_return QString::fromUtf8(error.what());
        }
        // Reached only if nothing was thrown; the empty string then fails the check.
        co_return QString();
    };
    EXPECT_EQ(QCoro::waitFor(caught()), "write failed");
}

}  // namespace
