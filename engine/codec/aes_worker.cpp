/*
 * Splits an AES entry's work between two threads that share two rings of slots. The caller's
 * thread fills data slots through Room and Place and XORs with ready key stream, while Work hashes
 * handed-over slots in order and keeps the key-stream ring topped up. Running counters under one
 * mutex say which thread owns a slot, so the buffers themselves are touched without it. Finish
 * comes last: it hands over a partly filled slot and waits for the hashing.
 */
#include "engine/codec/aes_worker.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace vexa {

TAesWorker::TAesWorker(TAesCrypto& aes, TWorkerPool& workers) : FAes(aes) {
    for (auto& slot : FSlot) slot.resize(kSlotSize);
    for (auto& slot : FStream) slot.resize(kSlotSize);
    FWorker.emplace(workers);
    // The buffers have their size by now, because the worker starts making key stream at once.
    FWorker->PostDedicated([this] { Work(); });
}

TAesWorker::~TAesWorker() {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FStop = true;
    }
    FWorkToDo.notify_one();
    FWorker.reset();  // joins the worker before the slots go
    for (auto& slot : FStream) OPENSSL_cleanse(slot.data(), slot.size());
}

std::span<uint8_t> TAesWorker::Room(size_t most) {
    const size_t wanted = std::clamp<size_t>(most, 1, kSlotSize);
    // A slot with too little left goes over partly filled: with 200 KiB used and 100 KiB wanted,
    // only 56 KiB remain, so the worker gets 200 KiB.
    if (FFilling && kSlotSize - FUsed < wanted) HandOver();
    if (!FFilling) {
        // After 8 hand-overs slot 0 is next again; at most 7 outstanding means its old bytes are
        // hashed.
        WaitForHashing(kSlots - 1);
        FFilling = true;
        FUsed = 0;
    }
    return std::span(FSlot[FHanded % kSlots]).subspan(FUsed, wanted);
}

void TAesWorker::Place(size_t n) {
    FUsed += n;
    if (FUsed == kSlotSize) HandOver();
}

void TAesWorker::ApplyKeyStream(std::span<const uint8_t> from, std::span<uint8_t> to) {
    size_t done = 0;
    while (done < from.size()) {
        if (FStreamAt == kSlotSize) {
            {
                std::lock_guard<std::mutex> hold(FLock);
                // From here on the worker may overwrite this slot.
                ++FStreamUsed;
            }
            FWorkToDo.notify_one();
            FStreamAt = 0;
        }
        WaitForKeyStream();
        const size_t n = std::min(from.size() - done, kSlotSize - FStreamAt);
        TAesCrypto::Xor(from.subspan(done, n),
                        std::span(FStream[FStreamUsed % kStreamSlots]).subspan(FStreamAt, n),
                        to.subspan(done, n));
        FStreamAt += n;
        done += n;
    }
}

void TAesWorker::Finish() {
    if (FFilling && FUsed > 0) HandOver();
    FFilling = false;
    WaitForHashing(0);
}

void TAesWorker::HandOver() {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FLength[FHanded % kSlots] = FUsed;
        ++FHanded;
    }
    FWorkToDo.notify_one();
    FFilling = false;
}

void TAesWorker::WaitForHashing(size_t handed) {
    std::unique_lock<std::mutex> hold(FLock);
    FCallerWaits.wait(hold, [&] { return FError != nullptr || FHanded - FHashed <= handed; });
    if (FError) std::rethrow_exception(FError);
}

void TAesWorker::WaitForKeyStream() {
    std::unique_lock<std::mutex> hold(FLock);
    FCallerWaits.wait(hold, [this] { return FError != nullptr || FStreamMade > FStreamUsed; });
    if (FError) std::rethrow_exception(FError);
}

void TAesWorker::Work() {
    std::unique_lock<std::mutex> hold(FLock);
    for (;;) {
        FWorkToDo.wait(hold, [this] {
            return FStop || FHashed < FHanded || FStreamMade - FStreamUsed < kStreamSlots;
        });
        if (FStop) return;
        // Key stream first when none is left (the caller's thread may be waiting for it),
        // then the hashing that frees the caller's rooms.
        const bool hash = FHashed < FHanded && FStreamMade > FStreamUsed;
        const size_t at = hash ? FHashed % kSlots : FStreamMade % kStreamSlots;
        const size_t length = hash ? FLength[at] : kSlotSize;
        // The slow work runs unlocked; the slot stays the worker's because its counter moves only
        // afterwards.
        hold.unlock();
        try {
            if (hash)
                FAes.Authenticate(std::span(FSlot[at]).first(length));
            else
                FAes.KeyStream(FStream[at]);
        } catch (...) {
            hold.lock();
            // Never cleared, so each later wait raises it again.
            FError = std::current_exception();
            FCallerWaits.notify_one();
            return;
        }
        hold.lock();
        ++(hash ? FHashed : FStreamMade);
        FCallerWaits.notify_one();
    }
}

}  // namespace vexa
