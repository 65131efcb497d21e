// Method 1 (shrunk): LZW with codes growing from 9 to 13 bits on request and a partial clear
// that frees every string no other string builds on.

#include "engine/codec/decoders.h"

namespace vexa {

namespace {

constexpr uint32_t SlotCount = 8192;  // codes 0..8191; slot 8192 is the free-scan sentinel
constexpr uint32_t FirstFreeSlot = 257;
constexpr uint32_t EscapeCode = 256;
constexpr uint32_t MaxCodeSize = 13;
constexpr int16_t FreeSlot = -1;
constexpr uint16_t Mark = 0x8000;

class TShrinkDecoder {
  public:
    explicit TShrinkDecoder(TDecodeRun& run)
        : FRun(run),
          FPrefix(run.SlideBuffer->Shrink.Prefix),
          FSuffix(run.SlideBuffer->Shrink.Suffix),
          FStack(run.SlideBuffer->Shrink.Stack) {}

    void Decode() {
        Reset();
        uint32_t oldCode = FRun.ReadBits(FCodeSize);
        if (FRun.InputEnded) return FRun.FlushOutput();
        uint8_t finChar = static_cast<uint8_t>(oldCode);
        FRun.PutByte(finChar);

        for (;;) {
            uint32_t code = FRun.ReadBits(FCodeSize);
            if (FRun.InputEnded) break;
            while (code == EscapeCode) {
                const uint32_t what = FRun.ReadBits(FCodeSize);
                if (FRun.InputEnded) return FRun.FlushOutput();
                if (what == 1) {
                    // Widening past 13 bits would leave the tables; such a request is ignored.
                    if (FCodeSize < MaxCodeSize) ++FCodeSize;
                } else if (what == 2) {
                    PartialClear();
                }
                code = FRun.ReadBits(FCodeSize);
                if (FRun.InputEnded) return FRun.FlushOutput();
            }
            const uint32_t inCode = code;

            // The string is built backwards on the stack. Corrupt data can chain slots into a
            // loop or a string longer than the stack; the entry then ends here, short.
            uint32_t sp = SlotCount;
            if (FPrefix[code] == FreeSlot) {
                FStack[--sp] = finChar;
                code = oldCode;
            }
            while (code >= FirstFreeSlot) {
                if (sp == 1) return FRun.FlushOutput();
                if (FPrefix[code] == FreeSlot) {
                    FStack[--sp] = finChar;
                    code = oldCode;
                } else {
                    FStack[--sp] = FSuffix[code];
                    code = static_cast<uint16_t>(FPrefix[code]);
                }
            }
            finChar = FSuffix[code];
            FStack[--sp] = finChar;
            FRun.FlushBytes(FStack + sp, SlotCount - sp);

            if (FFreeSlot < SlotCount) {
                FPrefix[FFreeSlot] = static_cast<int16_t>(oldCode);
                FSuffix[FFreeSlot] = finChar;
                FindFreeSlot(FFreeSlot + 1);
            }
            oldCode = inCode;
        }
        FRun.FlushOutput();
    }

  private:
    void Reset() {
        FCodeSize = 9;
        FFreeSlot = FirstFreeSlot;
        for (uint32_t c = 0; c < 256; ++c) {
            FPrefix[c] = 0;
            FSuffix[c] = static_cast<uint8_t>(c);
        }
        for (uint32_t c = 256; c <= SlotCount; ++c) FPrefix[c] = FreeSlot;
        for (uint32_t c = 256; c < SlotCount; ++c) FSuffix[c] = 0;
    }

    void FindFreeSlot(uint32_t from) {
        FFreeSlot = from;
        while (FPrefix[FFreeSlot] != FreeSlot) ++FFreeSlot;  // stops at the sentinel
    }

    // Every slot below the next free one is in use. Keep those that are the prefix of
    // another slot, free the rest.
    void PartialClear() {
        for (uint32_t c = FirstFreeSlot; c < FFreeSlot; ++c) {
            FPrefix[c] = static_cast<int16_t>(static_cast<uint16_t>(FPrefix[c]) | Mark);
        }
        for (uint32_t c = FirstFreeSlot; c < FFreeSlot; ++c) {
            const uint32_t parent = static_cast<uint16_t>(FPrefix[c]) & ~Mark & 0xFFFF;
            // Only marked slots are unmarked: a parent at or above the next free slot may be a
            // free one (corrupt data), whose -1 must stay.
            if (parent >= FirstFreeSlot && parent < FFreeSlot) {
                FPrefix[parent] =
                    static_cast<int16_t>(static_cast<uint16_t>(FPrefix[parent]) & ~Mark);
            }
        }
        for (uint32_t c = FirstFreeSlot; c < FFreeSlot; ++c) {
            if (static_cast<uint16_t>(FPrefix[c]) & Mark) FPrefix[c] = FreeSlot;
        }
        FindFreeSlot(FirstFreeSlot);
    }

    TDecodeRun& FRun;
    int16_t* FPrefix;
    uint8_t* FSuffix;
    uint8_t* FStack;
    uint32_t FCodeSize = 9;
    uint32_t FFreeSlot = FirstFreeSlot;
};

}  // namespace

void DecodeShrunk(TDecodeRun& run) {
    TShrinkDecoder(run).Decode();
}

}  // namespace vexa
