#include "engine/reader/decode_ahead.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "engine/codec/aes_crypto.h"
#include "engine/codec/aes_framing.h"
#include "engine/codec/decoders.h"
#include "engine/format/zip_records.h"
#include "engine/reader/entry_pipeline.h"

namespace vexa {

namespace {

// Bytes of decoded and compressed data the workers may hold at once, and entries.
constexpr int64_t kWindowBytes = int64_t{64} << 20;
constexpr size_t kWindowEntries = 64;
// Entries posted together once that many have left the window: the workers pass one wake-up
// on among themselves, where one post per entry taken would wake a worker each time.
constexpr size_t kBurstEntries = 16;
// Buffers kept for reuse between entries, at most.
constexpr int64_t kSpareBytes = int64_t{32} << 20;

int64_t Footprint(const TAheadEntry& e) {
    return e.Method == METHOD_STORED ? e.Compressed : e.Compressed + e.Size;
}

// Grows a kept buffer; never shrinks it, so no byte is cleared twice.
std::span<uint8_t> BufferOf(std::vector<uint8_t>& buffer, int64_t size) {
    if (buffer.size() < static_cast<size_t>(size)) buffer.resize(static_cast<size_t>(size));
    return std::span(buffer).first(static_cast<size_t>(size));
}

}  // namespace

TDecodeAhead::TDecodeAhead(THandle Archive, std::vector<TAheadEntry> Entries, TWorkerPool& Workers,
                           std::string Password)
    : FArchive(FileDuplicate(Archive)),
      FEntries(std::move(Entries)),
      FPassword(std::move(Password)) {
    if (FArchive == InvalidHandle) FEntries.clear();
    if (std::ranges::any_of(FEntries, [](const TAheadEntry& e) { return e.AesStrength != 0; }))
        TAesCrypto::Prepare();
    FPool.emplace(Workers);
    const std::lock_guard<std::mutex> hold(FLock);
    TopUp();
}

TDecodeAhead::~TDecodeAhead() {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FStop = true;
    }
    // Jobs not started see the stop and return; running ones finish their entry, or end a
    // library method's decoding at its next piece.
    FPool.reset();
    if (FArchive != InvalidHandle) FileClose(FArchive);
    OPENSSL_cleanse(FPassword.data(), FPassword.size());
}

std::optional<std::span<const uint8_t>> TDecodeAhead::Take(int Index, std::string_view Password) {
    DropBefore(Index);
    std::unique_lock<std::mutex> hold(FLock);
    TopUp();
    if (FWindow.empty() || FWindow.front()->Entry.Index != Index) return std::nullopt;
    TSlot& slot = *FWindow.front();
    if (!slot.Started) {  // claimed: the job skips it, Clean stays false
        slot.Started = true;
        slot.Done = true;
    }
    if (slot.Entry.AesStrength != 0 && Password != FPassword) return std::nullopt;
    FDone.wait(hold, [&slot] { return slot.Done; });
    if (!slot.Clean) return std::nullopt;
    return slot.Bytes;
}

void TDecodeAhead::Reach(int Index) {
    DropBefore(Index);
    const std::lock_guard<std::mutex> hold(FLock);
    TopUp();
}

void TDecodeAhead::DropBefore(int Index) {
    const std::lock_guard<std::mutex> hold(FLock);
    while (!FWindow.empty() && FWindow.front()->Entry.Index < Index) {
        std::shared_ptr<TSlot> passed = std::move(FWindow.front());
        FWindow.pop_front();
        FWindowBytes -= Footprint(passed->Entry);
        if (!passed->Started) {
            passed->Started = true;
            passed->Done = true;
        }
        if (passed->Done) Recycle(std::move(passed));
    }
    // Entries never posted that lie before Index need no work either.
    while (FWindow.empty() && FNext < FEntries.size() && FEntries[FNext].Index < Index) ++FNext;
}

void TDecodeAhead::Recycle(std::shared_ptr<TSlot> Slot) {
    const auto kept = static_cast<int64_t>(Slot->In.capacity() + Slot->Out.capacity());
    if (FSpareBytes + kept > kSpareBytes) {
        Slot->In = {};
        Slot->Out = {};
    } else {
        FSpareBytes += kept;
    }
    FSpare.push_back(std::move(Slot));
}

void TDecodeAhead::TopUp() {
    if (!FWindow.empty() && FWindow.size() + kBurstEntries > kWindowEntries) return;
    while (!FStop && FNext < FEntries.size() && FWindow.size() < kWindowEntries &&
           (FWindow.empty() || FWindowBytes + Footprint(FEntries[FNext]) <= kWindowBytes)) {
        std::shared_ptr<TSlot> slot;
        if (FSpare.empty()) {
            slot = std::make_shared<TSlot>();
        } else {
            slot = std::move(FSpare.back());
            FSpare.pop_back();
            FSpareBytes -= static_cast<int64_t>(slot->In.capacity() + slot->Out.capacity());
        }
        slot->Entry = FEntries[FNext++];
        slot->Started = false;
        slot->Done = false;
        slot->Clean = false;
        slot->Bytes = {};
        FWindowBytes += Footprint(slot->Entry);
        FWindow.push_back(slot);
        FPool->Post([this, slot] { Run(slot); });
    }
}

void TDecodeAhead::Run(const std::shared_ptr<TSlot>& Slot) {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        if (FStop || Slot->Started) return;
        Slot->Started = true;
    }
    try {
        Decode(*Slot);
    } catch (...) {  // out of memory: the caller's thread decodes it
        Slot->Clean = false;
    }
    {
        const std::lock_guard<std::mutex> hold(FLock);
        Slot->Done = true;
    }
    FDone.notify_all();
}

// On a worker: only the slot's own buffers and reads at fixed offsets of the own handle.
// Anything unexpected leaves the slot unclean, and the caller's thread decodes the entry.
void TDecodeAhead::Decode(TSlot& Slot) const {
    const TAheadEntry& e = Slot.Entry;
    const std::optional<TEntryWindow> window =
        TEntryWindow::AtLocalHeader(FArchive, e.HeaderOffset, e.Compressed);
    if (!window) return;
    const std::span<uint8_t> in = BufferOf(Slot.In, e.Compressed);
    if (!window->ReadAll(in)) return;
    std::span<uint8_t> data = in;
    if (e.AesStrength != 0) {
        const std::optional<std::span<uint8_t>> opened = OpenAesEntry(e.AesStrength, FPassword, in);
        if (!opened) return;
        data = *opened;
    }
    if (e.Method == METHOD_STORED) {
        if (static_cast<int64_t>(data.size()) != e.Size) return;
        Slot.Bytes = data;
        Slot.Clean = true;
        return;
    }
    const std::span<uint8_t> out = BufferOf(Slot.Out, e.Size);
    if (!DecodesWholeExactly(e.Method, data, out, &FStop)) return;
    Slot.Bytes = out;
    Slot.Clean = true;
}

}  // namespace vexa
