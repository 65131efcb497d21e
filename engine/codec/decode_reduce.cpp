// Methods 2 to 5 (reduced): bytes predicted by per-byte follower sets, with matches coded
// after the escape byte 144 (DLE) into a 16 KB window.

#include <array>
#include <cstring>

#include "engine/codec/decoders.h"
#include "engine/codec/sliding_window.h"

namespace vexa {

namespace {

constexpr uint8_t DLE = 144;
constexpr std::array<uint32_t, 5> LengthMask = {0, 127, 63, 31, 15};
constexpr std::array<uint32_t, 5> DistanceShift = {0, 7, 6, 5, 4};
constexpr std::array<uint32_t, 5> DistanceMask = {0, 1, 3, 7, 15};

// Bits that index a follower set of n entries: enough for 0..n-1, at least 1; 8 for n = 0.
constexpr std::array<uint8_t, 256> MakeIndexBits() {
    std::array<uint8_t, 256> bits{};
    bits[0] = 8;
    for (uint32_t n = 1; n < 256; ++n) {
        uint8_t b = 1;
        while ((1u << b) < n) ++b;
        bits[n] = b;
    }
    return bits;
}
constexpr std::array<uint8_t, 256> IndexBits = MakeIndexBits();

}  // namespace

void DecodeReduced(TDecodeRun& run, int factor) {
    if (factor < 1 || factor > 4) return run.FlushOutput();
    auto& slide = run.SlideBuffer->Reduce;
    TSlidingWindow<sizeof slide.Window> window(run, slide.Window);

    // Follower sets, last byte value first. An index beyond a set's length (corrupt data)
    // reads a zero, never stale memory.
    std::memset(slide.Followers, 0, sizeof slide.Followers);
    std::array<uint8_t, 256> count{};
    for (int x = 255; x >= 0; --x) {
        count[x] = static_cast<uint8_t>(run.ReadBits(6));
        for (uint32_t i = 0; i < count[x]; ++i) {
            slide.Followers[x][i] = static_cast<uint8_t>(run.ReadBits(8));
        }
    }

    const uint32_t lengthMask = LengthMask[factor];
    const uint32_t distanceShift = DistanceShift[factor];
    const uint32_t distanceMask = DistanceMask[factor];
    int64_t left = run.EntrySize;
    uint8_t last = 0;
    int state = 0;
    uint32_t v = 0, length = 0;
    while (left > 0) {
        uint8_t c;
        const uint32_t n = count[last];
        if (n == 0 || run.ReadBits(1)) {
            c = static_cast<uint8_t>(run.ReadBits(8));
        } else {
            c = slide.Followers[last][run.ReadBits(IndexBits[n])];
        }
        // Bits past the end of the data are none: without this, zeros would decode up to the
        // declared size, however little was stored.
        if (run.InputEnded) break;
        switch (state) {
            case 0:
                if (c == DLE) {
                    state = 1;
                } else {
                    window.Put(c);
                    --left;
                }
                break;
            case 1:
                if (c == 0) {
                    window.Put(DLE);
                    --left;
                    state = 0;
                } else {
                    v = c;
                    length = v & lengthMask;
                    state = length == lengthMask ? 2 : 3;
                }
                break;
            case 2:
                length += c;
                state = 3;
                break;
            default: {
                const uint32_t distance = ((v >> distanceShift) & distanceMask) * 256 + c + 1;
                // A match running past the declared size is cut there.
                const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(length + 3, left));
                left -= n;
                window.Copy(distance, n);
                state = 0;
                break;
            }
        }
        last = c;
    }
    window.Finish();
}

}  // namespace vexa
