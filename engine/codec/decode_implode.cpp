// Method 6 (imploded): a 4 or 8 KB sliding dictionary whose literals, lengths and distances
// are coded with Shannon-Fano trees sent as code lengths at the start of the entry.

#include <array>

#include "engine/codec/decode_tables.h"
#include "engine/codec/decoders.h"
#include "engine/codec/sliding_window.h"

namespace vexa {

namespace {

constexpr std::array<uint16_t, 64> MakeBases(uint16_t first, uint16_t step) {
    std::array<uint16_t, 64> bases{};
    for (uint16_t i = 0; i < 64; ++i) bases[i] = static_cast<uint16_t>(first + step * i);
    return bases;
}
constexpr std::array<uint16_t, 64> LengthBases2 = MakeBases(2, 1);  // two trees
constexpr std::array<uint16_t, 64> LengthBases3 = MakeBases(3, 1);  // three trees
constexpr std::array<uint16_t, 64> DistanceBases4K = MakeBases(1, 64);
constexpr std::array<uint16_t, 64> DistanceBases8K = MakeBases(1, 128);
constexpr std::array<uint8_t, 64> MakeExtraBits() {
    std::array<uint8_t, 64> extras{};
    extras[63] = 8;  // the longest length code is followed by one more byte of length
    return extras;
}
constexpr std::array<uint8_t, 64> ExtraBits = MakeExtraBits();

constexpr uint32_t LiteralLookupBits = 9;
constexpr uint32_t LengthLookupBits = 7;
// Large entries get a wider distance table.
constexpr int64_t WideDistanceAbove = 200000;

// The decoder's own bit input. Past the end of the compressed data it supplies zero bits,
// since a table lookup may look at more bits than the last code has; a code that takes any
// of them is past the end (PastEnd).
class TImplodeBits {
  public:
    explicit TImplodeBits(TDecodeRun& run) : FRun(run) {}

    void NeedBits(uint32_t n) {
        while (FCount < n) {
            uint8_t byte = 0;
            if (!FRun.ReadInputByte(byte)) {
                byte = 0;
                FPadding += 8;
            }
            FBuffer |= static_cast<uint32_t>(byte) << FCount;
            FCount += 8;
        }
    }
    uint32_t Bits() const { return FBuffer; }
    void DropBits(uint32_t n) {
        FBuffer >>= n;
        FCount -= n;
    }
    // The padding bits sit above every data bit held; fewer bits held than padding means
    // some of it was taken as data.
    bool PastEnd() const { return FCount < FPadding; }
    uint32_t TakeBits(uint32_t n) {
        NeedBits(n);
        const uint32_t bits = FBuffer & MaskBits[n];
        DropBits(n);
        return bits;
    }

    // Decodes one symbol with a table of `lookupBits` first-level bits; false on a code the
    // table does not hold. Codes are sent inverted, hence the complement.
    bool Decode(const TDecodeTable& table, uint32_t lookupBits, TDecodeEntry& symbol) {
        NeedBits(lookupBits);
        const TDecodeEntry* entry = &table.Entries[~FBuffer & MaskBits[lookupBits]];
        while (entry->e > DECODE_LINK_BASE) {
            if (entry->e == DECODE_INVALID) return false;
            DropBits(entry->b);
            const uint32_t width = entry->e - DECODE_LINK_BASE;
            NeedBits(width);
            entry = &table.Entries[entry->v + (~FBuffer & MaskBits[width])];
        }
        DropBits(entry->b);
        symbol = *entry;
        return true;
    }

  private:
    TDecodeRun& FRun;
    uint32_t FBuffer = 0;
    uint32_t FCount = 0;
    uint32_t FPadding = 0;  // zero bits supplied past the end of the data
};

bool ReadTree(TDecodeRun& run, std::span<uint8_t> lengths, uint32_t plain,
              std::span<const uint16_t> bases, TDecodeTable& table, uint32_t& lookupBits) {
    return ReadCodeLengths(run, lengths) == 0 &&
           BuildDecodeTable(lengths, plain, bases, ExtraBits, table, lookupBits,
                            run.TableEntries) == BUILD_COMPLETE;
}

}  // namespace

void DecodeImploded(TDecodeRun& run, uint16_t generalPurposeFlags) {
    const bool bigDictionary = (generalPurposeFlags & 2) != 0;
    const bool literalTree = (generalPurposeFlags & 4) != 0;
    const uint32_t lowDistanceBits = bigDictionary ? 7 : 6;

    uint32_t literalBits = LiteralLookupBits;
    uint32_t lengthBits = LengthLookupBits;
    uint32_t distanceBits = run.CompressedLeft > WideDistanceAbove ? 8 : 7;
    run.TableEntries = 0;

    // A tree that cannot be read or built ends the entry without output.
    TDecodeTable literals, lengths, distances;
    std::array<uint8_t, 256> codeLengths{};
    if (literalTree && !ReadTree(run, codeLengths, 256, {}, literals, literalBits)) {
        return;
    }
    if (!ReadTree(run, std::span(codeLengths).first(64), 0,
                  literalTree ? LengthBases3 : LengthBases2, lengths, lengthBits)) {
        return;
    }
    if (!ReadTree(run, std::span(codeLengths).first(64), 0,
                  bigDictionary ? DistanceBases8K : DistanceBases4K, distances, distanceBits)) {
        return;
    }

    TImplodeBits bits(run);
    TSlidingWindow<sizeof run.SlideBuffer->Implode.Window> window(run,
                                                                  run.SlideBuffer->Implode.Window);
    TDecodeEntry symbol;
    int64_t left = run.EntrySize;
    while (left > 0) {
        if (bits.TakeBits(1)) {
            --left;
            if (literalTree) {
                // An invalid code ends the entry at once; what the window holds is dropped.
                if (!bits.Decode(literals, literalBits, symbol)) return;
                window.Put(static_cast<uint8_t>(symbol.v));
            } else {
                window.Put(static_cast<uint8_t>(bits.TakeBits(8)));
            }
        } else {
            const uint32_t low = bits.TakeBits(lowDistanceBits);
            if (!bits.Decode(distances, distanceBits, symbol)) return;
            const uint32_t distance = low + symbol.v;
            if (!bits.Decode(lengths, lengthBits, symbol)) return;
            uint32_t n = symbol.v;
            if (symbol.e != 0) n += bits.TakeBits(8);
            // A match running past the declared size is cut there.
            if (n > left) n = static_cast<uint32_t>(left);
            left -= n;
            window.Copy(distance, n);
        }
        // Zero bits taken past the end would decode up to the declared size, however
        // little was stored: the entry ends short here.
        if (bits.PastEnd()) break;
    }
    window.Finish();
}

}  // namespace vexa
