// Where a compressed stream ends, found from the bytes themselves: for entries read in one
// pass whose sizes come only after their data. Each finder decodes what it is fed into a
// scratch buffer it throws away and says how many of the bytes fed belong to the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vexa {

class TStreamEnd {
  public:
    struct TFed {
        size_t Used = 0;     // of the bytes fed, those that belong to the stream
        bool Ended = false;  // the stream ended within them
        bool Bad = false;    // the bytes are no stream of the method
    };
    virtual ~TStreamEnd() = default;
    // The next bytes of the entry's data; after Ended or Bad nothing more is fed.
    virtual TFed Feed(std::span<const uint8_t> bytes) = 0;
    // Bytes decoded so far.
    uint64_t Decoded() const { return FDecoded; }

    // The finder for `method`; null for a method whose end cannot be found this way (an LZMA
    // stream without its end marker, say: general purpose bit 1 clear).
    static std::unique_ptr<TStreamEnd> For(uint16_t method, uint16_t flags);

  protected:
    uint64_t FDecoded = 0;
};

}  // namespace vexa
