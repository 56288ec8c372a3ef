#pragma once

#include "BackgroundWork.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>
#include <type_traits>

// A named worker thread that runs posted work one item at a time, in posting order.
class SerialQueue {
public:
    explicit SerialQueue(const QString& label);
    ~SerialQueue();  // runs what is still queued, then ends the thread

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    QString label() const { return m_label; }

    void post(std::function<void()> work);

    // Runs `work` on the queue; the awaiting coroutine resumes on its own (main) thread with the
    // result, or with what `work` threw.
    template <class Work>
    QCoro::Task<std::invoke_result_t<Work&>> run(Work work);

private:
    QString m_label;
    QThread m_thread;
    std::unique_ptr<QObject> m_context;  // lives in m_thread; posted work is queued to it
};

template <class Work>
QCoro::Task<std::invoke_result_t<Work&>> SerialQueue::run(Work work)
{
    using Result = std::invoke_result_t<Work&>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    post([promise, work = std::move(work)]() mutable { settlePromise(*promise, work); });
    // Awaiting a future rethrows the exception it holds.
    if constexpr (std::is_void_v<Result>)
        co_await future;
    else
        co_return co_await future;
}
