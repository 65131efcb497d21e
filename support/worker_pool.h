// The worker threads of one run, taking jobs from one queue. The engine's parallel work
// (packing entries ahead, deflating the chunks of one large source, decoding entries ahead,
// finishing files) posts jobs here; what a job produces goes back through whatever the poster
// gave it (a std::promise, a slot of its own). Jobs must not throw: each catches what it
// raises and hands it back.
//
// Threads start as the jobs need them, up to the run's setting: a run of two small entries
// starts no more threads than the jobs it posts, and one that posts nothing starts none.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa {

class TWorkerPool {
  public:
    // At most `threads` posted jobs run at once (at least one).
    explicit TWorkerPool(int threads);
    // Waits for the jobs already posted, then joins the threads.
    ~TWorkerPool();
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    void Post(std::function<void()> job);
    // Before every job posted with Post that no thread has taken yet: for work the caller's
    // thread waits for when it ends an entry (a file's pages made ready, files finished),
    // which behind a long queue of entries decoded ahead would hold it up.
    void PostFirst(std::function<void()> job);
    // Runs `job` at once on a thread of its own, beside whatever else is queued or running:
    // for a job that waits for its poster (a partner the caller's thread hands work to and
    // waits for in turn), which behind a full pool would wait forever. Such threads are kept
    // for the next such job and never count against Size().
    void PostDedicated(std::function<void()> job);
    // The posted jobs that may run at once.
    int Size() const { return FMost; }
    // Threads this pool started so far, and all pools of the process together.
    int Started() const;
    static int64_t StartedInProcess();

    // The threads a setting of `requested` means: 0 or less is one per core.
    static int ThreadsFor(int requested);

  private:
    void Queue(std::function<void()> job, std::deque<std::function<void()>>& queue);
    void StartThread(std::vector<std::thread>& into, std::function<void()> body);
    void Work();
    void WorkDedicated();

    const int FMost;
    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FFirst;  // taken before FJobs
    std::deque<std::function<void()>> FJobs;
    bool FStopping = false;
    int FSleeping = 0;  // threads waiting for a job
    int FWaking = 0;    // of those, woken and not yet running
    int FStarting = 0;  // started and not yet looking for a job
    int FStarted = 0;
    std::vector<std::thread> FThreads;
    // Dedicated jobs, and the threads kept for them.
    std::condition_variable FWakeDedicated;
    std::deque<std::function<void()>> FDedicatedJobs;
    size_t FDedicatedIdle = 0;
    std::vector<std::thread> FDedicatedThreads;
};

// The jobs one part of a run posts to the run's pool, waited for together: they refer to the
// part, which must not go while one of them is queued or running (the pool outlives it).
class TPoolJobs {
  public:
    explicit TPoolJobs(TWorkerPool& pool) : FPool(pool) {}
    ~TPoolJobs() { Wait(); }
    TPoolJobs(const TPoolJobs&) = delete;
    TPoolJobs& operator=(const TPoolJobs&) = delete;

    void Post(std::function<void()> job);
    void PostFirst(std::function<void()> job);
    void PostDedicated(std::function<void()> job);
    // Until every job posted so far has run.
    void Wait();

  private:
    // Posts `job` by `post`, counted until it has run.
    void PostCounted(std::function<void()> job, void (TWorkerPool::*post)(std::function<void()>));
    std::function<void()> Counted(std::function<void()> job);
    void Done();

    TWorkerPool& FPool;
    std::mutex FLock;
    std::condition_variable FIdle;
    int FPending = 0;
};

}  // namespace vexa
