// A fixed set of worker threads taking jobs from one queue. The engine's parallel work (packing
// entries ahead, deflating the chunks of one large source, decoding entries ahead) posts jobs
// here; what a job produces goes back through whatever the poster gave it (a std::promise, a
// slot of its own). Jobs must not throw: each catches what it raises and hands it back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa {

class TWorkerPool {
  public:
    explicit TWorkerPool(int threads);
    // Waits for the jobs already posted, then joins the threads.
    ~TWorkerPool();
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    void Post(std::function<void()> job);
    int Size() const { return static_cast<int>(FThreads.size()); }

    // The threads a setting of `requested` means: 0 or less is one per core.
    static int ThreadsFor(int requested);

  private:
    void Work();

    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FJobs;
    bool FStopping = false;
    int FSleeping = 0;  // threads waiting for a job
    int FWaking = 0;    // of those, woken and not yet running
    std::vector<std::thread> FThreads;
};

}  // namespace vexa
