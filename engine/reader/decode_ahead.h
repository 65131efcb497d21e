// Decoding ahead on worker threads. While the caller's thread extracts one entry (events,
// files, verdicts: all still there, in the usual order), workers read and decode the entries
// that come next, each through its own reads at fixed offsets of the archive file (never the
// caller's stream), into buffers kept from entry to entry. An AES entry is also opened there:
// keys derived from the run's password, verifier checked, data decrypted and authenticated.
// At its turn an entry takes its decoded bytes, which then go through the entry's usual byte
// path; an entry a worker did not decode cleanly to exactly its declared size (or opened with
// another password) is decoded the usual way, so it ends exactly as it always did.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/worker_pool.h"

namespace vexa {

// One entry a worker may decode: where its local header is and what the directory says.
struct TAheadEntry {
    int Index = 0;
    int64_t HeaderOffset = 0;
    int64_t Compressed = 0;  // as stored: with an AES entry's salt, verifier and code
    int64_t Size = 0;
    uint16_t Method = 0;  // stored, deflated or a library method
    int AesStrength = 0;  // 1..3 for an AES entry, else 0
};

class TDecodeAhead {
  public:
    // Entries in the order the caller extracts them. Archive: a handle of the caller's archive
    // file, duplicated here (the caller's own is never used). Workers: the run's, which
    // outlive this object. Password: what AES entries are opened with.
    TDecodeAhead(THandle Archive, std::vector<TAheadEntry> Entries, TWorkerPool& Workers,
                 std::string Password = {});
    // Stops: jobs not yet started are dropped, those running are waited for.
    ~TDecodeAhead();
    TDecodeAhead(const TDecodeAhead&) = delete;
    TDecodeAhead& operator=(const TDecodeAhead&) = delete;

    // Index's decoded bytes, once a worker has them, when they came out clean and whole;
    // nullopt for an entry not decoded ahead or not cleanly, or that no worker has started
    // yet (the caller's thread, free now, decodes it the usual way rather than wait for a
    // worker the system may not run soon); for an AES entry, also when Password is not the
    // one it was opened with. Valid until the next call.
    // Entries before Index that were never asked for are let go.
    std::optional<std::span<const uint8_t>> Take(int Index, std::string_view Password = {});
    // Lets go of every entry before Index and keeps the workers busy with those after it.
    void Reach(int Index);

    // Entries larger than this (decoded or compressed) are left to the caller's thread.
    static constexpr int64_t kMaxEntry = int64_t{16} << 20;
    // Plain stored or deflated entries smaller than this cost less to decode than to hand
    // over; any other entry costs more than that whatever its size (a library decoder's
    // setup, an AES key derivation).
    static constexpr int64_t kMinPlainEntry = 4096;

  private:
    struct TSlot {
        TAheadEntry Entry;
        bool Started = false;  // by a worker, or claimed by the caller's thread
        bool Done = false;
        bool Clean = false;
        std::vector<uint8_t> In;
        std::vector<uint8_t> Out;
        std::span<const uint8_t> Bytes;
    };

    void Decode(TSlot& Slot) const;
    void Run(const std::shared_ptr<TSlot>& Slot);  // a worker's job
    void DropBefore(int Index);
    void Recycle(std::shared_ptr<TSlot> Slot);
    void TopUp();  // with FLock held

    THandle FArchive = InvalidHandle;
    std::vector<TAheadEntry> FEntries;
    std::string FPassword;  // cleansed at the end
    size_t FNext = 0;       // the next entry of FEntries to post
    std::mutex FLock;
    std::condition_variable FDone;
    // Posted, in order. A job owns its slot too: a slot let go while a worker decodes it
    // lives on until the worker is done, then goes with its buffers.
    std::deque<std::shared_ptr<TSlot>> FWindow;
    std::vector<std::shared_ptr<TSlot>> FSpare;  // buffers kept for the next entries
    int64_t FWindowBytes = 0;
    int64_t FSpareBytes = 0;
    std::atomic<bool> FStop = false;  // set under FLock; running decoders look without it
    std::optional<TPoolJobs> FPool;   // ended first, in the destructor
};

}  // namespace vexa
