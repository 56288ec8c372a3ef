#pragma once

#include <sys/types.h>

#include <optional>

// The process that owns the window manager's active window (_NET_ACTIVE_WINDOW, _NET_WM_PID),
// when both are known.
std::optional<pid_t> activeWindowProcess();
