// The time blocks of an extra field: Windows' NTFS times (0x000A, 100 ns since 1601) and
// Info-ZIP's extended timestamp (0x5455 "UT", seconds since 1970, UTC). Both say the time
// as a point, where the DOS date and time only say the packing machine's wall clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/format/le_bytes.h"
#include "engine/format/zip_records.h"
#include "platform/platform.h"

namespace vexa {

// The modification times an entry's blocks hold (the last block of a kind wins).
struct TStoredTimes {
    std::optional<TFileTime> Ntfs;
    // The UT block's 32 bits: writers disagree on their sign (see ExactModificationTime).
    std::optional<uint32_t> Extended;
    bool Any() const { return Ntfs.has_value() || Extended.has_value(); }
};

// Takes the modification time of a complete NTFS or UT block; other blocks leave times as
// they are.
void ParseTimeBlock(const ExtraBlock& block, TStoredTimes& times);
// The best time the blocks give: NTFS, then UT; none when neither holds one.
std::optional<TFileTime> ExactModificationTime(const TStoredTimes& times, uint32_t dosDateTime);

// Times that every reader takes the same way from a UT block: 1970 to January 2038. Readers
// differ on the sign of the 32 bits, so nothing outside is written.
bool FitsExtendedTimestamp(int64_t unixTime);
inline constexpr size_t EXTENDED_TIME_BLOCK_SIZE = EXTRA_BLOCK_HEADER_SIZE + 5;
// The block this engine writes, local and central alike: flags 1 (modification time), time.
void WriteExtendedTimestamp(le::Writer& out, int64_t unixTime);
// The blocks with every modification time they hold set to unixTime: UT and NTFS blocks are
// changed in place (their other times kept), a UT block is added when there is none and the
// result stays within room bytes. When the time does not fit a UT block, UT blocks go (they
// would give readers the old time).
std::vector<uint8_t> Retimed(std::span<const uint8_t> blocks, int64_t unixTime, size_t room);

}  // namespace vexa
