/*
 * Turns a list of code lengths into a one- or two-level table for decoding prefix codes read least
 * significant bit first. BuildDecodeTable validates the lengths, then assigns codes, lays out the
 * levels and fills them, in that order, because the filling step finds each sub-table through the
 * links the layout wrote. ReadCodeLengths expands the packed form in which such lengths are
 * stored.
 */
#include "engine/codec/decode_tables.h"

#include <algorithm>
#include <array>
#include <new>

#include "engine/base/engine_exceptions.h"
#include "engine/base/messages.h"

namespace vexa {

namespace {

constexpr uint32_t MaxCodeLength = 16;

// Code 110 of length 3 becomes 011: the lowest bit is taken first and ends up highest.
uint32_t ReverseBits(uint32_t code, uint32_t length) {
    uint32_t reversed = 0;
    for (uint32_t i = 0; i < length; ++i) {
        reversed = (reversed << 1) | (code & 1);
        code >>= 1;
    }
    return reversed;
}

// The length passed in counts only the bits consumed at the entry's own level. Symbols from plain
// upward index bases and extras; an extras value above 14 is refused because 15 and 16 already
// mark plain symbols.
TDecodeEntry FinalEntry(uint32_t symbol, uint32_t length, uint32_t plain,
                        std::span<const uint16_t> bases, std::span<const uint8_t> extras) {
    TDecodeEntry entry;
    entry.b = static_cast<uint8_t>(length);
    if (symbol < plain) {
        entry.e = symbol < 256 ? 16 : 15;
        entry.v = symbol;
        return entry;
    }
    const uint32_t index = symbol - plain;
    if (index < bases.size() && index < extras.size() && extras[index] <= 14) {
        entry.e = extras[index];
        entry.v = bases[index];
    }  // else stays DECODE_INVALID
    return entry;
}

}  // namespace

// The first byte is the number of groups less one. In each group byte the low half is the length
// less one and the high half the repeat less one, so 0x35 gives four lengths of 6. Returns 0 only
// if the groups fill the span exactly, otherwise 4.
int ReadCodeLengths(TDecodeRun& run, std::span<uint8_t> lengths) {
    uint8_t byte;
    if (!run.ReadInputByte(byte)) return 4;
    const uint32_t groups = byte + 1u;
    size_t filled = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        if (!run.ReadInputByte(byte)) return 4;
        const uint8_t length = static_cast<uint8_t>((byte & 0x0F) + 1);
        const size_t repeat = (byte >> 4) + 1u;
        if (repeat > lengths.size() - filled) return 4;
        std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(filled), repeat, length);
        filled += repeat;
    }
    return filled == lengths.size() ? 0 : 4;
}

namespace {

using TLengthCounts = std::array<uint32_t, MaxCodeLength + 1>;

// Canonical code values, bit-reversed for LSB-first lookup: shorter codes first, equal
// lengths in symbol order.
std::vector<uint32_t> ReversedCodes(std::span<const uint8_t> lengths, const TLengthCounts& count) {
    std::array<uint32_t, MaxCodeLength + 1> next{};
    uint32_t code = 0;
    for (uint32_t len = 1; len <= MaxCodeLength; ++len) {
        // Lengths 1, 2, 2 give first codes 0 and 2, hence codes 0, 10 and 11. This relies on
        // count[0] being zero.
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    std::vector<uint32_t> reversed(lengths.size());
    for (size_t p = 0; p < lengths.size(); ++p) {
        if (lengths[p] != 0) reversed[p] = ReverseBits(next[lengths[p]]++, lengths[p]);
    }
    return reversed;
}

// Sizes the table: the first level of 2^l entries, then one sub-table per prefix that has
// longer codes, wide enough for the longest of them; the first level links to each.
void LayOutLevels(std::span<const uint8_t> lengths, const std::vector<uint32_t>& reversed,
                  uint32_t l, TDecodeTable& table) {
    const uint32_t rootSize = 1u << l;
    std::vector<uint8_t> subLongest(rootSize, 0);
    for (size_t p = 0; p < lengths.size(); ++p) {
        if (lengths[p] > l) {
            // Reversed codes carry their first l bits lowest, so the mask yields the first-level
            // slot.
            uint8_t& m = subLongest[reversed[p] & (rootSize - 1)];
            m = std::max(m, lengths[p]);
        }
    }
    size_t total = rootSize;
    for (const uint8_t m : subLongest) {
        if (m != 0) total += size_t{1} << (m - l);
    }
    table.Entries.assign(total, TDecodeEntry{});
    size_t offset = rootSize;
    for (uint32_t prefix = 0; prefix < rootSize; ++prefix) {
        const uint32_t m = subLongest[prefix];
        if (m == 0) continue;
        TDecodeEntry& link = table.Entries[prefix];
        // The sub-table's width is stored in e and read back by FillEntries. With l = 9 and a
        // longest code of 12 bits, the width is 3 and the sub-table has 8 entries.
        link.e = static_cast<uint8_t>(DECODE_LINK_BASE + (m - l));
        link.b = static_cast<uint8_t>(l);
        link.v = static_cast<uint32_t>(offset);
        offset += size_t{1} << (m - l);
    }
}

// Every slot a code reaches gets its final entry, at the first level or in its sub-table.
void FillEntries(std::span<const uint8_t> lengths, const std::vector<uint32_t>& reversed,
                 uint32_t l, uint32_t plain, std::span<const uint16_t> bases,
                 std::span<const uint8_t> extras, TDecodeTable& table) {
    const uint32_t rootSize = 1u << l;
    for (size_t p = 0; p < lengths.size(); ++p) {
        const uint32_t len = lengths[p];
        if (len == 0) continue;
        const uint32_t r = reversed[p];
        if (len <= l) {
            const TDecodeEntry entry =
                FinalEntry(static_cast<uint32_t>(p), len, plain, bases, extras);
            // Bits above the code belong to whatever follows it, so each combination gets the
            // entry: with l = 3, a 2-bit code reversed to 1 fills slots 1 and 5.
            for (uint32_t i = r; i < rootSize; i += 1u << len) table.Entries[i] = entry;
        } else {
            const TDecodeEntry& link = table.Entries[r & (rootSize - 1)];
            const uint32_t width = link.e - DECODE_LINK_BASE;
            const TDecodeEntry entry =
                FinalEntry(static_cast<uint32_t>(p), len - l, plain, bases, extras);
            // The first l bits were used up by the link. For l = 9, length 11 and width 3 the step
            // is 4, filling two of the eight slots.
            for (uint32_t i = r >> l; i < (1u << width); i += 1u << (len - l)) {
                table.Entries[link.v + i] = entry;
            }
        }
    }
}

}  // namespace

// On entry lookupBits is the wanted first-level width, on return the one used; tableEntries is
// added to, not set. An oversubscribed set leaves the table empty and both values untouched, while
// an incomplete one still gets its table.
int BuildDecodeTable(std::span<const uint8_t> lengths, uint32_t plain,
                     std::span<const uint16_t> bases, std::span<const uint8_t> extras,
                     TDecodeTable& table, uint32_t& lookupBits, uint32_t& tableEntries) {
    FreeDecodeTable(table);

    TLengthCounts count{};
    for (const uint8_t length : lengths) {
        if (length > MaxCodeLength) return BUILD_OVERSUBSCRIBED;
        ++count[length];
    }
    // Unused symbols take no code space; counting them would shift the first codes in
    // ReversedCodes.
    count[0] = 0;
    uint32_t shortest = 0, longest = 0;
    for (uint32_t len = 1; len <= MaxCodeLength; ++len) {
        if (count[len] == 0) continue;
        if (shortest == 0) shortest = len;
        longest = len;
    }

    try {
        if (longest == 0) {
            // No codes at all: a one-entry table on which every lookup fails.
            table.Entries.assign(1, TDecodeEntry{});
            tableEntries += 1;
            lookupBits = 0;
            return BUILD_COMPLETE;
        }

        // Kraft sum, in units of 2^-16.
        int64_t left = 1;
        for (uint32_t len = 1; len <= MaxCodeLength; ++len) {
            // Here left is the number of codes still free at this length. Lengths 1, 2, 2 give 1,
            // then 0; three codes of length 1 give -1 and are refused.
            left = (left << 1) - count[len];
            if (left < 0) return BUILD_OVERSUBSCRIBED;
        }

        // A wanted width of 9 becomes 7 if no code is longer than 7, and 10 if none is shorter
        // than 10.
        const uint32_t l = std::min(std::max(lookupBits, shortest), longest);
        lookupBits = l;
        const std::vector<uint32_t> reversed = ReversedCodes(lengths, count);
        LayOutLevels(lengths, reversed, l, table);
        FillEntries(lengths, reversed, l, plain, bases, extras, table);
        tableEntries += static_cast<uint32_t>(table.Entries.size());
        // A single code of length 1 leaves space unused but counts as complete; its unused slot
        // stays invalid.
        return left != 0 && longest != 1 ? BUILD_INCOMPLETE : BUILD_COMPLETE;
    } catch (const std::bad_alloc&) {
        FreeDecodeTable(table);
        throw EVexaPackException(LoadStr(INFLATE_OUT_OF_MEMORY));
    }
}

void FreeDecodeTable(TDecodeTable& table) {
    // Swapping with an empty vector releases the memory, where clear() would keep the capacity.
    std::vector<TDecodeEntry>().swap(table.Entries);
}

}  // namespace vexa
