#pragma once

#include <QCoro/QCoroTask>
#include <functional>

// Starts `body` as a coroutine on the main thread once the current event has been handled.
// The task keeps itself alive until it ends; whatever it throws is logged, never lost.
// Callable from any thread.
void startOnMainThread(std::function<QCoro::Task<>()> body);
