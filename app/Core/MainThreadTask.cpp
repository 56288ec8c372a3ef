#include "MainThreadTask.h"

#include "Log.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace {

// The parameter is taken by value so the callable (and what its coroutine captured) lives in
// this frame for as long as the task runs.
QCoro::Task<> runAndLogFailure(std::function<QCoro::Task<>()> body)
{
    try {
        co_await body();
    } catch (const std::exception& error) {
        logLine(QStringLiteral("❌ Task failed: %1").arg(QString::fromUtf8(error.what())));
    } catch (...) {
        logLine(QStringLiteral("❌ Task failed: unknown error"));
    }
}

}  // namespace

void startOnMainThread(std::function<QCoro::Task<>()> body)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [body = std::move(body)]() { runAndLogFailure(body); }, Qt::QueuedConnection);
}
