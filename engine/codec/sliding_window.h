// The history window of the reduced and imploded decoders: literals and matches go in, full
// windows go out through the run's output buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/codec/decode_run.h"

namespace vexa {

template <uint32_t Size>
class TSlidingWindow {
    static_assert((Size & (Size - 1)) == 0, "positions wrap with a mask");

  public:
    TSlidingWindow(TDecodeRun& run, uint8_t* bytes) : FRun(run), FBytes(bytes) {}

    void Put(uint8_t c) {
        FBytes[FPos] = c;
        if (++FPos == Size) Wrap();
    }

    // Appends n bytes copied from `distance` bytes back. Before the first wrap, whatever lies
    // before the start of the data reads as zeros, as the old compressors assumed.
    void Copy(uint32_t distance, uint32_t n) {
        uint32_t d = (FPos - distance) & (Size - 1);
        while (n > 0) {
            const uint32_t piece = std::min(n, Size - std::max(d, FPos));
            uint8_t* to = FBytes + FPos;
            if (FUntouched && d >= FPos) {
                std::memset(to, 0, piece);
            } else if (FPos > d && FPos - d < piece) {
                // Overlapping forward copy: the match repeats its own output.
                const uint8_t* from = FBytes + d;
                for (uint32_t i = 0; i < piece; ++i) to[i] = from[i];
            } else {
                std::memmove(to, FBytes + d, piece);
            }
            FPos += piece;
            d = (d + piece) & (Size - 1);
            n -= piece;
            if (FPos == Size) Wrap();
        }
    }

    // Hands on what the window still holds, then everything buffered.
    void Finish() {
        FRun.FlushBytes(FBytes, FPos);
        FRun.FlushOutput();
    }

  private:
    [[gnu::noinline, gnu::cold]] void Wrap() {
        FRun.FlushBytes(FBytes, Size);
        FPos = 0;
        FUntouched = false;
    }

    TDecodeRun& FRun;
    uint8_t* FBytes;
    uint32_t FPos = 0;
    bool FUntouched = true;
};

}  // namespace vexa
