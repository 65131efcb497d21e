#include "support/worker_pool.h"

#include <algorithm>
#include <utility>

namespace vexa {

TWorkerPool::TWorkerPool(int threads) {
    const int n = std::max(threads, 1);
    FThreads.reserve(static_cast<size_t>(n));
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

// Waking a sleeping thread is a system call, on a virtual machine an interrupt to another
// core as well: tens of microseconds, more than a small job. The poster wakes one sleeper only
// when no wake-up is on its way, and each woken thread that leaves jobs behind wakes the next,
// so a burst of jobs costs the poster one wake-up.
void TWorkerPool::Post(std::function<void()> job) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(FLock);
        FJobs.push_back(std::move(job));
        wake = FWaking == 0 && FSleeping > 0;
        if (wake) ++FWaking;
    }
    if (wake) FWake.notify_one();
}

int TWorkerPool::ThreadsFor(int requested) {
    if (requested > 0) return requested;
    // Asked once: the C library reads a file of the system's for every answer.
    static const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return cores;
}

void TWorkerPool::Work() {
    std::unique_lock<std::mutex> hold(FLock);
    for (;;) {
        while (!FStopping && FJobs.empty()) {
            ++FSleeping;
            FWake.wait(hold);
            --FSleeping;
            if (FWaking > 0) --FWaking;
        }
        if (FJobs.empty()) return;  // stopping, and nothing left to do
        std::function<void()> job = std::move(FJobs.front());
        FJobs.pop_front();
        const bool wakeNext = !FJobs.empty() && FSleeping > FWaking;
        if (wakeNext) ++FWaking;
        hold.unlock();
        if (wakeNext) FWake.notify_one();
        job();
        job = nullptr;  // what the job holds goes before the lock is taken again
        hold.lock();
    }
}

}  // namespace vexa
