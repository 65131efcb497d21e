// The decoders of the compression methods the reader extracts. Each decodes the current
// entry of the run completely: it reads only through TDecodeRun::ReadInputByte (or
// TakeInputBlock), writes only through the run's output buffer and FlushOutput, and ends with
// a final FlushOutput. Corrupt data end early (the verdict then fails the entry), stop the
// decoder with TDecodeRun::DataError set, or raise an engine exception; they never make a
// decoder leave its buffers, allocate from a declared size or loop without bound.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/codec/decode_run.h"
#include "engine/format/zip_records.h"  // METHOD_STORED, METHOD_DEFLATED

namespace vexa {

// Method numbers as the archive stores them.
inline constexpr uint16_t METHOD_SHRUNK = 1;
inline constexpr uint16_t METHOD_REDUCED1 = 2;  // ... METHOD_REDUCED1 + 3 for factor 4
inline constexpr uint16_t METHOD_IMPLODED = 6;
inline constexpr uint16_t METHOD_BZIP2 = 12;
inline constexpr uint16_t METHOD_LZMA = 14;
inline constexpr uint16_t METHOD_ZSTD = 93;
inline constexpr uint16_t METHOD_XZ = 95;

// The reasons a decoder gives in TDecodeRun::DataError.
inline constexpr const char* kBadCompressedData = "bad compressed data";
inline constexpr const char* kLongerThanDeclared = "data longer than declared";
inline constexpr const char* kWindowTooLarge = "needs more than 256 MiB to decode";

// What a decoder may allocate for its window or dictionary; a stream asking for more fails.
inline constexpr uint64_t kMaxDecoderWindow = uint64_t{256} << 20;

// Method 0: the compressed bytes are the data.
void CopyStored(TDecodeRun& run);

// Method 1: LZW with 9- to 13-bit codes and partial clearing.
void DecodeShrunk(TDecodeRun& run);

// Methods 2-5: follower sets and DLE-coded matches; factor = method - 1 (1 to 4).
void DecodeReduced(TDecodeRun& run, int factor);

// Method 6: sliding dictionary with Shannon-Fano trees. Bit 1 of the general purpose flags
// selects the 8 KB dictionary, bit 2 the literal tree. A tree that cannot be built ends the
// entry without output; a failed table allocation raises EVexaPackException
// "*** inflate out of memory ***".
void DecodeImploded(TDecodeRun& run, uint16_t generalPurposeFlags);

// Method 8: raw Deflate through zlib. Invalid data stop the decoder with
// TDecodeRun::DataError set; zlib failing otherwise raises EZCompressionError "error"; data
// that end before the end of the Deflate stream end the entry (the verdict decides).
void DecodeDeflated(TDecodeRun& run);
// Where a run with workers starts decoding one deflated entry on two threads
// (TDecodeRun::TwoThreadInflateFrom): below it the second thread saves less than it costs.
inline constexpr int64_t kTwoThreadInflateFrom = int64_t{16} << 20;
// True when the raw Deflate data `in` decode cleanly to exactly out.size() bytes (into out).
bool InflatesWholeExactly(std::span<const uint8_t> in, std::span<uint8_t> out);

// Methods 12 (bzip2), 14 (LZMA; bit 1 of the flags: an end marker may follow the data),
// 93 (Zstandard) and 95 (xz) through their libraries (engine/codec/library_decoder.h).
// Invalid data, data that go on past the declared size and a window over 256 MiB stop the
// decoder with TDecodeRun::DataError set.
bool IsLibraryMethod(uint16_t method);

// True when the data `in` of an entry of `method` (deflated or a library method) decode
// cleanly to exactly out.size() bytes (into out), as the run's decoder would decode
// them; false for any other method. A library method's decoding ends early (false) once
// *stop is set.
bool DecodesWholeExactly(uint16_t method, std::span<const uint8_t> in, std::span<uint8_t> out,
                         const std::atomic<bool>* stop = nullptr);

// True for the methods DecodeByMethod knows.
bool CanDecodeMethod(uint16_t method);
// Runs the decoder of `method`; false, with nothing read, for a method it does not know.
bool DecodeByMethod(TDecodeRun& run, uint16_t method, uint16_t generalPurposeFlags);

}  // namespace vexa
