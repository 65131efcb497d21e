/*
 * Copies stored entries and gives library decoders their two kinds of source and destination. A
 * decoder works through TLibraryEnds: it takes input, asks for room, fills it and reports the
 * bytes with Keep, which moves the position the next Room starts from. One adapter works block by
 * block on a run's buffers and flushes them; the other works on spans in memory and tells
 * afterwards whether the output was filled exactly.
 */
#include "engine/codec/decoders.h"

#include <algorithm>
#include <utility>

#include "engine/codec/library_decoder.h"

namespace vexa {

namespace {

// The run's blocks: compressed ones from TakeInputBlock, decoded ones through the output
// buffer, a block at a time.
class TRunEnds final : public TLibraryEnds {
  public:
    explicit TRunEnds(TDecodeRun& run) : FRun(run) {}
    int64_t DeclaredSize() const override { return FRun.EntrySize; }
    std::span<const uint8_t> TakeInput() override { return FRun.TakeInputBlock(); }
    int64_t Produced() const override { return FRun.BytesWritten + FRun.OutCount; }
    std::span<uint8_t> Room(int64_t most) override {
        const auto room = static_cast<size_t>(
            std::min<int64_t>(most, UnZipBlockSize - static_cast<int64_t>(FRun.OutCount)));
        return std::span(FRun.OutBuffer->data() + FRun.OutCount, room);
    }
    void Keep(size_t n) override {
        FRun.OutCount += static_cast<uint32_t>(n);
        FRun.OutPos = FRun.OutCount;
        // A full buffer would leave Room nothing to hand out, so it is flushed at once.
        if (FRun.OutCount == UnZipBlockSize) FRun.FlushOutput();
    }
    void Fail(TDataError why) override { FRun.FailData(why); }
    void Finish() override { FRun.FlushOutput(); }

  private:
    TDecodeRun& FRun;
};

// Whole spans: all of the compressed bytes at once, the decoded ones straight into `out`, a
// piece at a time so that a stop is seen soon.
class TWholeEnds final : public TLibraryEnds {
  public:
    TWholeEnds(std::span<const uint8_t> in, std::span<uint8_t> out, const std::atomic<bool>* stop)
        : FIn(in), FOut(out), FStop(stop) {}
    int64_t DeclaredSize() const override { return static_cast<int64_t>(FOut.size()); }
    // Leaves FIn empty, so a second call returns an empty span.
    std::span<const uint8_t> TakeInput() override { return std::exchange(FIn, {}); }
    int64_t Produced() const override { return static_cast<int64_t>(FProduced); }
    std::span<uint8_t> Room(int64_t most) override {
        // most must not exceed the unfilled part of FOut, since first() requires that many
        // elements to exist.
        return FOut.subspan(FProduced).first(static_cast<size_t>(std::min(most, kPiece)));
    }
    void Keep(size_t n) override { FProduced += n; }
    void Fail(TDataError) override { FFailed = true; }
    bool Stopped() const override { return FStop != nullptr && FStop->load(); }
    // A failure can follow a completely filled span, so the size alone does not prove success.
    bool Exact() const { return !FFailed && FProduced == FOut.size(); }

  private:
    std::span<const uint8_t> FIn;
    std::span<uint8_t> FOut;
    const std::atomic<bool>* FStop;
    size_t FProduced = 0;
    bool FFailed = false;
    static constexpr int64_t kPiece = int64_t{1} << 20;
};

}  // namespace

void CopyStored(TDecodeRun& run) {
    while (run.CompressedLeft > 0) {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(UnZipBlockSize, run.CompressedLeft));
        // Capped so that a larger returned count cannot push OutCount past the bytes asked for.
        const size_t got =
            std::min(want, run.IO->ReadCompressed(std::span(run.OutBuffer->data(), want)));
        if (got == 0) {
            // Input ended early: the negative count keeps this apart from a full read, which ends
            // at 0.
            run.CompressedLeft = -1;
            break;
        }
        run.CompressedLeft -= static_cast<int64_t>(got);
        run.OutCount = run.OutPos = static_cast<uint32_t>(got);
        run.FlushOutput();
    }
    run.FlushOutput();
}

void DecodeThroughLibrary(TDecodeRun& run, TLibraryDecoder decode) {
    TRunEnds ends(run);
    decode(ends);
}

bool LibraryDecodesWholeExactly(TLibraryDecoder decode, std::span<const uint8_t> in,
                                std::span<uint8_t> out, const std::atomic<bool>* stop) {
    TWholeEnds ends(in, out, stop);
    decode(ends);
    return ends.Exact();
}

}  // namespace vexa
