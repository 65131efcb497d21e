// A large AES entry's authentication and key stream on a thread of their own, while the
// caller's thread reads, decrypts and writes the entry's bytes (or encrypts and writes them).
// HMAC-SHA-1 over the stored bytes and the AES calls that make the counter-mode key stream
// need nothing from the caller's work, which is left with the reads, one XOR pass, the CRC
// and the writes. Unpacking, the caller's thread reads the stored bytes into a room here and
// decrypts them from there into its own buffer (out of place: the worker still hashes them);
// packing, it encrypts the data into a room and writes them from there. Either way with key
// stream the worker made ahead; the worker hashes the stored bytes in the order they were
// placed.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/codec/aes_crypto.h"
#include "support/worker_pool.h"

namespace vexa {

class TAesWorker {
  public:
    // Works with `aes`, which must outlive this object and is the worker's alone until
    // Finish has returned: then its authentication goes on where the worker's ended, but its
    // key stream was spent ahead (nothing more is decrypted with it). The worker runs on a
    // thread of its own from the run's `workers`: the caller's thread waits for it.
    TAesWorker(TAesCrypto& aes, TWorkerPool& workers);
    // Stops the worker after the piece it is working on; what it has not hashed is dropped
    // (the entry's code is then not worth checking).
    ~TAesWorker();
    TAesWorker(const TAesWorker&) = delete;
    TAesWorker& operator=(const TAesWorker&) = delete;

    // Room for the next 1 to `most` stored bytes, in one piece; waits while every slot is
    // still waiting to be hashed.
    std::span<uint8_t> Room(size_t most);
    // The first n bytes of the last room hold the next stored bytes.
    void Place(size_t n);
    // `to` gets `from` with the next bytes of the key stream: the next stored bytes decrypted,
    // or the next data encrypted (into a room, then placed).
    void ApplyKeyStream(std::span<const uint8_t> from, std::span<uint8_t> to);
    // Waits until every byte placed is hashed; raises what the worker met.
    void Finish();

    // From this many stored bytes on, an entry's worker pays for its thread.
    static constexpr uint64_t kWorthFrom = uint64_t{4} << 20;
    // Sized so that a slot's bytes are still in a cache the worker shares when it hashes
    // them, and the hand-overs cost nothing beside the work.
    static constexpr size_t kSlotSize = size_t{256} << 10;
    static constexpr size_t kSlots = 8;
    static constexpr size_t kStreamSlots = 4;

  private:
    void HandOver();  // the slot being filled, to the worker
    void Work();
    // Until the worker is at most `handed` slots behind; raises the worker's error.
    void WaitForHashing(size_t handed);
    void WaitForKeyStream();  // until the next key-stream slot is made

    TAesCrypto& FAes;
    std::array<std::vector<uint8_t>, kSlots> FSlot;
    std::array<size_t, kSlots> FLength{};  // bytes placed in each slot handed over
    std::array<std::vector<uint8_t>, kStreamSlots> FStream;
    // Slots are filled and hashed in turn: slot i % kSlots is the i-th one; so are the
    // key-stream slots, made by the worker and used up by the caller's thread.
    // Guarded by FLock:
    size_t FHanded = 0;
    size_t FHashed = 0;
    size_t FStreamMade = 0;
    size_t FStreamUsed = 0;
    bool FStop = false;
    std::exception_ptr FError;
    std::mutex FLock;
    std::condition_variable FWorkToDo;
    std::condition_variable FCallerWaits;
    // The caller's thread only: the slot it fills and how much of it, and the bytes of the
    // current key-stream slot it has used.
    bool FFilling = false;
    size_t FUsed = 0;
    size_t FStreamAt = 0;
    std::optional<TPoolJobs> FWorker;  // last: stopped first
};

}  // namespace vexa
