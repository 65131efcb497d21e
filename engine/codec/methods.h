// The compression methods the engine knows, one row each: the number the archive stores, the
// name LIST prints, the decoders, the writer's encoder and what decoding costs. A new method is a
// new row (and its decoder); nothing else asks for method numbers one by one.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "engine/codec/decode_run.h"
#include "engine/format/zip_records.h"  // METHOD_STORED, METHOD_DEFLATED

namespace vexa {

// Method numbers as the archive stores them.
inline constexpr uint16_t METHOD_SHRUNK = 1;
inline constexpr uint16_t METHOD_REDUCED1 = 2;  // ... METHOD_REDUCED1 + 3 for factor 4
inline constexpr uint16_t METHOD_IMPLODED = 6;
inline constexpr uint16_t METHOD_TOKENIZED = 7;
inline constexpr uint16_t METHOD_BZIP2 = 12;
inline constexpr uint16_t METHOD_LZMA = 14;
inline constexpr uint16_t METHOD_ZSTD = 93;
inline constexpr uint16_t METHOD_XZ = 95;

// What decoding an entry costs beside reading it, which decides whether workers decode it
// ahead of the caller's thread.
enum class TDecodeCost : uint8_t {
    Streamed,  // decoded only as the entry is read, never ahead
    Light,     // about as fast as reading: ahead only when the caller asks for threads
    Heavy,     // well above reading (a library's setup, a slow decoder): ahead by default
};

// Decodes the current entry of the run completely (engine/codec/decoders.h).
using TStreamDecoder = void (*)(TDecodeRun& run, uint16_t generalPurposeFlags);
// True when `in` decodes cleanly to exactly out.size() bytes (into out), as the streaming
// decoder would decode them; may end early (false) once *stop is set.
using TWholeDecoder = bool (*)(std::span<const uint8_t> in, std::span<uint8_t> out,
                               const std::atomic<bool>* stop);

class TByteSource;
class TByteSink;
struct TEncodeJob;
// Encodes a new entry's source into the sink (engine/codec/encoders.h); true when the data
// went out stored after all.
using TStreamEncoder = bool (*)(TByteSource& in, TByteSink& out, const TEncodeJob& job);

struct TMethod {
    uint16_t Number;
    const char* Name;           // as LIST prints it
    TStreamDecoder Decode;      // null: named, but not decoded
    TWholeDecoder DecodeWhole;  // null: no whole-buffer decoder (stored data are their own)
    TStreamEncoder Encode;      // null: the writer makes no entries of this method
    TDecodeCost Cost;
};

// The row of `method`; nullptr for a method the engine does not know.
const TMethod* FindMethod(uint16_t method);

// LIST's name of `method`: its row's, "UNKN" for a method without one.
const char* MethodName(uint16_t method);

// What decoding an entry of `method` costs; Streamed for a method without a row.
TDecodeCost DecodeCostOf(uint16_t method);

// True for the methods DecodeByMethod knows.
bool CanDecodeMethod(uint16_t method);
// Runs the decoder of `method`; false, with nothing read, for a method it does not know.
bool DecodeByMethod(TDecodeRun& run, uint16_t method, uint16_t generalPurposeFlags);

// Runs the encoder of `method` (true: the data went out stored); raises for a method the
// writer does not make.
bool EncodeByMethod(uint16_t method, TByteSource& in, TByteSink& out, const TEncodeJob& job);

// True when the data `in` of an entry of `method` decode cleanly to exactly out.size() bytes
// (into out), as the run's decoder would decode them; false for a method without a
// whole-buffer decoder. A library method's decoding ends early (false) once *stop is set.
bool DecodesWholeExactly(uint16_t method, std::span<const uint8_t> in, std::span<uint8_t> out,
                         const std::atomic<bool>* stop = nullptr);

}  // namespace vexa
