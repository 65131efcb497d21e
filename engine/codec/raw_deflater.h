// A raw deflate stream (no zlib header or checksum, window bits -15, memory level 8) with its
// two blocks, kept across the entries of a run: zlib's state is taken once and each entry
// starts with a reset instead of a new set-up.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace vexa {

class TRawDeflater {
  public:
    static constexpr uInt BlockSize = 65535;

    // Raises EZCompressionError "error" when zlib refuses the level.
    explicit TRawDeflater(int level);
    ~TRawDeflater();
    TRawDeflater(const TRawDeflater&) = delete;
    TRawDeflater& operator=(const TRawDeflater&) = delete;

    int Level() const { return FLevel; }
    // Ready for the next entry, both blocks empty.
    void Reset();
    z_stream& Stream() { return FStream; }
    uint8_t* InBlock() { return FIn.data(); }
    uint8_t* OutBlock() { return FOut.data(); }

    // A negative zlib result raises EZCompressionError "error"; others pass through.
    static int Check(int result);

  private:
    z_stream FStream{};
    int FLevel;
    std::vector<uint8_t> FIn;
    std::vector<uint8_t> FOut;
};

}  // namespace vexa
