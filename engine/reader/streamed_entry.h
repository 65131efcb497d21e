// The end of an entry written without sizes (flag bit 3: CRC and sizes follow the data in a
// data descriptor), found from the data themselves. Only the rebuild of a damaged directory
// needs it: a central header would know the sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "support/stream.h"

namespace vexa {

struct TStreamedDataEnd {
    enum TOutcome {
        Found,         // the data end and a descriptor after them agrees with their sizes
        NoDescriptor,  // a Deflate stream ends, but no descriptor after it agrees
        InputEnded,    // the archive ends inside the data
        Damaged,       // Deflate data that cannot be decoded
        NotFound,      // no descriptor gives the distance from the data start (other methods)
    };
    TOutcome Outcome = NotFound;
    // Found: the descriptor's values. Otherwise what the data showed: the compressed bytes up
    // to the end of the Deflate stream (NoDescriptor) or of the archive (InputEnded), the
    // bytes decoded from them; 0 when nothing is known.
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint32_t Crc = 0;
    int64_t Next = 0;  // Found: just past the descriptor; NoDescriptor: the end of the data
};

struct TDescriptorAt {
    uint32_t Crc;
    int64_t Next;  // just past the descriptor
};

// The data descriptor at At, when one of its forms (with or without its signature, 32- or
// 64-bit sizes) gives exactly these sizes.
std::optional<TDescriptorAt> DescriptorGiving(TStream& S, int64_t At, uint64_t Compressed,
                                              uint64_t Uncompressed);

// CheckPoint is called now and then during a long search (it may raise to cancel).
using TSearchCheckPoint = std::function<void()>;

// Inflates the raw Deflate data from DataStart to the end of their stream (fixed buffers,
// nothing kept), then takes the descriptor after them that gives the sizes decoded.
TStreamedDataEnd FindDeflatedDataEnd(TStream& S, int64_t DataStart,
                                     const TSearchCheckPoint& CheckPoint);

// For data that cannot be decoded to an end here (stored, encrypted, other methods): the
// first descriptor, from DataStart on, whose compressed size is its distance from DataStart.
// Only signed descriptors count, except for plain stored data (Plain), where the sizes must
// also agree with each other, and a descriptor without signature counts when its CRC is the
// CRC of the bytes before it.
TStreamedDataEnd FindDescribedDataEnd(TStream& S, int64_t DataStart, bool Plain,
                                      const TSearchCheckPoint& CheckPoint);

}  // namespace vexa
