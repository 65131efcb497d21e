#include "engine/format/entry_times.h"

#include <cstdint>
#include <limits>

namespace vexa {

namespace {

constexpr uint8_t UT_MODIFIED = 0x01;
constexpr uint16_t NTFS_TIMES_ATTRIBUTE = 0x0001;
constexpr size_t NTFS_RESERVED_SIZE = 4;
constexpr size_t NTFS_TIMES_SIZE = 24;  // modification, access, creation
constexpr int64_t kTicksPerSecond = 10'000'000;
// 1970-01-01 in FILETIME ticks.
constexpr int64_t kUnixEpochTicks = 116'444'736'000'000'000;
// DOS year field from which a UT value with its top bit set is read without sign.
constexpr uint32_t kDosYear2038 = 2038 - 1980;

constexpr size_t kNoTimes = SIZE_MAX;

// Where the NTFS block's times attribute starts within the block's data; kNoTimes when absent.
size_t NtfsTimesOffset(std::span<const uint8_t> data) {
    size_t at = NTFS_RESERVED_SIZE;
    while (at + EXTRA_BLOCK_HEADER_SIZE <= data.size()) {
        const uint16_t tag = le::GetU16(&data[at]);
        const uint16_t size = le::GetU16(&data[at + 2]);
        const size_t start = at + EXTRA_BLOCK_HEADER_SIZE;
        if (tag == NTFS_TIMES_ATTRIBUTE && size >= NTFS_TIMES_SIZE &&
            data.size() - start >= NTFS_TIMES_SIZE)
            return start;
        at = start + size;
    }
    return kNoTimes;
}

std::optional<TFileTime> FromFileTime(uint64_t ticks) {
    // 0 is "not set"; beyond INT64_MAX no file system keeps a time.
    if (ticks == 0 || ticks > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    const int64_t since = static_cast<int64_t>(ticks) - kUnixEpochTicks;
    int64_t seconds = since / kTicksPerSecond;
    int64_t rest = since % kTicksPerSecond;
    if (rest < 0) --seconds, rest += kTicksPerSecond;
    return TFileTime{seconds, static_cast<uint32_t>(rest * 100)};
}

uint64_t ToFileTime(int64_t unixTime) {
    return static_cast<uint64_t>(unixTime * kTicksPerSecond + kUnixEpochTicks);
}

bool HoldsModifiedTime(std::span<const uint8_t> utData) {
    return utData.size() >= 5 && (utData[0] & UT_MODIFIED) != 0;
}

// A UT block with the time: in place when it has one, else put first after the flags.
void AppendRetimedExtended(le::Writer& out, std::span<const uint8_t> data, int64_t unixTime) {
    const uint8_t flags = data.empty() ? UT_MODIFIED : static_cast<uint8_t>(data[0] | UT_MODIFIED);
    const auto others = data.empty()                   ? data
                        : HoldsModifiedTime(data)      ? data.subspan(5)
                        : (data[0] & UT_MODIFIED) != 0 ? std::span<const uint8_t>()
                                                       : data.subspan(1);
    out.U16(EXTENDED_TIME_EXTRA_TAG);
    out.U16(static_cast<uint16_t>(5 + others.size()));
    out.U8(flags);
    out.U32(static_cast<uint32_t>(unixTime));
    out.Bytes(others);
}

}  // namespace

void ParseTimeBlock(const ExtraBlock& block, TStoredTimes& times) {
    if (!block.complete) return;
    if (block.Tag == EXTENDED_TIME_EXTRA_TAG && HoldsModifiedTime(block.Data)) {
        times.Extended = le::GetU32(&block.Data[1]);
    } else if (block.Tag == NTFS_EXTRA_TAG) {
        const size_t at = NtfsTimesOffset(block.Data);
        if (at == kNoTimes) return;
        if (auto t = FromFileTime(le::GetU64(&block.Data[at]))) times.Ntfs = t;
    }
}

std::optional<TFileTime> ExactModificationTime(const TStoredTimes& times, uint32_t dosDateTime) {
    if (times.Ntfs) return times.Ntfs;
    if (!times.Extended) return std::nullopt;
    const uint32_t v = *times.Extended;
    // Info-ZIP reads the 32 bits with sign, 7-Zip, Go and libarchive without: a value with
    // the top bit set is 1901-1969 or 2038-2106, and the DOS date says which.
    if (v < 0x80000000u || (dosDateTime >> 25) >= kDosYear2038)
        return TFileTime{static_cast<int64_t>(v), 0};
    return TFileTime{static_cast<int64_t>(static_cast<int32_t>(v)), 0};
}

bool FitsExtendedTimestamp(int64_t unixTime) {
    return unixTime >= 0 && unixTime <= std::numeric_limits<int32_t>::max();
}

void WriteExtendedTimestamp(le::Writer& out, int64_t unixTime) {
    AppendRetimedExtended(out, {}, unixTime);
}

std::vector<uint8_t> Retimed(std::span<const uint8_t> blocks, int64_t unixTime, size_t room) {
    const bool fits = FitsExtendedTimestamp(unixTime);
    le::Writer out;
    bool hasExtended = false;
    for (const ExtraBlock& block : SplitExtraField(blocks)) {
        const auto stored = block.Stored(blocks);
        if (block.Tag == EXTENDED_TIME_EXTRA_TAG) {
            if (fits && block.complete) AppendRetimedExtended(out, block.Data, unixTime);
            hasExtended = hasExtended || (fits && block.complete);
            continue;
        }
        const size_t at =
            block.Tag == NTFS_EXTRA_TAG && block.complete ? NtfsTimesOffset(block.Data) : kNoTimes;
        const size_t from = out.size();
        out.Bytes(stored);
        if (at != kNoTimes)
            le::PutU64(&out.data()[from + EXTRA_BLOCK_HEADER_SIZE + at], ToFileTime(unixTime));
    }
    if (fits && !hasExtended && out.size() + EXTENDED_TIME_BLOCK_SIZE <= room)
        WriteExtendedTimestamp(out, unixTime);
    return std::move(out.data());
}

}  // namespace vexa
