#include "engine/reader/entry_target.h"

#include <algorithm>
#include <cstring>

#include "engine/messages.h"
#include "engine/vexa_exceptions.h"
#include "platform/platform.h"

namespace vexa {

namespace {

constexpr int64_t InitialMemoryBlock = 1 << 20;

bool WroteAll(TStream& S, std::span<const uint8_t> Bytes) {
    const auto n = static_cast<int64_t>(Bytes.size());
    return S.Write(Bytes.data(), n) >= n;
}

void WriteAll(TStream& S, std::span<const uint8_t> Bytes) {
    if (!WroteAll(S, Bytes)) throw ECantWriteUCF(LoadStr(CANT_WRITE_UCF));
}

}  // namespace

// A full disk or a file size limit: which file, and what the system said.
void RaiseCannotWriteFile(const std::string& Path, int Error) {
    std::string message = LoadStr(CANT_WRITE_UCF) + " \"" + Path + "\"";
    if (Error != 0) message += ": " + SysErrorMessage(Error);
    throw ECantWriteUCF(message);
}

// ---- files

void TFileTarget::Write(std::span<const uint8_t> Bytes) {
    if (FFile->HasView()) {
        if (!FFile->PlaceInView(Bytes)) RaiseCannotWriteFile(FPath, 0);
        return;
    }
    if (!WroteAll(FFile->Stream(), Bytes)) RaiseCannotWriteFile(FPath, FFile->WriteError());
}

std::span<uint8_t> TFileTarget::RoomForWhole(int64_t Size) {
    // An empty span sends the caller back to plain Write; the upper bound matters where size_t is
    // narrower than 64 bits.
    if (Size <= 0 || static_cast<uint64_t>(Size) > SIZE_MAX) return {};
    return FFile->MapWhole(static_cast<size_t>(Size));
}

bool TFileTarget::GrowRoom(int64_t UpTo, bool MakeReady) {
    // The sign is tested before the cast, which would turn -1 into an enormous length.
    return UpTo >= 0 && FFile->GrowView(static_cast<size_t>(UpTo), MakeReady);
}

void TFileTarget::GiveBackRoom() {
    try {
        FFile->DropWhole();
    } catch (const EWriteError& e) {
        RaiseCannotWriteFile(FPath, e.ErrorCode);
    }
}

void TFileTarget::Finish() {
    // A write that fails while the last buffer goes out is the entry's failure, not a loss
    // nobody hears of at close.
    try {
        FFile->Close();
    } catch (const EWriteError& e) {
        RaiseCannotWriteFile(FPath, e.ErrorCode);
    }
}

bool TFileTarget::Commit() {
    const TOSStatus done = FFile->Commit(FStamp.Modified, FStamp.UnixMode, FStamp.DosAttributes);
    if (!done) FCommitFailure = "cannot create file: " + SysErrorMessage(done.Error);
    return static_cast<bool>(done);
}

// ---- a caller's stream

TStreamTarget::TStreamTarget(TStream& Stream, int64_t& NextEntryAt)
    : FStream(Stream), FNextEntryAt(NextEntryAt) {
    FStream.SetPosition(FNextEntryAt);
}

void TStreamTarget::Write(std::span<const uint8_t> Bytes) {
    WriteAll(FStream, Bytes);
    FWritten += static_cast<int64_t>(Bytes.size());
}

bool TStreamTarget::Commit() {
    // Moved only here, so a failed entry's bytes are overwritten by the next: from 100, 40 bytes
    // written and committed give 140, uncommitted the next entry starts at 100 again.
    FNextEntryAt += FWritten;
    return true;
}

// ---- memory

void TMemoryBlock::HandOver(uint8_t*& CallerBlock) {
    if (CallerBlock != nullptr) return;
    CallerBlock = Block;
    // A block the callback put in place is not Allocated's, so ownership is given up only when the
    // two are the same.
    if (Block == Allocated.get()) (void)Allocated.release();  // the caller's now
}

TMemoryTarget::TMemoryTarget(TMemoryBlock& Memory, int64_t EntrySize, int BufferLength,
                             TNextBufferHandler NextBuffer)
    : FMemory(Memory),
      FLength(EntrySize),
      FLeft(EntrySize),
      FBufferLength(BufferLength),
      FNextBuffer(std::move(NextBuffer)) {
    // A block allocated for an earlier entry of the same run is replaced, never overrun.
    if (FMemory.Block == nullptr || FMemory.Block == FMemory.Allocated.get()) {
        FMemory.Allocated.reset();
        FMemory.Block = nullptr;
        // The declared size is a claim, not a fact: start small and grow as bytes arrive.
        FMemory.Capacity = std::clamp<int64_t>(EntrySize, 0, InitialMemoryBlock);
        void* block = std::calloc(static_cast<size_t>(FMemory.Capacity) + 1, 1);
        if (block == nullptr) throw EOutOfMemory("Out of memory");
        FMemory.Allocated.reset(static_cast<uint8_t*>(block));
        FMemory.Block = FMemory.Allocated.get();
        FAllocatedHere = true;
    }
    FAt = FMemory.Block;
}

void TMemoryTarget::Write(std::span<const uint8_t> Bytes) {
    const uint8_t* data = Bytes.data();
    auto n = static_cast<int64_t>(Bytes.size());
    for (;;) {
        int64_t chunk = n;
        if (FBufferLength > 0) chunk = std::min<int64_t>(chunk, FBufferLength - Used());
        // Bytes beyond the entry's size are never copied, whatever the decoder delivers.
        chunk = std::clamp<int64_t>(chunk, 0, FLeft);
        if (chunk > 0) {
            Grow(Used() + chunk);
            std::memcpy(FAt, data, static_cast<size_t>(chunk));
            FAt += chunk;
            FLeft -= chunk;
            data += chunk;
            n -= chunk;
        }
        const bool bufferFull = n > 0;
        // A buffer filled exactly by the last byte of a call waits for the next Write, unless the
        // entry is complete. With a buffer of 4 and an entry of 10 written at once, the callback
        // gets 4, 4 and then 2 bytes, the last with quit already true.
        if (FBufferLength <= 0 || (!bufferFull && FLeft > 0)) return;
        HandOverFullBuffer();
        if (!bufferFull) return;
    }
}

void TMemoryTarget::Grow(int64_t Needed) {
    // Only an allocated block can grow; a caller's block is used at the size it has.
    if (FMemory.Block != FMemory.Allocated.get() || Needed <= FMemory.Capacity) return;
    const int64_t used = Used();
    // Doubling keeps copies few, and the entry's size caps it: 5 MiB grows through 1, 2 and 4 to 5
    // MiB.
    const int64_t capacity = std::min(std::max(Needed, FMemory.Capacity * 2), FLength);
    // On failure the old block stays owned by Allocated; on success realloc has already disposed
    // of it, so the pointer is released, not freed again.
    void* block = std::realloc(FMemory.Allocated.get(), static_cast<size_t>(capacity) + 1);
    if (block == nullptr) throw EOutOfMemory("Out of memory");
    (void)FMemory.Allocated.release();
    FMemory.Allocated.reset(static_cast<uint8_t*>(block));
    // The block ends in a zero byte, as the whole-size block always did.
    std::memset(FMemory.Allocated.get() + FMemory.Capacity, 0,
                static_cast<size_t>(capacity - FMemory.Capacity) + 1);
    FMemory.Capacity = capacity;
    FMemory.Block = FMemory.Allocated.get();
    // The block may have moved, so the write position is rebuilt from the offset saved before.
    FAt = FMemory.Block + used;
}

void TMemoryTarget::HandOverFullBuffer() {
    bool quit = FLeft == 0;
    if (FNextBuffer) {
        FNextBuffer(FMemory.Block, static_cast<int>(Used()), ++FBufferNum, quit);
    } else {
        quit = true;  // nobody takes the full buffer: stop rather than overrun it
    }
    // After the last byte a quit changes nothing; before it, stopping means an incomplete entry.
    if (FLeft > 0 && (quit || FMemory.Block == nullptr)) {
        throw ECanceledUnzipToBuffer("User canceled Buffered Memory UnZip");
    }
    // The callback receives Block by reference and may have swapped it, so filling restarts at
    // whichever buffer is there now.
    FAt = FMemory.Block;
}

void TMemoryTarget::Abandon() {
    // A failed entry's block is freed, not handed over.
    if (FAllocatedHere) FMemory.Allocated.reset();
    // With no block left, the next entry of the run allocates its own.
    FMemory.Block = nullptr;
    FAt = nullptr;
}

}  // namespace vexa
