// TKeptCentralRecord: the central header of an entry as its archive stored it (fixed part,
// name and extra field), kept while a rewrite copies the entry. It is written back byte for
// byte but for what the rewrite changes: the entry's position (its offset and part, in the
// Zip64 block when the record keeps them there or the new position needs it) and what the
// caller changed (name, date, comment). Blocks nobody here interprets (Info-ZIP's UT and ux,
// NTFS times, a Unicode path) survive every rewrite that way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/stream.h"

namespace vexa {

class TZipHeaderInfo;

class TKeptCentralRecord {
  public:
    // The record at Offset in S when it is a central header of Entry's data (same CRC, sizes
    // and method; name and date may have changed since) whose Zip64 block, if its fields
    // need one, holds them; nullopt otherwise. S's position is kept.
    static std::optional<TKeptCentralRecord> Read(TStream& S, int64_t Offset,
                                                  const TZipHeaderInfo& Entry);

    // The full name as read ('/' separated), and its stored bytes.
    const std::string& Name() const { return FName; }
    std::string_view StoredName() const;

    // The record for Entry as it stands, with StoredName and Comment; nullopt when the extra
    // field cannot take a Zip64 value the new position needs.
    std::optional<std::vector<uint8_t>> Encode(const TZipHeaderInfo& Entry,
                                               std::string_view StoredName,
                                               std::string_view Comment) const;

  private:
    std::vector<uint8_t> FBytes;  // fixed part, name, extra field
    std::string FName;
};

}  // namespace vexa
