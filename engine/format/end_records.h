// The records that close an archive: the end of central directory record, the Zip64 end of
// central directory record and its locator. Encoded and decoded field by field, little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/format/le_bytes.h"
#include "engine/format/signatures.h"

namespace vexa {

inline constexpr size_t END_OF_CENTRAL_SIZE = 22;
inline constexpr size_t ZIP64_END_OF_CENTRAL_SIZE = 56;
inline constexpr size_t ZIP64_END_OF_CENTRAL_LOCATOR_SIZE = 20;
inline constexpr size_t MAX_ZIP_COMMENT_LENGTH = 0xFFFF;
// The end record plus the longest comment: how far back from the end the record may start.
inline constexpr size_t END_OF_CENTRAL_SEARCH_SPAN = END_OF_CENTRAL_SIZE + MAX_ZIP_COMMENT_LENGTH;

// End of central directory record (22 bytes), followed on disk by the archive comment.
struct end_of_central {
    static constexpr size_t SIZE = END_OF_CENTRAL_SIZE;

    uint32_t ID = END_OF_CENTRAL_DIR_SIGNATURE;
    uint16_t this_disk = 0;
    uint16_t start_central_disk = 0;
    uint16_t num_entries_this_disk = 0;
    uint16_t num_entries = 0;
    uint32_t size_central = 0;
    uint32_t offset_central = 0;
    uint16_t zip_comment_length = 0;

    template <typename Self, typename Visit>
    static constexpr void EachField(Self& r, Visit&& v) {
        v(r.ID), v(r.this_disk), v(r.start_central_disk), v(r.num_entries_this_disk);
        v(r.num_entries), v(r.size_central), v(r.offset_central), v(r.zip_comment_length);
    }

    bool operator==(const end_of_central&) const = default;
};

// Zip64 end of central directory record (56 bytes; no extensible data sector is written).
struct zip64_end_of_central {
    static constexpr size_t SIZE = ZIP64_END_OF_CENTRAL_SIZE;

    uint32_t ID = ZIP64_END_OF_CENTRAL_DIR_SIGNATURE;
    uint64_t size = ZIP64_END_OF_CENTRAL_SIZE - 12;  // bytes after this field
    uint16_t version_made_by = 45;
    uint16_t version_needed = 45;
    uint32_t this_disk = 0;
    uint32_t start_central_disk = 0;
    uint64_t num_entries_this_disk = 0;
    uint64_t num_entries = 0;
    uint64_t size_central = 0;
    uint64_t offset_central = 0;

    template <typename Self, typename Visit>
    static constexpr void EachField(Self& r, Visit&& v) {
        v(r.ID), v(r.size), v(r.version_made_by), v(r.version_needed), v(r.this_disk);
        v(r.start_central_disk), v(r.num_entries_this_disk), v(r.num_entries);
        v(r.size_central), v(r.offset_central);
    }

    bool operator==(const zip64_end_of_central&) const = default;
};

// Zip64 end of central directory locator (20 bytes), directly before the end record.
struct zip64_end_of_central_locator {
    static constexpr size_t SIZE = ZIP64_END_OF_CENTRAL_LOCATOR_SIZE;

    uint32_t ID = ZIP64_END_OF_CENTRAL_LOCATOR_SIGNATURE;
    uint32_t num_disk_start_zip64_end_central = 0;
    uint64_t offset_zip64_end_central = 0;
    uint32_t num_disks = 1;

    template <typename Self, typename Visit>
    static constexpr void EachField(Self& r, Visit&& v) {
        v(r.ID), v(r.num_disk_start_zip64_end_central), v(r.offset_zip64_end_central);
        v(r.num_disks);
    }

    bool operator==(const zip64_end_of_central_locator&) const = default;
};

// The records' coders by name: each is its record's field-list coding (le_bytes.h).
inline constexpr auto& EncodeEndOfCentral = le::EncodeRecord<end_of_central>;
inline constexpr auto& DecodeEndOfCentral = le::DecodedRecord<end_of_central>;
inline constexpr auto& EncodeZip64EndOfCentral = le::EncodeRecord<zip64_end_of_central>;
inline constexpr auto& DecodeZip64EndOfCentral = le::DecodedRecord<zip64_end_of_central>;
inline constexpr auto& EncodeZip64EndOfCentralLocator =
    le::EncodeRecord<zip64_end_of_central_locator>;
inline constexpr auto& DecodeZip64EndOfCentralLocator =
    le::DecodedRecord<zip64_end_of_central_locator>;

}  // namespace vexa
