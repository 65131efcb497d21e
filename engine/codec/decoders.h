// The decoders of the compression methods the reader extracts. Each decodes the current
// entry of the run completely: it reads only through TDecodeRun::ReadInputByte (or
// TakeInputBlock), writes only through the run's output buffer and FlushOutput, and ends with
// a final FlushOutput. Corrupt data end early (the verdict then fails the entry), stop the
// decoder with TDecodeRun::Outcome set, or raise an engine exception; they never make a
// decoder leave its buffers, allocate from a declared size or loop without bound.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/codec/decode_run.h"
#include "engine/codec/methods.h"  // the method numbers, and the table that picks a decoder

namespace vexa {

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
// TDecodeRun::Outcome set; zlib failing otherwise raises EZCompressionError "error"; data
// that end before the end of the Deflate stream end the entry (the verdict decides).
void DecodeDeflated(TDecodeRun& run);
// Where a run with workers starts decoding one deflated entry on two threads
// (TDecodeRun::TwoThreadInflateFrom): below it the second thread saves less than it costs.
inline constexpr int64_t kTwoThreadInflateFrom = int64_t{16} << 20;
// True when the raw Deflate data `in` decode cleanly to exactly out.size() bytes (into out).
bool InflatesWholeExactly(std::span<const uint8_t> in, std::span<uint8_t> out);

// Methods 12 (bzip2), 14 (LZMA; bit 1 of the flags: an end marker may follow the data),
// 93 (Zstandard) and 95 (xz) go through their libraries (engine/codec/library_decoder.h).
// Invalid data, data that go on past the declared size and a window over 256 MiB stop the
// decoder with TDecodeRun::Outcome set.

}  // namespace vexa
