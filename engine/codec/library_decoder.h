// Drives a streaming decompression library (bzip2, LZMA, xz, Zstandard) over one entry's
// data, between two ends: the run's blocks (TDecodeRun::TakeInputBlock in, the run's output
// buffer out) or whole spans in memory (for an entry decoded ahead). Nothing is ever decoded
// past the declared size; a stream that would go on past it, or that the library finds
// invalid, fails (the ends are told why); one that ends early leaves the output short.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>

#include "engine/codec/decoders.h"

namespace vexa {

enum class TDecodeStep {
    More,  // call again (with more input, or more room, or both)
    End,   // the stream ended
    Bad,   // the stream is invalid: the step has told the ends why
};

// Where the compressed bytes come from and the decoded ones go.
class TLibraryEnds {
  public:
    virtual ~TLibraryEnds() = default;
    virtual int64_t DeclaredSize() const = 0;
    // The next compressed bytes; empty when there are no more.
    virtual std::span<const uint8_t> TakeInput() = 0;
    virtual int64_t Produced() const = 0;
    // Room for at most `most` (> 0) decoded bytes; not empty.
    virtual std::span<uint8_t> Room(int64_t most) = 0;
    // The first n bytes of the last room hold decoded data now.
    virtual void Keep(size_t n) = 0;
    // The first reason counts.
    virtual void Fail(TDataError why) = 0;
    virtual void Finish() {}
    // True when the decoding is no longer wanted: it ends where it is, short.
    virtual bool Stopped() const { return false; }
};

// The run's ends, for the decoders of methods 12, 14, 93 and 95.
void DecodeBzip2(TLibraryEnds& ends);
void DecodeLzma(TLibraryEnds& ends);
void DecodeZstd(TLibraryEnds& ends);
void DecodeXz(TLibraryEnds& ends);

using TLibraryDecoder = void (*)(TLibraryEnds&);
// The library decoder over the run's blocks.
void DecodeThroughLibrary(TDecodeRun& run, TLibraryDecoder decode);
// The library decoder over whole spans: true when `in` decodes cleanly to exactly out.size()
// bytes; it ends early (false) once *stop is set.
bool LibraryDecodesWholeExactly(TLibraryDecoder decode, std::span<const uint8_t> in,
                                std::span<uint8_t> out, const std::atomic<bool>* stop);

// step(in, out, inputEnded) decodes from `in` into `out` and narrows both to what is left
// unused. inputEnded tells the step that `in` holds the last compressed bytes there are.
template <typename Step>
void RunLibraryDecoder(TLibraryEnds& ends, Step&& step) {
    std::span<const uint8_t> in;
    bool inputEnded = false;
    while (!ends.Stopped()) {
        if (in.empty() && !inputEnded) {
            in = ends.TakeInput();
            inputEnded = in.empty();
        }
        const int64_t left = ends.DeclaredSize() - ends.Produced();
        const size_t inBefore = in.size();
        if (left <= 0) {
            // Declared size reached: the stream must end here, with no byte more.
            uint8_t probe[1];
            std::span<uint8_t> out(probe);
            const TDecodeStep result = step(in, out, inputEnded);
            if (out.empty()) {
                ends.Fail(TDataError::LongerThanDeclared);
                break;
            }
            if (result != TDecodeStep::More || in.size() == inBefore) break;
            continue;
        }
        const std::span<uint8_t> room = ends.Room(left);
        std::span<uint8_t> out = room;
        const TDecodeStep result = step(in, out, inputEnded);
        const size_t produced = room.size() - out.size();
        ends.Keep(produced);
        if (result != TDecodeStep::More) break;
        // Nothing moved: the data end inside the stream (or the library is stuck on them).
        if (produced == 0 && in.size() == inBefore) break;
    }
    ends.Finish();
}

}  // namespace vexa
