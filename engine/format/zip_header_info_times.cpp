// TZipHeaderInfo: the entry's modification time, as read from its time blocks and DOS time,
// and as the saves write it.
#include "engine/format/zip_header_info.h"
#include "support/utils.h"

namespace vexa {

void TZipHeaderInfo::SetModificationTime(int64_t UnixTime) {
    Flast_mod_file_date_time = static_cast<uint32_t>(UnixToDosDateTime(UnixTime));
    FNewTime = UnixTime;
    FNewTimeDos = Flast_mod_file_date_time;
}

std::optional<int64_t> TZipHeaderInfo::TimeToWrite() const {
    if (!FNewTime) return std::nullopt;
    if (Flast_mod_file_date_time == FNewTimeDos) return FNewTime;
    // The DOS time was set on its own since: the blocks must not contradict it.
    return DosDateTimeToUnix(static_cast<int32_t>(FixDosDateTime(Flast_mod_file_date_time)));
}

std::vector<uint8_t> TZipHeaderInfo::WithTimeToWrite(std::span<const uint8_t> Blocks,
                                                     size_t Room) const {
    if (const auto t = TimeToWrite()) return Retimed(Blocks, *t, Room);
    return {Blocks.begin(), Blocks.end()};
}

TFileTime TZipHeaderInfo::ModificationTime() const {
    if (const auto t = TimeToWrite()) return {*t, 0};
    if (const auto exact = ExactModificationTime(FStoredTimes, Flast_mod_file_date_time))
        return *exact;
    return {DosDateTimeToUnix(static_cast<int32_t>(FixDosDateTime(Flast_mod_file_date_time))), 0};
}

void TZipHeaderInfo::TakeLocalTimes(std::span<const uint8_t> LocalExtra) {
    if (FStoredTimes.Any()) return;
    for (const ExtraBlock& block : SplitExtraField(LocalExtra)) ParseTimeBlock(block, FStoredTimes);
}

}  // namespace vexa
