// The engine's step threads: every index of every region runs exactly once,
// whatever the chunking, concurrent callers each get their whole range, and a
// worker index is never used by two chunks at once (callers keep scratch per worker).
#include "src/StepThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using ambrel::StepThreads;

// Runs `regions` regions of n indices on the pool; every count must end at `regions`.
void expectEachIndexOnce(StepThreads& pool, int n, int chunk, int regions) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    for (int r = 0; r < regions; ++r)
        pool.forEach(n, chunk, [&](int b, int e) {
            ASSERT_LE(0, b);
            ASSERT_LT(b, e);
            ASSERT_LE(e, n);
            for (int i = b; i < e; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
        });
    for (int i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), regions) << "index " << i;
}

TEST(StepThreads, EveryIndexRunsOnceAcrossManyRegions) {
    struct Case {
        int threads, n, chunk;
    };
    for (const Case c : {Case{1, 100, 7}, Case{2, 1, 64}, Case{2, 64, 64}, Case{2, 65, 64}, Case{2, 51864, 512},
                         Case{3, 1000, 1}, Case{2, 8, 1}}) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, n " << c.n << ", chunk " << c.chunk);
        StepThreads pool(c.threads);
        expectEachIndexOnce(pool, c.n, c.chunk, 300);
        pool.forEach(0, 4, [](int, int) { FAIL() << "an empty range runs nothing"; });
    }
}

TEST(StepThreads, ConcurrentCallersEachGetTheirWholeRange) {
    StepThreads pool(2);
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) callers.emplace_back([&] { expectEachIndexOnce(pool, 777, 5, 200); });
    for (auto& c : callers) c.join();
}

TEST(StepThreads, AWorkerIndexRunsOneChunkAtATime) {
    for (const int threads : {1, 2, 3}) {
        StepThreads pool(threads);
        ASSERT_EQ(pool.size(), threads);
        std::vector<std::atomic<int>> busy(static_cast<size_t>(threads));
        std::atomic<int> indices{0};
        for (int r = 0; r < 200; ++r)
            pool.forEachWorker(64, 1, [&](int worker, int b, int e) {
                ASSERT_LE(0, worker);
                ASSERT_LT(worker, threads);
                ASSERT_EQ(busy[static_cast<size_t>(worker)].fetch_add(1), 0) << "worker " << worker << " already busy";
                std::this_thread::yield(); // lets another chunk start meanwhile
                busy[static_cast<size_t>(worker)].fetch_sub(1);
                indices.fetch_add(e - b);
            });
        EXPECT_EQ(indices.load(), 200 * 64) << threads << " threads";
    }
}

} // namespace
