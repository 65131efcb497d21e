// Compression of plain data outside an archive: the zlib format (header and Adler-32
// trailer) or raw Deflate (the form HTTP's "deflate" coding is often given in), for streams,
// memory and strings. The components' ZLib* members are thin doors to these.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vexa {

class TStream;

// A negative zlib result raises EZCompressionError "error"; others pass through.
int CompressionResultCheck(int code);
// The same with EZDecompressionError.
int DecompressionResultCheck(int code);

// What a stream helper reports between blocks: a check point that may raise (cancel, pause),
// and the share of the input done so far. Either may be empty.
struct TZLibProgress {
    std::function<void()> CheckPoint;
    std::function<void(int percent)> Percent;
};

// Reads `in` from its position to its end, writes the result to `out` at its position.
// Raw selects raw Deflate (memory level 9), else the zlib format; level is zlib's 0..9.
void ZLibCompressStreamData(TStream& in, TStream& out, int level, bool raw,
                            const TZLibProgress& progress);
// Reads `in` until the compressed data end (bytes after them are not used); data that stop
// early or are damaged raise EZDecompressionError "error".
void ZLibDecompressStreamData(TStream& in, TStream& out, bool raw, const TZLibProgress& progress);

std::vector<uint8_t> ZLibCompressBytes(std::span<const uint8_t> in, int level, bool raw);
// outEstimate: the expected size of the result (0: the input's size), a first guess only.
std::vector<uint8_t> ZLibDecompressBytes(std::span<const uint8_t> in, int64_t outEstimate,
                                         bool raw);

// Strings travel as their UTF-16 code units, little-endian, and results come back two bytes
// to a character; an odd last byte gets a zero high byte.
std::u16string ZLibCompressText(const std::u16string& s, int level, bool raw);
std::u16string ZLibDecompressText(const std::u16string& s, bool raw);

}  // namespace vexa
