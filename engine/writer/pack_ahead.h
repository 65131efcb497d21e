// Files of a packing run read and deflated ahead on worker threads, while the caller's thread
// writes the entries before them. Workers fire no events and decide nothing: at a file's turn
// the caller's thread takes what was made for it and packs the entry as it would have (events,
// names, skips, errors), only without reading and deflating it again. A file a worker could
// not read whole is packed from the file as before, so its errors surface in their place.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec/aes_crypto.h"
#include "engine/codec/encoders.h"
#include "platform/platform.h"
#include "support/worker_pool.h"

namespace vexa {

// Memory kept from job to job, grown when a job needs more, never zero-filled. Plain heap
// memory: a window of small files must not each hold a huge page.
class TJobMemory {
  public:
    std::span<uint8_t> Take(size_t Size);

  private:
    std::unique_ptr<uint8_t[]> FData;
    size_t FCapacity = 0;
};

// One file read whole, and deflated when the job asked for it.
struct TReadAhead {
    TJobMemory DataMemory;
    TJobMemory PackedMemory;
    std::span<const uint8_t> Data;
    std::span<uint8_t> Packed;  // empty when not deflated
    int64_t OpenedSize = 0;     // the size the open file had, as its source announces
    TFileFacts Facts;           // the file when opened: its turn finds it unchanged, or reads again
    int Level = 0;              // of Packed
    // Deflated at Level and not smaller, under a rule that stores such data: Packed is empty.
    bool Incompressible = false;
    // An AES entry's keys, derived ahead (the costly part of encrypting a small file).
    std::vector<uint8_t> AesSalt;
    std::optional<TAesCrypto> Aes;
    int AesStrength = 0;
    // Sealed (then Aes and Packed are spent): the bytes the AES entry holds between its
    // verifier and its code, encrypted and authenticated ahead; of Packed when SealedDeflated,
    // else of Data.
    std::span<uint8_t> Sealed;
    bool SealedDeflated = false;
    TAesCrypto::TVerifier AesVerifier{};
    TAesCrypto::TCode AesCode{};
};

class TPackAhead {
  public:
    struct TJob {
        int Index = 0;  // in the run's list of names
        std::string Name;
        const TSearchRec* Seen = nullptr;  // the walk's record; outlives the run's jobs
        bool Deflate = false;
    };
    struct TSettings {
        int Level = 6;
        int AesStrength = 0;   // 1..3: AES keys derived for each file; 0: none
        std::string Password;  // the AES password
        // Entries encrypted ahead too: only when no handler is to see the bytes encrypted.
        bool SealAes = false;
        // Data deflate does not make smaller are kept (and sealed) as they are.
        bool StoreIncompressible = false;
        uint16_t OpenMode = 0;
        uint32_t BufferSize = 8192;
    };
    // Larger files are packed by the caller's thread: the deflate of one large source has its
    // own way to all cores.
    static constexpr int64_t kLargestFile = kParallelDeflateFrom - 1;

    // Jobs in list order.
    TPackAhead(TWorkerPool& Workers, std::vector<TJob> Jobs, TSettings Settings);
    // Jobs not started are dropped; those running are waited for.
    ~TPackAhead();
    TPackAhead(const TPackAhead&) = delete;
    TPackAhead& operator=(const TPackAhead&) = delete;

    // What was made for the list's Index, waiting for it if a worker has it in hand; null when
    // it has no job or the worker could not read the file whole. Indexes are asked in order.
    std::unique_ptr<TReadAhead> Take(int Index);
    // Whether the AES keys made ahead are those of this password and strength (either may
    // change during the run).
    bool KeysAreFor(std::string_view Password, int AesStrength) const;
    // A result whose entry is written: its memory serves a later job.
    void GiveBack(std::unique_ptr<TReadAhead> Done);

  private:
    enum class TState { Waiting, Posted, Running, Done, Taken };
    void PostMore();  // under FLock
    void RunBatch(size_t First, size_t Last);
    std::unique_ptr<TReadAhead> SpareSlot();  // under FLock
    void LetGo(size_t Job);                   // a posted job leaves the window; under FLock
    void WaitUntil(std::unique_lock<std::mutex>& Hold, const std::function<bool()>& Ready);
    std::unique_ptr<TReadAhead> ReadWhole(const TJob& Job, std::unique_ptr<TReadAhead> Slot) const;
    static void Seal(TReadAhead& Slot);

    TWorkerPool& FWorkers;
    const std::vector<TJob> FJobs;
    const TSettings FSettings;

    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TState> FStates;
    std::vector<std::unique_ptr<TReadAhead>> FResults;
    std::vector<std::unique_ptr<TReadAhead>> FSpare;
    size_t FNextToPost = 0;
    size_t FNextToTake = 0;
    int64_t FBytesAhead = 0;  // of jobs posted and not yet taken
    size_t FJobsAhead = 0;
    size_t FUnfinished = 0;  // posted batches that have not returned
    int FWaiters = 0;        // threads waiting for FChanged
    bool FStopping = false;
};

}  // namespace vexa
