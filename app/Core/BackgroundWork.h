#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <type_traits>

// Runs `work` and settles `promise` with its result or with exactly what it threw, so an awaiting
// coroutine sees the original exception, not a wrapper.
template <class Result, class Work>
void settlePromise(QPromise<Result>& promise, Work& work)
{
    try {
        if constexpr (std::is_void_v<Result>)
            work();
        else
            promise.addResult(work());
    } catch (...) {
        promise.setException(std::current_exception());
    }
    promise.finish();
}

// Runs blocking `work` on a pool thread; the awaiting coroutine resumes on its own thread.
template <class Work>
QCoro::Task<std::invoke_result_t<Work&>> runInBackground(Work work)
{
    using Result = std::invoke_result_t<Work&>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start(
        [promise, work = std::move(work)]() mutable { settlePromise(*promise, work); });
    if constexpr (std::is_void_v<Result>)
        co_await future;
    else
        co_return co_await future;
}
