/*
 * Post appends a job to one locked queue and wakes one thread. The threads loop in Work, taking
 * jobs in posting order and running them outside the lock, so jobs overlap and may post others.
 * The destructor sets the stop flag, and a thread leaves only once the queue is empty.
 */
#include "support/worker_pool.h"

#include <algorithm>
#include <utility>

namespace vexa {

TWorkerPool::TWorkerPool(int threads) {
    const int n = std::max(threads, 1);
    FThreads.reserve(static_cast<size_t>(n));
    // Work can start before the constructor ends; FThreads is declared last, so the lock and queue
    // already exist.
    for (int i = 0; i < n; ++i) FThreads.emplace_back([this] { Work(); });
}

TWorkerPool::~TWorkerPool() {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FStopping = true;
    }
    FWake.notify_all();
    for (std::thread& t : FThreads) t.join();
}

void TWorkerPool::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FJobs.push_back(std::move(job));
    }
    FWake.notify_one();
}

int TWorkerPool::ThreadsFor(int requested) {
    if (requested > 0) return requested;
    // Asked once: the C library reads a file of the system's for every answer.
    static const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return cores;
}

void TWorkerPool::Work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> hold(FLock);
            FWake.wait(hold, [this] { return FStopping || !FJobs.empty(); });
            if (FJobs.empty()) return;  // stopping, and nothing left to do
            job = std::move(FJobs.front());
            FJobs.pop_front();
        }
        job();
    }
}

}  // namespace vexa
