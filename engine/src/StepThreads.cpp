#include "src/StepThreads.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ambrel {

namespace {
inline void pause() {
#if defined(__x86_64__)
    _mm_pause();
#endif
}
// About 50 us of polling before a helper sleeps: longer than the serial work
// between two regions of a step, far shorter than the time between steps.
constexpr int kSpins = 20000;
// About 5 us: a chunk still running on a helper that has its core ends sooner.
constexpr int kSpinsBeforeYield = 2000;
} // namespace

StepThreads::StepThreads(int threads) {
    for (int i = 1; i < threads; ++i) helpers_.emplace_back([this, i] { helper(i); });
}

StepThreads::~StepThreads() {
    stop_.store(true);
    gen_.fetch_add(1);
    gen_.notify_all();
    for (auto& t : helpers_) t.join();
}

// The claim word: region generation (24 bits) | chunk count (20) | next chunk (20).
namespace {
constexpr uint64_t kMask20 = (1u << 20) - 1;
uint64_t claimWord(uint32_t gen, int chunks) {
    return (static_cast<uint64_t>(gen & 0xffffffu) << 40) | (static_cast<uint64_t>(chunks) << 20);
}
} // namespace

// Claims chunks of region `gen` until none is left. The job fields are read only
// after a successful claim: the region cannot end while a claimed chunk is running.
void StepThreads::claimAndRun(uint32_t gen, int worker) {
    uint64_t cur = next_.load();
    for (;;) {
        if ((cur >> 40) != (gen & 0xffffffu)) return;
        const uint64_t idx = cur & kMask20, chunks = (cur >> 20) & kMask20;
        if (idx >= chunks) return;
        if (!next_.compare_exchange_weak(cur, cur + 1)) continue;
        const int chunk = chunk_.load(std::memory_order_relaxed);
        const int b = static_cast<int>(idx) * chunk;
        fn_.load(std::memory_order_relaxed)(ctx_.load(std::memory_order_relaxed), worker, b,
                                            std::min(n_.load(std::memory_order_relaxed), b + chunk));
        done_.fetch_add(1);
        cur = next_.load();
    }
}

void StepThreads::helper(int worker) {
    uint32_t seen = 0;
    while (!stop_.load()) {
        uint32_t g = gen_.load();
        for (int i = 0; g == seen && i < kSpins; ++i) {
            pause();
            g = gen_.load(std::memory_order_relaxed);
        }
        if (g == seen) {
            gen_.wait(seen);
            continue;
        }
        seen = g;
        claimAndRun(g, worker);
    }
}

void StepThreads::run(int n, int chunk, Fn fn, void* ctx) {
    if (n <= 0) return;
    const int chunks = (n + chunk - 1) / chunk;
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (helpers_.empty() || chunks == 1 || !lock.owns_lock()) {
        fn(ctx, 0, 0, n);
        return;
    }
    const uint32_t gen = gen_.load() + 1;
    fn_.store(fn);
    ctx_.store(ctx);
    n_.store(n);
    chunk_.store(chunk);
    done_.store(0);
    next_.store(claimWord(gen, chunks));
    gen_.store(gen);
    gen_.notify_all();
    claimAndRun(gen, 0);
    // Only chunks a helper is still working on remain. A helper that was descheduled
    // (another program took its core) may need this core: yield after a short spin.
    for (int i = 0; done_.load() != chunks; ++i) {
        if (i < kSpinsBeforeYield) pause();
        else std::this_thread::yield();
    }
}

} // namespace ambrel
