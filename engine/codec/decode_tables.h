// Lookup tables for the prefix codes of the imploded method, built from code lengths.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/codec/decode_run.h"

namespace vexa {

// One table entry. e: 0-14 extra bits of a final entry, 16 a plain value below 256, 15 a
// plain value of 256 or more, 16 + w a link to a sub-table indexed by w more bits, 99 no
// code. b: bits the entry consumes at its level. v: the value, or the sub-table's index.
struct TDecodeEntry {
    uint8_t e = 99;
    uint8_t b = 0;
    uint32_t v = 0;
};

inline constexpr uint8_t DECODE_INVALID = 99;
inline constexpr uint8_t DECODE_LINK_BASE = 16;

// The tables of one code set in one block: the first level at index 0 (2^lookup bits
// entries), the sub-tables after it. A code longer than the lookup bits is resolved by one
// sub-table whose width covers the longest code under its prefix.
struct TDecodeTable {
    std::vector<TDecodeEntry> Entries;
};

enum : int {
    BUILD_COMPLETE = 0,
    BUILD_INCOMPLETE = 1,
    BUILD_OVERSUBSCRIBED = 2,
};

// Reads a run-length coded list of code lengths straight from the compressed bytes (a count
// of groups minus one, then per group (repeat - 1) << 4 | (length - 1)). 0 when it yields
// exactly lengths.size() lengths, 4 otherwise (also when the data end).
int ReadCodeLengths(TDecodeRun& run, std::span<uint8_t> lengths);

// Builds the decode table of the canonical code with the given lengths (0 = unused, up to
// 16). Symbols below `plain` decode to themselves; symbol p from `plain` up decodes to
// bases[p - plain] with extras[p - plain] extra bits. lookupBits comes in as the wanted
// first-level width and goes out as the one used (raised to the shortest code, lowered to
// the longest). Returns BUILD_COMPLETE, BUILD_INCOMPLETE (codes missing, longest code not 1
// bit) or BUILD_OVERSUBSCRIBED; unused slots decode as DECODE_INVALID. Adds the entries
// allocated to tableEntries. A failed allocation raises EVexaPackException
// "*** inflate out of memory ***".
int BuildDecodeTable(std::span<const uint8_t> lengths, uint32_t plain,
                     std::span<const uint16_t> bases, std::span<const uint8_t> extras,
                     TDecodeTable& table, uint32_t& lookupBits, uint32_t& tableEntries);

void FreeDecodeTable(TDecodeTable& table);

}  // namespace vexa
