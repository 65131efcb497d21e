/*
 * Passes bytes through a ring of slots from the calling thread to one worker loop that hashes
 * them. Room and Place fill the current slot, HandOver publishes it by raising FHanded, and Work
 * raises FHashed once it is hashed. The gap between the two counts is what the worker still owes,
 * and WaitFor sleeps on it.
 */
#include "engine/codec/aes_authenticator.h"

#include <algorithm>

namespace vexa {

TAesAuthenticator::TAesAuthenticator(TAesCrypto& aes) : FAes(aes) {
    for (auto& slot : FSlot) slot.resize(kSlotSize);
    FWorker.emplace(1);
    FWorker->Post([this] { Work(); });
}

TAesAuthenticator::~TAesAuthenticator() {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FStop = true;
    }
    FWorkToDo.notify_one();
    FWorker.reset();  // joins the worker before the slots go
}

std::span<uint8_t> TAesAuthenticator::Room(size_t most) {
    const size_t wanted = std::clamp<size_t>(most, 1, kSlotSize);
    // A room is never split: with 144 bytes left and 1000 wanted, the slot goes off short.
    if (FFilling && kSlotSize - FUsed < wanted) HandOver();
    if (!FFilling) {
        // At most 7 of the 8 slots may be pending, which leaves the next one free to overwrite.
        WaitFor(kSlots - 1);
        FFilling = true;
        FUsed = 0;
    }
    return std::span(FSlot[FHanded % kSlots]).subspan(FUsed, wanted);
}

void TAesAuthenticator::Place(size_t n) {
    FUsed += n;
    if (FUsed == kSlotSize) HandOver();
}

void TAesAuthenticator::Finish() {
    if (FFilling && FUsed > 0) HandOver();
    FFilling = false;
    WaitFor(0);
}

void TAesAuthenticator::HandOver() {
    {
        std::lock_guard<std::mutex> hold(FLock);
        FLength[FHanded % kSlots] = FUsed;
        ++FHanded;
    }
    FWorkToDo.notify_one();
    FFilling = false;
}

void TAesAuthenticator::WaitFor(size_t handed) {
    std::unique_lock<std::mutex> hold(FLock);
    FSlotFree.wait(hold, [&] { return FError != nullptr || FHanded - FHashed <= handed; });
    if (FError) std::rethrow_exception(FError);
}

void TAesAuthenticator::Work() {
    std::unique_lock<std::mutex> hold(FLock);
    for (;;) {
        FWorkToDo.wait(hold, [this] { return FStop || FHashed < FHanded; });
        if (FStop) return;
        const size_t at = FHashed % kSlots;
        const std::span<const uint8_t> bytes = std::span(FSlot[at]).first(FLength[at]);
        // Hashing runs unlocked so the caller can keep filling; this slot is not reused until
        // FHashed moves past it.
        hold.unlock();
        try {
            FAes.Authenticate(bytes);
        } catch (...) {
            hold.lock();
            // The error stays set and the worker ends, so every later WaitFor raises it instead of
            // waiting forever.
            FError = std::current_exception();
            FSlotFree.notify_one();
            return;
        }
        hold.lock();
        ++FHashed;
        FSlotFree.notify_one();
    }
}

}  // namespace vexa
