#include "engine/format/kept_central_record.h"

#include <algorithm>
#include <span>

#include "engine/format/le_bytes.h"
#include "engine/format/zip64_rule.h"
#include "engine/format/zip_header_info.h"
#include "support/utils.h"

namespace vexa {

namespace {

std::span<const uint8_t> ExtraFieldOf(const std::vector<uint8_t>& bytes,
                                      const central_file_header& crec) {
    return std::span(bytes).subspan(central_file_header::SIZE + crec.filename_length,
                                    crec.extra_field_length);
}

const ExtraBlock* FirstZip64Block(const std::vector<ExtraBlock>& blocks) {
    const auto found = std::find_if(blocks.begin(), blocks.end(),
                                    [](const ExtraBlock& b) { return b.Tag == ZIP64_EXTRA_TAG; });
    return found == blocks.end() ? nullptr : &*found;
}

// The Zip64 values of a central header lie in its block in this order, each only when its
// field holds the marker.
Zip64Fields MarkedFields(const central_file_header& crec) {
    return {crec.uncompressed_size == ZIP64_MARKER32, crec.compressed_size == ZIP64_MARKER32,
            crec.relative_offset == ZIP64_MARKER32, crec.disk_number_start == ZIP64_MARKER16};
}

// Where the entry now starts, in the Zip64 data of the record: a value the record kept there
// is replaced, one that needs the block now is inserted at its place.
std::vector<uint8_t> PlacedZip64Data(std::span<const uint8_t> old, const Zip64Fields& marked,
                                     const Zip64Fields& wanted, uint64_t Offset, uint32_t Disk) {
    std::vector<uint8_t> data(old.begin(), old.end());
    size_t at = (marked.uncompressed ? 8u : 0u) + (marked.compressed ? 8u : 0u);
    if (wanted.offset) {
        if (!marked.offset) data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), 8, 0);
        le::PutU64(&data[at], Offset);
        at += 8;
    }
    if (wanted.disk) {
        if (!marked.disk) data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
        le::PutU32(&data[at], Disk);
    }
    return data;
}

void AppendZip64Block(std::vector<uint8_t>& extra, const std::vector<uint8_t>& data) {
    le::Writer out;
    out.U16(ZIP64_EXTRA_TAG);
    out.U16(static_cast<uint16_t>(std::min<size_t>(data.size(), 0xFFFF)));
    out.Bytes(data);
    extra.insert(extra.end(), out.data().begin(), out.data().end());
}

struct TPosition {
    Zip64Fields Marked;  // the record's Zip64 values
    Zip64Fields Wanted;  // those of the record written
    uint64_t Offset;
    uint32_t Disk;
};

// The record's extra field with the entry's position in its Zip64 block (one made at its end
// when the position needs a block it did not have). Blocks stay in their order; DropTimes
// leaves out the exact times, which readers would prefer to a new date.
std::vector<uint8_t> PlacedExtraField(std::span<const uint8_t> field, const TPosition& at,
                                      bool DropTimes) {
    std::vector<uint8_t> extra;
    bool zip64Written = false;
    size_t blocksEnd = 0;
    for (const ExtraBlock& block : SplitExtraField(field)) {
        blocksEnd = block.Offset + EXTRA_BLOCK_HEADER_SIZE + block.Data.size();
        if (DropTimes && (block.Tag == NTFS_EXTRA_TAG || block.Tag == EXTENDED_TIME_EXTRA_TAG))
            continue;
        if (block.Tag == ZIP64_EXTRA_TAG && !zip64Written) {
            AppendZip64Block(extra,
                             PlacedZip64Data(block.Data, at.Marked, at.Wanted, at.Offset, at.Disk));
            zip64Written = true;
            continue;
        }
        const auto stored = block.Stored(field);
        extra.insert(extra.end(), stored.begin(), stored.end());
    }
    // A fragment too short for a block header stays where it was.
    extra.insert(extra.end(), field.begin() + static_cast<std::ptrdiff_t>(blocksEnd), field.end());
    if (!zip64Written && at.Wanted.CentralDataSize() > 0)
        AppendZip64Block(extra, PlacedZip64Data({}, at.Marked, at.Wanted, at.Offset, at.Disk));
    return extra;
}

}  // namespace

std::optional<TKeptCentralRecord> TKeptCentralRecord::Read(TStream& S, int64_t Offset,
                                                           const TZipHeaderInfo& Entry) {
    const int64_t saved = S.Position();
    struct Restore {
        TStream& S;
        int64_t At;
        ~Restore() { S.Seek(At, soBeginning); }
    } restore{S, saved};
    if (Offset < 0 || S.Seek(Offset, soBeginning) != Offset) return std::nullopt;
    TKeptCentralRecord kept;
    kept.FBytes.resize(central_file_header::SIZE);
    central_file_header crec;
    if (S.Read(kept.FBytes.data(), central_file_header::SIZE) !=
            static_cast<int64_t>(central_file_header::SIZE) ||
        !crec.Decode(kept.FBytes) || crec.Signature.Sig != CENTRAL_FILE_HEADER_SIGNATURE)
        return std::nullopt;
    const size_t rest = size_t{crec.filename_length} + crec.extra_field_length;
    kept.FBytes.resize(central_file_header::SIZE + rest);
    if (S.Read(kept.FBytes.data() + central_file_header::SIZE, static_cast<int64_t>(rest)) !=
        static_cast<int64_t>(rest))
        return std::nullopt;

    // Decoded by the reader's own rules, so that name and values compare with Entry's.
    TZipHeaderInfo probe;
    probe.SetOEMConvert(Entry.OEMConvert());
    TMemoryStream bytes;
    bytes.Write(kept.FBytes.data(), static_cast<int64_t>(kept.FBytes.size()));
    bytes.Seek(0, soBeginning);
    if (!probe.ReadCentralFromStream(bytes) || probe.crc32() != Entry.crc32() ||
        probe.compressed_size() != Entry.compressed_size() ||
        probe.uncompressed_size() != Entry.uncompressed_size() ||
        probe.compression_method() != Entry.compression_method() ||
        probe.Encrypted() != Entry.Encrypted())
        return std::nullopt;
    const Zip64Fields marked = MarkedFields(crec);
    if (marked.CentralDataSize() > 0) {
        const auto blocks = SplitExtraField(ExtraFieldOf(kept.FBytes, crec));
        const ExtraBlock* zip64 = FirstZip64Block(blocks);
        if (zip64 == nullptr || !zip64->complete || zip64->Data.size() < marked.CentralDataSize())
            return std::nullopt;
    }
    kept.FName = probe.directory() + probe.filename();
    return kept;
}

std::string_view TKeptCentralRecord::StoredName() const {
    const uint16_t length = le::GetU16(&FBytes[28]);
    return {reinterpret_cast<const char*>(FBytes.data()) + central_file_header::SIZE, length};
}

std::optional<std::vector<uint8_t>> TKeptCentralRecord::Encode(const TZipHeaderInfo& Entry,
                                                               std::string_view StoredName,
                                                               std::string_view Comment) const {
    central_file_header crec;
    crec.Decode(FBytes);
    const uint64_t offset = Entry.relative_offset();
    const uint32_t disk = Entry.disk_number_start();
    const Zip64Fields marked = MarkedFields(crec);
    const Zip64Fields wanted{marked.uncompressed, marked.compressed,
                             marked.offset || NeedsZip64<uint32_t>(offset),
                             marked.disk || NeedsZip64<uint16_t>(disk)};
    // A new date makes exact times beside it wrong; readers would prefer them. Where the new
    // time is known they are changed to it in place, otherwise they go.
    const bool redated =
        Entry.last_mod_file_date_time() != FixDosDateTime(crec.last_mod_file_date_time);
    const bool retimed = redated && Entry.TimeToWrite().has_value();

    std::vector<uint8_t> extra = PlacedExtraField(
        ExtraFieldOf(FBytes, crec), {marked, wanted, offset, disk}, redated && !retimed);
    if (retimed) extra = Entry.WithTimeToWrite(extra, 0xFFFF);
    if (extra.size() > 0xFFFF || StoredName.size() > 0xFFFF || Comment.size() > 0xFFFF)
        return std::nullopt;

    if (wanted.CentralDataSize() > marked.CentralDataSize())
        crec.version_needed_to_extract =
            std::max<uint16_t>(crec.version_needed_to_extract, VERSION_NEEDED_ZIP64);
    crec.version_made_by = Entry.version_made_by();
    crec.general_purpose_bit_flag = Entry.general_purpose_bit_flag();
    if (redated) crec.last_mod_file_date_time = Entry.last_mod_file_date_time();
    crec.filename_length = static_cast<uint16_t>(StoredName.size());
    crec.extra_field_length = static_cast<uint16_t>(extra.size());
    crec.file_comment_length = static_cast<uint16_t>(Comment.size());
    crec.relative_offset = wanted.offset ? ZIP64_MARKER32 : static_cast<uint32_t>(offset);
    crec.disk_number_start = wanted.disk ? ZIP64_MARKER16 : static_cast<uint16_t>(disk);

    le::Writer out;
    crec.Encode(out);
    out.Bytes(StoredName);
    out.Bytes(extra);
    out.Bytes(Comment);
    return std::move(out.data());
}

}  // namespace vexa
