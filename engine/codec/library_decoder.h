// Drives a streaming decompression library (bzip2, LZMA, xz, Zstandard) over one entry of
// the run: compressed blocks come from TUnZipRun::TakeInputBlock, decoded bytes leave
// through the run's output buffer. Nothing is ever decoded past the declared size; a stream
// that would go on past it, or that the library finds invalid, fails the entry
// (TUnZipRun::DataError); one that ends early leaves the entry short for the verdict.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "engine/codec/decoders.h"
#include "engine/reader/unzip_run.h"

namespace vexa {

enum class TDecodeStep {
    More,  // call again (with more input, or more room, or both)
    End,   // the stream ended
    Bad,   // the stream is invalid: the step has set the run's DataError
};

// step(in, out) decodes from `in` into `out` and narrows both to what is left unused.
// inputEnded tells the step that `in` holds the last compressed bytes there are.
template <typename Step>
void RunLibraryDecoder(TUnZipRun& run, Step&& step) {
    std::span<const uint8_t> in;
    bool inputEnded = false;
    for (;;) {
        if (in.empty() && !inputEnded) {
            in = run.TakeInputBlock();
            inputEnded = in.empty();
        }
        const int64_t left = run.EntrySize - run.BytesWritten - run.OutCount;
        const size_t inBefore = in.size();
        if (left <= 0) {
            // Declared size reached: the stream must end here, with no byte more.
            uint8_t probe[1];
            std::span<uint8_t> out(probe);
            const TDecodeStep result = step(in, out, inputEnded);
            if (out.empty()) {
                run.FailData(kLongerThanDeclared);
                break;
            }
            if (result != TDecodeStep::More || in.size() == inBefore) break;
            continue;
        }
        const auto room = static_cast<size_t>(
            std::min<int64_t>(left, UnZipBlockSize - static_cast<int64_t>(run.OutCount)));
        std::span<uint8_t> out(run.OutBuffer->data() + run.OutCount, room);
        const TDecodeStep result = step(in, out, inputEnded);
        const auto produced = static_cast<uint32_t>(room - out.size());
        run.OutCount += produced;
        run.OutPos = run.OutCount;
        if (run.OutCount == UnZipBlockSize) run.FlushOutput();
        if (result != TDecodeStep::More) break;
        // Nothing moved: the data end inside the stream (or the library is stuck on them).
        if (produced == 0 && in.size() == inBefore) break;
    }
    run.FlushOutput();
}

}  // namespace vexa
