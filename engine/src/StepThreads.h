// The engine's worker threads: the decoder's matrix-vector products and every
// parallel phase of the encoder. A decoder step has dozens of short parallel
// regions, so the helpers spin briefly between them instead of sleeping, and work
// is handed out in chunks: a helper that is descheduled costs at most one chunk,
// never a share fixed in advance.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ambrel {

class StepThreads {
public:
    // `threads` counts the calling thread: 1 runs everything on the caller.
    explicit StepThreads(int threads);
    ~StepThreads();
    StepThreads(const StepThreads&) = delete;
    StepThreads& operator=(const StepThreads&) = delete;

    // Calls f(begin, end) over [0, n) in chunks of `chunk`. Only one caller at a time
    // gets the helpers; a concurrent caller (another transcription) runs alone.
    template <class F>
    void forEach(int n, int chunk, F&& f) {
        auto call = [](void* ctx, int, int b, int e) { (*static_cast<F*>(ctx))(b, e); };
        run(n, chunk, call, &f);
    }
    // As forEach, calling f(worker, begin, end): worker in [0, size()) names the thread
    // running the chunk (0 is the caller), so callers can keep scratch memory per worker.
    template <class F>
    void forEachWorker(int n, int chunk, F&& f) {
        auto call = [](void* ctx, int worker, int b, int e) { (*static_cast<F*>(ctx))(worker, b, e); };
        run(n, chunk, call, &f);
    }
    // Threads that may run chunks, the caller included.
    int size() const { return static_cast<int>(helpers_.size()) + 1; }

private:
    using Fn = void (*)(void*, int, int, int);
    void run(int n, int chunk, Fn fn, void* ctx);
    void claimAndRun(uint32_t gen, int worker);
    void helper(int worker);

    std::vector<std::thread> helpers_;
    std::mutex busy_;
    std::atomic<uint32_t> gen_{0};  // bumped to publish a region (helpers wait on it)
    std::atomic<uint64_t> next_{0}; // claim word, see claimAndRun
    std::atomic<int> done_{0};      // chunks finished in the current region
    std::atomic<bool> stop_{false};
    std::atomic<Fn> fn_{nullptr};
    std::atomic<void*> ctx_{nullptr};
    std::atomic<int> n_{0}, chunk_{1};
};

} // namespace ambrel
