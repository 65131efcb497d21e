// The worker pool wakes one sleeping thread per burst of jobs and the woken threads wake the
// rest: a burst must still reach every thread, and no job may be left waiting.
#include "support/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vexa {
namespace {

using namespace std::chrono_literals;

// Jobs that each wait until all of them run at once: they finish only when the burst woke
// every thread of the pool.
TEST(WorkerPool, ABurstPostedToSleepingThreadsRunsOnAllOfThem) {
    constexpr int kThreads = 4;
    TWorkerPool pool(kThreads);
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(2ms);  // every thread asleep again
        std::mutex lock;
        std::condition_variable changed;
        int arrived = 0;
        int released = 0;
        for (int i = 0; i < kThreads; ++i)
            pool.Post([&] {
                std::unique_lock<std::mutex> hold(lock);
                ++arrived;
                changed.notify_all();
                const bool all = changed.wait_for(hold, 10s, [&] { return arrived == kThreads; });
                released += all;
                changed.notify_all();
            });
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, 20s, [&] { return released == kThreads; }))
            << "round " << round << ": " << arrived << " of " << kThreads << " jobs ran at once";
    }
}

TEST(WorkerPool, EveryJobRunsWhateverThePostersDo) {
    std::atomic<int> done = 0;
    {
        TWorkerPool pool(3);
        std::thread posters[2];
        for (std::thread& poster : posters)
            poster = std::thread([&] {
                for (int i = 0; i < 5000; ++i) {
                    pool.Post([&] { done.fetch_add(1, std::memory_order_relaxed); });
                    if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // let the pool sleep
                }
            });
        for (std::thread& poster : posters) poster.join();
    }  // the pool's end waits for the jobs already posted
    EXPECT_EQ(done.load(), 10000);
}

}  // namespace
}  // namespace vexa
