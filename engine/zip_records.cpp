/*
 * Turns ZIP header records into little-endian bytes and back, field by field, and cuts an extra
 * field into its tagged blocks. Decode and Encode of a record must list the same fields in the
 * same order and widths, because the sequence of calls is the layout itself. Decoding checks
 * length but not signatures or tags, so a caller has to compare those. The overloads that return
 * an array run the writer version first and copy its bytes.
 */
#include "engine/zip_records.h"

#include <algorithm>

namespace vexa {

bool local_file_header::Decode(std::span<const uint8_t> bytes) {
    // A short input is refused before a field is touched; bytes after SIZE are ignored, so the
    // name that follows a header may be in the span.
    if (bytes.size() < SIZE) return false;
    le::Reader r(bytes.first(SIZE));
    Signature.Sig = r.U32();
    version_needed_to_extract = r.U16();
    general_purpose_bit_flag = r.U16();
    compression_method = r.U16();
    last_mod_file_date_time = r.U32();
    crc32 = r.U32();
    compressed_size = r.U32();
    uncompressed_size = r.U32();
    filename_length = r.U16();
    extra_field_length = r.U16();
    return r.ok();
}

void local_file_header::Encode(le::Writer& out) const {
    out.U32(Signature.Sig);
    out.U16(version_needed_to_extract);
    out.U16(general_purpose_bit_flag);
    out.U16(compression_method);
    out.U32(last_mod_file_date_time);
    out.U32(crc32);
    out.U32(compressed_size);
    out.U32(uncompressed_size);
    out.U16(filename_length);
    out.U16(extra_field_length);
}

std::array<uint8_t, local_file_header::SIZE> local_file_header::Encode() const {
    le::Writer w;
    Encode(w);
    // The copy has no bound of its own: the fields must add up to no more than SIZE. Here they
    // come to 30 bytes, six of 4 and seven of 2 less the one shared date-time value.
    std::array<uint8_t, SIZE> bytes{};
    std::copy(w.data().begin(), w.data().end(), bytes.begin());
    return bytes;
}

bool central_file_header::Decode(std::span<const uint8_t> bytes) {
    if (bytes.size() < SIZE) return false;
    le::Reader r(bytes.first(SIZE));
    Signature.Sig = r.U32();
    version_made_by = r.U16();
    version_needed_to_extract = r.U16();
    general_purpose_bit_flag = r.U16();
    compression_method = r.U16();
    last_mod_file_date_time = r.U32();
    crc32 = r.U32();
    compressed_size = r.U32();
    uncompressed_size = r.U32();
    filename_length = r.U16();
    extra_field_length = r.U16();
    file_comment_length = r.U16();
    disk_number_start = r.U16();
    internal_file_attributes = r.U16();
    external_file_attributes = r.U32();
    // This offset and the sizes above are 32 bits wide, so larger values cannot be held in these
    // fields.
    relative_offset = r.U32();
    return r.ok();
}

void central_file_header::Encode(le::Writer& out) const {
    out.U32(Signature.Sig);
    out.U16(version_made_by);
    out.U16(version_needed_to_extract);
    out.U16(general_purpose_bit_flag);
    out.U16(compression_method);
    out.U32(last_mod_file_date_time);
    out.U32(crc32);
    out.U32(compressed_size);
    out.U32(uncompressed_size);
    out.U16(filename_length);
    out.U16(extra_field_length);
    out.U16(file_comment_length);
    out.U16(disk_number_start);
    out.U16(internal_file_attributes);
    out.U32(external_file_attributes);
    out.U32(relative_offset);
}

std::array<uint8_t, central_file_header::SIZE> central_file_header::Encode() const {
    le::Writer w;
    Encode(w);
    // As with the local header, the written fields must fit SIZE; a field added to Encode needs
    // SIZE raised with it.
    std::array<uint8_t, SIZE> bytes{};
    std::copy(w.data().begin(), w.data().end(), bytes.begin());
    return bytes;
}

void data_descriptor::EncodeZip64(le::Writer& out) const {
    // Writes 20 bytes, 4 + 8 + 8, with both sizes as 64-bit values and no signature.
    out.U32(crc32);
    out.U64(compressed_size);
    out.U64(uncompressed_size);
}

bool AES_Extra_Field::Decode(std::span<const uint8_t> block) {
    if (block.size() < SIZE) return false;
    le::Reader r(block.first(SIZE));
    Tag = r.U16();
    Size = r.U16();
    Version = r.U16();
    Vendor_id = r.U16();
    // The one single-byte field, which makes the record 11 bytes long and leaves what follows at
    // an odd offset.
    Strength = r.U8();
    compression_method = r.U16();
    return r.ok();
}

void AES_Extra_Field::Encode(le::Writer& out) const {
    out.U16(Tag);
    out.U16(Size);
    out.U16(Version);
    out.U16(Vendor_id);
    out.U8(Strength);
    out.U16(compression_method);
}

std::vector<ExtraBlock> SplitExtraField(std::span<const uint8_t> field) {
    std::vector<ExtraBlock> blocks;
    size_t offset = 0;
    // Leftover bytes too few for a block header end the loop and are not reported.
    while (offset + EXTRA_BLOCK_HEADER_SIZE <= field.size()) {
        ExtraBlock block;
        block.Offset = offset;
        block.Tag = le::GetU16(&field[offset]);
        block.Size = le::GetU16(&field[offset + 2]);
        const size_t dataStart = offset + EXTRA_BLOCK_HEADER_SIZE;
        const size_t available = field.size() - dataStart;
        block.complete = block.Size <= available;
        // Data is a view into field, so field's bytes must outlive the blocks. If a block declares
        // 10 bytes and 6 remain, it is kept with those 6 and complete set to false.
        block.Data = field.subspan(dataStart, block.complete ? block.Size : available);
        blocks.push_back(block);
        // The step uses the declared size, so a cut-off block puts offset past the end and is the
        // last one.
        offset = dataStart + block.Size;
    }
    return blocks;
}

}  // namespace vexa
