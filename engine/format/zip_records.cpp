/*
 * Writes and reads data descriptors and cuts an extra field into blocks. The blocks point into the
 * caller's buffer, which must outlive them. Input that is too short gives false or a clipped
 * block.
 */
#include "engine/format/zip_records.h"

#include <algorithm>

namespace vexa {

void data_descriptor::EncodeZip64(le::Writer& out) const {
    out.U32(crc32);
    out.U64(compressed_size);
    out.U64(uncompressed_size);
}

void data_descriptor::EncodeSignedAs(le::Writer& out, bool wide) const {
    out.U32(DATA_DESCRIPTOR_SIGNATURE);
    out.U32(crc32);
    if (wide) {
        out.U64(compressed_size);
        out.U64(uncompressed_size);
    } else {
        // The casts keep only the low 32 bits, so wide must be true whenever WideSizes() is.
        out.U32(static_cast<uint32_t>(compressed_size));
        out.U32(static_cast<uint32_t>(uncompressed_size));
    }
}

bool data_descriptor::Decode(std::span<const uint8_t> bytes, DescriptorForm form) {
    // Tested before any field is assigned, so a refusal here or at the signature leaves the old
    // values.
    if (bytes.size() < form.Size()) return false;
    le::Reader r(bytes);
    if (form.Signed && r.U32() != DATA_DESCRIPTOR_SIGNATURE) return false;
    crc32 = r.U32();
    compressed_size = form.Wide ? r.U64() : r.U32();
    uncompressed_size = form.Wide ? r.U64() : r.U32();
    return r.ok();
}

std::vector<ExtraBlock> SplitExtraField(std::span<const uint8_t> field) {
    std::vector<ExtraBlock> blocks;
    size_t offset = 0;
    while (offset + EXTRA_BLOCK_HEADER_SIZE <= field.size()) {
        ExtraBlock block;
        block.Offset = offset;
        block.Tag = le::GetU16(&field[offset]);
        block.Size = le::GetU16(&field[offset + 2]);
        const size_t dataStart = offset + EXTRA_BLOCK_HEADER_SIZE;
        const size_t available = field.size() - dataStart;
        block.complete = block.Size <= available;
        block.Data = field.subspan(dataStart, block.complete ? block.Size : available);
        blocks.push_back(block);
        // A clipped block ends the loop: in a 10-byte field, a first block declaring 20 moves
        // offset to 24.
        offset = dataStart + block.Size;
    }
    return blocks;
}

}  // namespace vexa
