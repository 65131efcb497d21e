// Method 8 (deflated): raw Deflate. An entry small enough to hold whole is inflated in one
// call by libdeflate, and a larger one whose target is a file is streamed by ISA-L straight
// into the file (through a view of it); both are markedly faster than zlib's streaming
// inflate. Their decoded bytes are handed on only once the data proved good (decoded
// cleanly to exactly the declared size). Anything else, and any entry they do not decode
// that way, goes through zlib, block by block from the first byte, so that damaged data meet
// the usual size and CRC checks and end exactly as they always did.

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "engine/base/engine_exceptions.h"
#include "engine/codec/decoders.h"
#include "engine/codec/raw_inflater.h"
#include "engine/codec/split_inflate.h"

namespace vexa {

namespace {

[[noreturn]] void RaiseZLibError() {
    throw EZCompressionError("error");
}

using TNextBlock = std::function<std::span<const uint8_t>()>;

void InflateStreaming(TDecodeRun& run, const TNextBlock& nextBlock) {
    TRawInflater inflater;
    z_stream& zs = inflater.Stream();
    uint8_t* const out = run.OutBuffer->data();
    zs.next_out = out;
    zs.avail_out = UnZipBlockSize;

    for (;;) {
        if (zs.avail_in == 0) {
            const std::span<const uint8_t> block = nextBlock();
            // The data ended before the Deflate stream did: what came out so far stands and
            // the CRC verdict judges the entry. zlib is never fed bytes that are not there.
            if (block.empty()) break;
            zs.next_in = const_cast<Bytef*>(block.data());
            zs.avail_in = static_cast<uInt>(block.size());
        }
        const int result = inflate(&zs, Z_NO_FLUSH);
        // Invalid data fail this entry only; zlib itself failing ends the run.
        if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
            run.FailData(TDataError::BadCompressedData);
            break;
        }
        if (result < 0) RaiseZLibError();
        if (zs.avail_out == 0 || result == Z_STREAM_END) {
            run.OutCount = UnZipBlockSize - zs.avail_out;
            run.FlushOutput();
            zs.next_out = out;
            zs.avail_out = UnZipBlockSize;
        }
        // Past the declared size nothing more is kept: no point inflating what is held.
        if (result == Z_STREAM_END || run.Outcome.Oversized) break;
    }
    run.OutCount = UnZipBlockSize - zs.avail_out;
    run.OutPos = run.OutCount;
    run.FlushOutput();
    inflater.End();
}

// Whole entries up to TDecodeRun::WholeEntryLimit (compressed and uncompressed) are inflated
// in the run's memory. A larger entry goes straight into its target's room (a file, through a view
// of it); the file grows by this much at a time as the data arrive.
constexpr int64_t kRoomStep = 32ll << 20;
// Deflate cannot expand further (a 258-byte match costs at least two bits): no room is made
// for a declared size beyond that, which the data would disprove anyway.
constexpr int64_t kMaxDeflateRatio = 1032;
// ISA-L's streaming inflate routes the first 64 KiB of every call through its own buffer and
// keeps 32 KiB of history after it: fed small blocks, it copies most of what it decodes.
constexpr size_t kRoomInputBlock = size_t{4} << 20;

struct TDecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* Decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, TDecompressorFree> d(
        libdeflate_alloc_decompressor());
    return d.get();
}

// All of the entry's compressed bytes, in the run's input buffer.
std::span<const uint8_t> ReadWholeInput(TDecodeRun& run, int64_t compressed) {
    const std::span<uint8_t> in = run.WholeInput.Take(static_cast<size_t>(compressed));
    size_t inSize = 0;
    for (auto block = run.TakeInputBlock(); !block.empty(); block = run.TakeInputBlock()) {
        const size_t n = std::min(block.size(), in.size() - inSize);
        std::memcpy(in.data() + inSize, block.data(), n);
        inSize += n;
    }
    return in.first(inSize);
}

// zlib decides what comes out of data held in memory, as it does for streamed ones.
void InflateHeld(TDecodeRun& run, std::span<const uint8_t> in) {
    bool given = false;
    InflateStreaming(run, [&] {
        if (given) return std::span<const uint8_t>();
        given = true;
        return in;
    });
}

void DecodeInMemory(TDecodeRun& run) {
    const std::span<const uint8_t> in = ReadWholeInput(run, run.CompressedLeft);
    const std::span<uint8_t> out = run.WholeOutput.Take(static_cast<size_t>(run.EntrySize));
    if (InflatesWholeExactly(in, out)) {
        run.WriteDecoded(out);
        return;
    }
    // Damaged, truncated or larger than declared: zlib decides what comes out.
    InflateHeld(run, in);
}

// The share of a large entry's compressed bytes the caller's thread decodes when a worker
// takes the rest: a little more than half, as the worker's first megabytes cost it three runs.
constexpr double kCallerShare = 0.52;

// The worker holds its whole part in memory until the caller's thread reaches it (about half
// the entry): beyond this declared size one thread decodes, with no such buffer.
constexpr int64_t kTwoThreadInflateUpTo = int64_t{512} << 20;

// A worker for the second part of the entry, when the run has workers and the entry is large
// enough for that to pay (and small enough for its part to be held).
std::unique_ptr<TTailInflater> TailInflaterFor(TDecodeRun& run) {
    const int64_t compressed = run.CompressedLeft;
    if (run.Workers == nullptr || run.TwoThreadInflateFrom <= 0 ||
        compressed < run.TwoThreadInflateFrom || run.EntrySize > kTwoThreadInflateUpTo ||
        !run.IO->ReadsCompressedAt())
        return nullptr;
    TUnZipIO* const io = run.IO;
    const auto searchFrom =
        static_cast<uint64_t>(static_cast<double>(compressed) * kCallerShare) * 8;
    try {
        return std::make_unique<TTailInflater>(
            [io](int64_t offset, std::span<uint8_t> into) {
                return io->ReadCompressedAt(offset, into);
            },
            compressed, run.EntrySize, searchFrom, *run.Workers);
    } catch (const std::system_error&) {  // no thread to be had: one does it all
        return nullptr;
    }
}

// Streams the entry's compressed bytes through ISA-L into the room, growing it as the data
// arrive. True when the Deflate stream ends having filled the room exactly. With a worker
// (TailInflaterFor) the caller's thread stops where the worker's part starts; when both parts
// add up to the room, the worker's bytes complete it, and otherwise the caller's thread goes
// on from there alone, writing over whatever the worker put in the room.
class TRoomInflater {
  public:
    TRoomInflater(TDecodeRun& run, TDecodedRoom& target, std::span<uint8_t> room)
        : FRun(run), FTarget(target), FRoom(room), FLimit(room.size()) {
        isal_inflate_init(FState.get());
        FState->crc_flag = ISAL_DEFLATE;  // raw Deflate, no wrapper, no check
        FTail = TailInflaterFor(run);
        FStopAt = FTail ? FTail->SearchFrom() / 8 : kNoStop;
        FInput = run.WholeInput.Take(kRoomInputBlock);
    }

    bool Inflate() {
        for (;;) {
            const bool needsInput = FState->avail_in == 0 && FWantsInput;
            if (needsInput && FFed == FStopAt) {
                if (MeetWorker()) return true;
                continue;
            }
            if (needsInput && !Feed()) return false;  // the data end before the stream does
            // Once the worker's part is decoded, it goes into the room behind the caller's,
            // in parallel with the caller's decoding, when the two can still add up.
            if (FTail && !FTailPlaced) PlaceWorkersPartAhead();
            if (FProduced == FUsable && FUsable < FLimit && !GrowUsable()) return false;
            if (const std::optional<bool> ended = InflateStep()) return *ended;
        }
    }

  private:
    static constexpr uint64_t kNoStop = UINT64_MAX;

    void GoOnAlone() {
        FTail.reset();  // waits for the worker: nothing of it touches the room any more
        FStopAt = kNoStop;
        FLimit = FRoom.size();
    }

    // The caller's thread has fed ISA-L up to where the worker starts looking, or up to the
    // worker's start. True when the two parts make the room whole.
    bool MeetWorker() {
        if (!FSplit) {
            FSplit = FTail->Start();
            if (FSplit) {
                FStopAt = (*FSplit + 7) / 8;
            } else {
                GoOnAlone();
            }
            return false;
        }
        const std::optional<size_t> length =
            AtWorkersStart() ? FTail->DecodedLength(true) : std::nullopt;
        if (length && !FTailPlaced && FProduced + *length == FRoom.size() &&
            FTarget.GrowRoom(static_cast<int64_t>(FRoom.size()), false)) {
            FUsable = FRoom.size();
            FTail->CopyInto(FRoom.subspan(FProduced));
            FTailPlaced = true;
            FLimit = FProduced;
        }
        if (length && FTailPlaced && FProduced == FLimit &&
            FTail->Finish(FRoom.subspan(FProduced - 32768, 32768))) {
            ++FRun.EntriesSplit;
            return true;
        }
        GoOnAlone();
        return false;
    }

    // Both parts meet only at a block boundary, past the first 32 KiB.
    // (Out of input there, ISA-L waits in "reading a header" with nothing of it taken.)
    bool AtWorkersStart() const {
        return (FState->block_state == ISAL_BLOCK_NEW_HDR ||
                FState->block_state == ISAL_BLOCK_HDR) &&
               FState->tmp_in_size == 0 &&
               FFed * 8 - static_cast<uint64_t>(FState->read_in_length) == *FSplit &&
               FProduced >= 32768;
    }

    // Hands ISA-L the next compressed bytes, never past where it is to stop.
    bool Feed() {
        if (FPending.empty()) FPending = FRun.TakeInputInto(FInput);
        if (FPending.empty()) return false;
        const auto n = static_cast<size_t>(std::min<uint64_t>(FPending.size(), FStopAt - FFed));
        FState->next_in = const_cast<uint8_t*>(FPending.data());
        FState->avail_in = static_cast<uint32_t>(n);
        FPending = FPending.subspan(n);
        FFed += n;
        return true;
    }

    void PlaceWorkersPartAhead() {
        const std::optional<size_t> length = FTail->DecodedLength(false);
        if (!length) return;
        // The worker's copy faults its pages in as it lets its own go: the file's pages made
        // ready at once would hold the part twice for a while.
        if (FProduced + *length <= FRoom.size() &&
            FTarget.GrowRoom(static_cast<int64_t>(FRoom.size() - *length), true) &&
            FTarget.GrowRoom(static_cast<int64_t>(FRoom.size()), false)) {
            FUsable = FRoom.size();
            FLimit = FRoom.size() - *length;
            FTail->CopyInto(FRoom.subspan(FLimit));
            FTailPlaced = true;
        } else {
            GoOnAlone();
        }
    }

    bool GrowUsable() {
        FUsable = std::min(FRoom.size(), FUsable + static_cast<size_t>(kRoomStep));
        return FTarget.GrowRoom(static_cast<int64_t>(FUsable), true);
    }

    // One call of ISA-L; the entry's verdict once the stream ends or fails.
    std::optional<bool> InflateStep() {
        // At the end of the room, or of the caller's part: one byte more would be too many.
        const bool full = FProduced == FLimit;
        FState->next_out = full ? &FBeyond : FRoom.data() + FProduced;
        FState->avail_out =
            full ? 1
                 : static_cast<uint32_t>(std::min(std::min(FUsable, FLimit) - FProduced,
                                                  static_cast<size_t>(kRoomStep)));
        if (isal_inflate(FState.get()) != ISAL_DECOMP_OK) return false;
        FWantsInput = FState->avail_out != 0;
        if (!full) {
            FProduced = static_cast<size_t>(FState->next_out - FRoom.data());
        } else if (FState->avail_out == 0) {
            if (FLimit == FRoom.size()) return false;  // longer than declared
            // Longer than the worker's start allows: the byte goes where it belongs.
            GoOnAlone();
            FRoom[FProduced++] = FBeyond;
        }
        if (FState->block_state == ISAL_BLOCK_FINISH) return FProduced == FRoom.size();
        return std::nullopt;
    }

    TDecodeRun& FRun;
    TDecodedRoom& FTarget;
    const std::span<uint8_t> FRoom;
    const std::unique_ptr<inflate_state> FState = std::make_unique<inflate_state>();
    std::unique_ptr<TTailInflater> FTail;  // waited for before the room goes back
    // Compressed bytes handed to ISA-L so far, and where to stop: before the worker has found
    // its start, where it begins looking; then the byte holding the start's first bit.
    uint64_t FFed = 0;
    uint64_t FStopAt = kNoStop;
    std::optional<uint64_t> FSplit;
    size_t FLimit;  // the room below the worker's part, once it has one
    bool FTailPlaced = false;
    size_t FUsable = 0;
    size_t FProduced = 0;
    uint8_t FBeyond = 0;      // where a byte past the declared size would go
    bool FWantsInput = true;  // the last call stopped for want of input, not of room
    std::span<const uint8_t> FPending;
    std::span<uint8_t> FInput;
};

bool InflateIntoRoom(TDecodeRun& run, TDecodedRoom& target, std::span<uint8_t> room) {
    TRoomInflater inflater(run, target, room);
    return inflater.Inflate();
}

void DecodeIntoRoom(TDecodeRun& run, TDecodedRoom& target) {
    if (const std::span<uint8_t> room = target.RoomForWhole(run.EntrySize); !room.empty()) {
        if (InflateIntoRoom(run, target, room)) {
            run.WriteDecoded(room);
            return;
        }
        // Damaged, truncated or larger than declared: the room goes, the compressed bytes
        // start again, and zlib decides what comes out.
        target.GiveBackRoom();
        run.IO->StartAgain();
    }
    InflateStreaming(run, [&run] { return run.TakeInputBlock(); });
}

}  // namespace

bool InflatesWholeExactly(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t inUsed = 0;
    return Decompressor() != nullptr &&
           libdeflate_deflate_decompress_ex(Decompressor(), in.data(), in.size(), out.data(),
                                            out.size(), &inUsed, nullptr) == LIBDEFLATE_SUCCESS;
}

void DecodeDeflated(TDecodeRun& run) {
    const int64_t compressed = run.CompressedLeft;
    const int64_t size = run.EntrySize;
    const int64_t limit = run.WholeEntryLimit;
    if (size > 0 && size <= limit && compressed > 0 && compressed <= limit &&
        Decompressor() != nullptr) {
        DecodeInMemory(run);
    } else if (TDecodedRoom* room = run.IO->Room(); room != nullptr && size > 0 && compressed > 0 &&
                                                    size / kMaxDeflateRatio <= compressed) {
        DecodeIntoRoom(run, *room);
    } else {
        InflateStreaming(run, [&run] { return run.TakeInputBlock(); });
    }
}

}  // namespace vexa
