// The engine's cancellation point: checked only on the calling thread between parallel
// regions, so no step thread is left working when it throws.
#pragma once

#include "ambrel/Error.h"

#include <atomic>

namespace ambrel {

inline void throwIfCancelled(const std::atomic<bool>* cancelled) {
    if (cancelled && cancelled->load(std::memory_order_relaxed)) throw CancelledError();
}

} // namespace ambrel
