#include "support/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace vexa {

namespace {

std::atomic<int64_t> startedInProcess = 0;

}  // namespace

TWorkerPool::TWorkerPool(int threads) : FMost(std::max(threads, 1)) {
    FThreads.reserve(static_cast<size_t>(FMost));
}

TWorkerPool::~TWorkerPool() {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FStopping = true;
    }
    FWake.notify_all();
    FWakeDedicated.notify_all();
    // Taken one at a time under the lock: a job that is still running may start a thread.
    for (;;) {
        std::thread thread;
        {
            std::lock_guard<std::mutex> hold(FLock);
            std::vector<std::thread>& from = FThreads.empty() ? FDedicatedThreads : FThreads;
            if (from.empty()) break;
            thread = std::move(from.back());
            from.pop_back();
        }
        thread.join();
    }
}

// Waking a sleeping thread is a system call, on a virtual machine an interrupt to another
// core as well: tens of microseconds, more than a small job. The poster wakes one sleeper only
// when no wake-up is on its way, and each woken thread that leaves jobs behind wakes the next,
// so a burst of jobs costs the poster one wake-up. A thread is started for a job that no
// sleeper (woken or not) or starting thread will take: busy threads may stay busy.
void TWorkerPool::Post(std::function<void()> job) {
    Queue(std::move(job), FJobs);
}

void TWorkerPool::PostFirst(std::function<void()> job) {
    Queue(std::move(job), FFirst);
}

void TWorkerPool::Queue(std::function<void()> job, std::deque<std::function<void()>>& queue) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(FLock);
        queue.push_back(std::move(job));
        wake = FWaking == 0 && FSleeping > 0;
        if (wake) ++FWaking;
        if (static_cast<int>(FThreads.size()) < FMost &&
            FFirst.size() + FJobs.size() > static_cast<size_t>(FSleeping + FStarting)) {
            try {
                ++FStarting;
                StartThread(FThreads, [this] { Work(); });
            } catch (...) {  // no thread to be had now
                --FStarting;
                // The threads there are take the job in their turn; with none, nothing would.
                if (FThreads.empty()) {
                    queue.pop_back();
                    throw;
                }
            }
        }
    }
    if (wake) FWake.notify_one();
}

void TWorkerPool::PostDedicated(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> hold(FLock);
        if (FDedicatedIdle <= FDedicatedJobs.size()) {
            StartThread(FDedicatedThreads, [this, job = std::move(job)]() mutable {
                job();
                job = nullptr;
                WorkDedicated();
            });
            return;
        }
        FDedicatedJobs.push_back(std::move(job));
    }
    FWakeDedicated.notify_one();
}

// With the lock held.
void TWorkerPool::StartThread(std::vector<std::thread>& into, std::function<void()> body) {
    into.emplace_back(std::move(body));
    ++FStarted;
    startedInProcess.fetch_add(1, std::memory_order_relaxed);
}

int TWorkerPool::Started() const {
    std::lock_guard<std::mutex> hold(FLock);
    return FStarted;
}

int64_t TWorkerPool::StartedInProcess() {
    return startedInProcess.load(std::memory_order_relaxed);
}

int TWorkerPool::ThreadsFor(int requested) {
    if (requested > 0) return requested;
    // Asked once: the C library reads a file of the system's for every answer.
    static const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return cores;
}

void TWorkerPool::Work() {
    std::unique_lock<std::mutex> hold(FLock);
    --FStarting;
    for (;;) {
        while (!FStopping && FFirst.empty() && FJobs.empty()) {
            ++FSleeping;
            FWake.wait(hold);
            --FSleeping;
            if (FWaking > 0) --FWaking;
        }
        std::deque<std::function<void()>>& queue = FFirst.empty() ? FJobs : FFirst;
        if (queue.empty()) return;  // stopping, and nothing left to do
        std::function<void()> job = std::move(queue.front());
        queue.pop_front();
        const bool wakeNext = !(FFirst.empty() && FJobs.empty()) && FSleeping > FWaking;
        if (wakeNext) ++FWaking;
        hold.unlock();
        if (wakeNext) FWake.notify_one();
        job();
        job = nullptr;  // what the job holds goes before the lock is taken again
        hold.lock();
    }
}

void TWorkerPool::WorkDedicated() {
    std::unique_lock<std::mutex> hold(FLock);
    for (;;) {
        ++FDedicatedIdle;
        FWakeDedicated.wait(hold, [this] { return FStopping || !FDedicatedJobs.empty(); });
        --FDedicatedIdle;
        if (FDedicatedJobs.empty()) return;
        std::function<void()> job = std::move(FDedicatedJobs.front());
        FDedicatedJobs.pop_front();
        hold.unlock();
        job();
        job = nullptr;
        hold.lock();
    }
}

void TPoolJobs::Post(std::function<void()> job) {
    PostCounted(std::move(job), &TWorkerPool::Post);
}

void TPoolJobs::PostFirst(std::function<void()> job) {
    PostCounted(std::move(job), &TWorkerPool::PostFirst);
}

void TPoolJobs::PostDedicated(std::function<void()> job) {
    PostCounted(std::move(job), &TWorkerPool::PostDedicated);
}

void TPoolJobs::PostCounted(std::function<void()> job,
                            void (TWorkerPool::*post)(std::function<void()>)) {
    {
        std::lock_guard<std::mutex> hold(FLock);
        ++FPending;
    }
    try {
        (FPool.*post)(Counted(std::move(job)));
    } catch (...) {
        Done();  // it will never run
        throw;
    }
}

void TPoolJobs::Wait() {
    std::unique_lock<std::mutex> hold(FLock);
    FIdle.wait(hold, [this] { return FPending == 0; });
}

std::function<void()> TPoolJobs::Counted(std::function<void()> job) {
    return [this, job = std::move(job)]() mutable {
        job();
        job = nullptr;  // what the job holds goes before its owner may
        Done();
    };
}

// Told under the lock: the owner may go as soon as the waiter sees the count at zero.
void TPoolJobs::Done() {
    const std::lock_guard<std::mutex> hold(FLock);
    if (--FPending == 0) FIdle.notify_all();
}

}  // namespace vexa
