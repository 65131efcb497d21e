// The worker pool wakes one sleeping thread per burst of jobs and the woken threads wake the
// rest: a burst must still reach every thread, and no job may be left waiting. Threads start
// only as jobs need them, never beyond the cap, and a dedicated job runs beside a full pool.
#include "support/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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

// Holds every job that calls Enter until Release, counting how many are held at once.
class TGate {
  public:
    void Enter() {
        std::unique_lock<std::mutex> hold(FLock);
        ++FInside;
        FMostInside = std::max(FMostInside, FInside);
        FChanged.notify_all();
        FChanged.wait(hold, [this] { return FOpen; });
        --FInside;
    }
    void Release() {
        const std::lock_guard<std::mutex> hold(FLock);
        FOpen = true;
        FChanged.notify_all();
    }
    bool WaitInside(int n) {
        std::unique_lock<std::mutex> hold(FLock);
        return FChanged.wait_for(hold, 20s, [&] { return FInside >= n; });
    }
    int MostInside() {
        const std::lock_guard<std::mutex> hold(FLock);
        return FMostInside;
    }

  private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FInside = 0;
    int FMostInside = 0;
    bool FOpen = false;
};

TEST(WorkerPool, ThreadsStartAsJobsNeedThemAndNeverBeyondTheCap) {
    TWorkerPool pool(3);
    EXPECT_EQ(pool.Started(), 0);
    EXPECT_EQ(pool.Size(), 3);  // what posters size their work by
    {
        TPoolJobs jobs(pool);
        jobs.Post([] {});
        jobs.Post([] {});
    }
    EXPECT_GE(pool.Started(), 1);
    EXPECT_LE(pool.Started(), 2);

    TGate gate;
    TPoolJobs jobs(pool);
    for (int i = 0; i < 20; ++i) jobs.Post([&gate] { gate.Enter(); });
    ASSERT_TRUE(gate.WaitInside(3));
    gate.Release();
    jobs.Wait();
    EXPECT_EQ(gate.MostInside(), 3);
    EXPECT_EQ(pool.Started(), 3);
}

// A job that waits for a partner posted after it: on a pool of one, the partner posted as an
// ordinary job would wait behind it for ever.
TEST(WorkerPool, ADedicatedJobRunsBesideAFullPool) {
    TWorkerPool pool(1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TGate gate;
        TPoolJobs jobs(pool);
        jobs.Post([&gate] { gate.Enter(); });
        jobs.Post([&gate] { gate.Enter(); });  // queued behind the first
        ASSERT_TRUE(gate.WaitInside(1));
        jobs.PostDedicated([&gate] { gate.Release(); });
        jobs.Wait();
    }
}

// Work the caller will wait for goes before the queue of jobs no thread has taken, in the
// order it was posted.
TEST(WorkerPool, JobsPostedFirstGoBeforeTheQueue) {
    TWorkerPool pool(1);
    TGate gate;
    std::string order;  // written by the pool's one thread only
    {
        TPoolJobs jobs(pool);
        jobs.Post([&gate] { gate.Enter(); });
        ASSERT_TRUE(gate.WaitInside(1));
        jobs.Post([&order] { order += 'a'; });
        jobs.Post([&order] { order += 'b'; });
        jobs.PostFirst([&order] { order += '1'; });
        jobs.PostFirst([&order] { order += '2'; });
        gate.Release();
    }
    EXPECT_EQ(order, "12ab");
}

// Each part of a run waits for its own jobs only: a partner of another part that is still
// running (a dedicated job waiting for its caller) does not hold it up.
TEST(WorkerPool, PoolJobsWaitForTheirOwnJobsOnly) {
    TWorkerPool pool(2);
    TGate gate;
    TPoolJobs waiting(pool);
    waiting.PostDedicated([&gate] { gate.Enter(); });
    ASSERT_TRUE(gate.WaitInside(1));
    std::atomic<int> done = 0;
    {
        TPoolJobs quick(pool);
        for (int i = 0; i < 10; ++i) quick.Post([&done] { done.fetch_add(1); });
    }  // waits for its ten
    EXPECT_EQ(done.load(), 10);
    gate.Release();
    waiting.Wait();
}

}  // namespace
}  // namespace vexa
