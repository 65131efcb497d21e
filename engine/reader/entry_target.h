// Where the decoded bytes of one entry go: a new file, a caller's stream, memory, or nowhere
// (a test). The extraction opens one target per entry and writes to it; once the verdict is
// known it commits a good entry and abandons a bad one. Nothing an abandoned target made
// stays behind.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/codec/decode_run.h"
#include "engine/layers/byte_layers.h"
#include "engine/reader/entry_output_file.h"
#include "support/stream.h"

namespace vexa {

// The last layer of the entry's byte path.
class TEntryTarget : public TConstByteSink {
  public:
    // Raises ECantWriteUCF when the bytes cannot be kept.
    void Write(std::span<const uint8_t> Bytes) override = 0;
    // After the last byte: what is still buffered goes out (ECantWriteUCF when it cannot).
    virtual void Finish() {}
    // The entry is good: keep it. False when it could not be put in place; then
    // CommitFailure says why.
    virtual bool Commit() { return true; }
    virtual std::string CommitFailure() const { return {}; }
    // The entry failed or the run ends with it.
    virtual void Abandon() {}
    // Where a decoder may put all of the entry's bytes at once, before any Write; null when
    // the target offers none.
    virtual TDecodedRoom* Room() { return nullptr; }
};

// A test: the bytes are only counted by the extraction.
class TDiscardTarget final : public TEntryTarget {
  public:
    void Write(std::span<const uint8_t>) override {}
};

// What a file takes from its entry when it is committed.
struct TFileStamp {
    TFileTime Modified;
    std::optional<uint32_t> UnixMode;  // else DosAttributes, when attributes are kept
    std::optional<int> DosAttributes;
};

// Raises ECantWriteUCF naming the file and, when Error is not 0, the system's reason.
[[noreturn]] void RaiseCannotWriteFile(const std::string& Path, int Error);

class TFileTarget final : public TEntryTarget, private TDecodedRoom {
  public:
    // Path: the file's name for messages.
    TFileTarget(std::unique_ptr<TEntryOutputFile> File, const TFileStamp& Stamp, std::string Path)
        : FFile(std::move(File)), FStamp(Stamp), FPath(std::move(Path)) {}
    void Write(std::span<const uint8_t> Bytes) override;
    void Finish() override;
    bool Commit() override;
    std::string CommitFailure() const override { return FCommitFailure; }
    void Abandon() override { FFile->Discard(); }
    TDecodedRoom* Room() override { return this; }

  private:
    std::span<uint8_t> RoomForWhole(int64_t Size) override;
    bool GrowRoom(int64_t UpTo, bool MakeReady) override;
    void GiveBackRoom() override;

    std::unique_ptr<TEntryOutputFile> FFile;  // discards itself unless committed
    TFileStamp FStamp;
    std::string FPath;
    std::string FCommitFailure;
};

// The caller's stream: the matching entries of one run follow one another from NextEntryAt,
// which a committed entry moves on.
class TStreamTarget final : public TEntryTarget {
  public:
    TStreamTarget(TStream& Stream, int64_t& NextEntryAt);
    void Write(std::span<const uint8_t> Bytes) override;
    bool Commit() override;

  private:
    TStream& FStream;
    int64_t& FNextEntryAt;
    int64_t FWritten = 0;
};

struct TFreeBlock {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
};

// The memory of one extraction into memory: the caller's block, or a block allocated for
// the caller (one per entry: a second entry gets a fresh block, never the first one's).
// An allocated block that is not handed over is freed with this object.
struct TMemoryBlock {
    explicit TMemoryBlock(uint8_t* CallerBlock) : Block(CallerBlock) {}
    // A caller who passed no block receives the one the extraction filled (theirs to free).
    void HandOver(uint8_t*& CallerBlock);

    uint8_t* Block;  // where the bytes go: the caller's block or Allocated
    std::unique_ptr<uint8_t[], TFreeBlock> Allocated;
    int64_t Capacity = 0;  // of Allocated, not counting its closing zero
};

// Hands a full buffer to the caller: (buffer, bytes used, its number from 1, quit). The
// caller may replace the buffer; a quit, or a null buffer, ends the entry.
using TNextBufferHandler =
    std::function<void(uint8_t*& Buffer, int AmountUsed, int BufferNum, bool& Quit)>;

class TMemoryTarget final : public TEntryTarget {
  public:
    // EntrySize bytes at most go into Memory; with BufferLength > 0 the block is a buffer of
    // that size handed on through NextBuffer whenever it is full.
    TMemoryTarget(TMemoryBlock& Memory, int64_t EntrySize, int BufferLength,
                  TNextBufferHandler NextBuffer);
    void Write(std::span<const uint8_t> Bytes) override;
    void Abandon() override;

  private:
    void Grow(int64_t Needed);  // never past the entry's size
    void HandOverFullBuffer();
    int64_t Used() const { return FAt - FMemory.Block; }

    TMemoryBlock& FMemory;
    bool FAllocatedHere = false;
    uint8_t* FAt = nullptr;
    int64_t FLength;
    int64_t FLeft;
    int FBufferLength;
    int FBufferNum = 0;
    TNextBufferHandler FNextBuffer;
};

}  // namespace vexa
