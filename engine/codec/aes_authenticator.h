// The authentication of a large AES entry's stored bytes on a thread of its own, while the
// caller's thread decrypts and writes them. HMAC-SHA-1 costs more than the counter-mode key
// stream and needs nothing from it, so the two run side by side. The caller's thread reads
// the stored bytes into a room here and decrypts them from there into its own buffer (out of
// place: the worker still reads them); the worker hashes them in the order they were placed.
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

class TAesAuthenticator {
  public:
    // Hashes into `aes`, which must outlive this object and see no other Authenticate call
    // until Finish has returned.
    explicit TAesAuthenticator(TAesCrypto& aes);
    // Stops the worker after the slot it is hashing; what it has not hashed is dropped (the
    // entry's code is then not worth checking).
    ~TAesAuthenticator();
    TAesAuthenticator(const TAesAuthenticator&) = delete;
    TAesAuthenticator& operator=(const TAesAuthenticator&) = delete;

    // Room for the next 1 to `most` stored bytes, in one piece; waits while every slot is
    // still waiting to be hashed.
    std::span<uint8_t> Room(size_t most);
    // The first n bytes of the last room hold the next stored bytes.
    void Place(size_t n);
    // Waits until every byte placed is hashed; raises what the worker met.
    void Finish();

    // Sized so that a slot's bytes are still in a cache the worker shares when it hashes
    // them, and the hand-overs cost nothing beside the hashing.
    static constexpr size_t kSlotSize = size_t{256} << 10;
    static constexpr size_t kSlots = 8;

  private:
    void HandOver();  // the slot being filled, to the worker
    void Work();
    void WaitFor(
        size_t handed);  // until all but `handed` slots are hashed; raises the worker's error

    TAesCrypto& FAes;
    std::array<std::vector<uint8_t>, kSlots> FSlot;
    std::array<size_t, kSlots> FLength{};  // bytes placed in each slot handed over
    // Slots are filled and hashed in turn: slot i % kSlots is the i-th one.
    size_t FHanded = 0;  // guarded by FLock, as the three below
    size_t FHashed = 0;
    bool FStop = false;
    std::exception_ptr FError;
    std::mutex FLock;
    std::condition_variable FWorkToDo;
    std::condition_variable FSlotFree;
    // The caller's thread only: the slot it fills, and how much of it.
    bool FFilling = false;
    size_t FUsed = 0;
    std::optional<TWorkerPool> FWorker;  // last: stopped first
};

}  // namespace vexa
