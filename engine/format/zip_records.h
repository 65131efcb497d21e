// The entry records of the archive format: local and central file headers, the data
// descriptor forms and the extra-field blocks the engine knows. Each record is a plain
// struct; encoding and decoding go byte by byte through le_bytes.h, never through a host
// struct layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/format/le_bytes.h"
#include "engine/format/signatures.h"
#include "engine/format/zip64_rule.h"

namespace vexa {

// ---- general-purpose flag bits
inline constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
inline constexpr uint16_t FLAG_MAX_COMPRESSION = 0x0002;   // pack level above 7
inline constexpr uint16_t FLAG_FAST_COMPRESSION = 0x0004;  // pack level 2 or below
inline constexpr uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
inline constexpr uint16_t FLAG_UTF8 = 0x0800;

// ---- version values
// 4.5 on a Unix host: peers then take the permission bits from the external attributes.
inline constexpr uint16_t VERSION_MADE_BY_DEFAULT = 0x032D;
inline constexpr uint16_t VERSION_NEEDED_DEFAULT = 20;
inline constexpr uint16_t VERSION_NEEDED_ZIP64 = 45;
inline constexpr uint16_t VERSION_NEEDED_AES = 51;
inline constexpr uint8_t HOST_MSDOS = 0;
inline constexpr uint8_t HOST_UNIX = 3;
// The host byte earlier versions of this engine wrote beside flag bit 11 for a UTF-8 name;
// still read as a UTF-8 mark.
inline constexpr uint8_t HOST_UTF8_NAME = 11;
inline constexpr uint16_t HOST_UTF8_PATTERN = 0x0B00;

// ---- compression methods as they appear in the header
inline constexpr uint16_t METHOD_STORED = 0;
inline constexpr uint16_t METHOD_DEFLATED = 8;
inline constexpr uint16_t METHOD_AES = 99;

// ---- extra-field tags
inline constexpr uint16_t ZIP64_EXTRA_TAG = 0x0001;
inline constexpr uint16_t NTFS_EXTRA_TAG = 0x000A;
inline constexpr uint16_t EXTENDED_TIME_EXTRA_TAG = 0x5455;  // Info-ZIP "UT"
inline constexpr uint16_t UPATH_EXTRA_TAG = 0x7075;
inline constexpr uint16_t AES_EXTRA_TAG = 0x9901;
// A reserved room in a local extra field: the growth hint block of the Open Packaging
// Conventions, which every reader skips. Its data start with the signature when they can.
inline constexpr uint16_t PADDING_EXTRA_TAG = 0xA220;
inline constexpr uint16_t PADDING_SIGNATURE = 0xA028;
inline constexpr size_t EXTRA_BLOCK_HEADER_SIZE = 4;

// The signature field of the two header records: one 32-bit value, or two 16-bit words.
struct SignatureType {
    uint32_t Sig = 0;
    uint16_t ID1() const { return static_cast<uint16_t>(Sig & 0xFFFF); }
    uint16_t ID2() const { return static_cast<uint16_t>(Sig >> 16); }
};

// The fields both file headers carry, in this order: in the local header right after the
// signature, in the central one after the version made by.
struct file_header_fields {
    uint16_t version_needed_to_extract = 0;
    uint16_t general_purpose_bit_flag = 0;
    uint16_t compression_method = 0;
    uint32_t last_mod_file_date_time = 0;
    uint32_t crc32 = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint16_t filename_length = 0;
    uint16_t extra_field_length = 0;

    template <typename Self, typename Visit>
    static constexpr void EachSharedField(Self& h, Visit&& v) {
        v(h.version_needed_to_extract), v(h.general_purpose_bit_flag), v(h.compression_method);
        v(h.last_mod_file_date_time), v(h.crc32), v(h.compressed_size), v(h.uncompressed_size);
        v(h.filename_length), v(h.extra_field_length);
    }
};

struct local_file_header : file_header_fields {
    static constexpr size_t SIZE = 30;

    SignatureType Signature{LOCAL_FILE_HEADER_SIGNATURE};

    // The name and the extra field after the fixed part; the entry's data follow them.
    size_t VariableSize() const { return size_t{filename_length} + extra_field_length; }
    // Where the entry's data start, counted from the header's first byte.
    int64_t DataStart() const { return static_cast<int64_t>(SIZE + VariableSize()); }

    template <typename Self, typename Visit>
    static constexpr void EachField(Self& h, Visit&& v) {
        v(h.Signature.Sig);
        EachSharedField(h, v);
    }

    // False when fewer than SIZE bytes are given; the signature is not checked here.
    bool Decode(std::span<const uint8_t> bytes) { return le::DecodeRecord(*this, bytes); }
    void Encode(le::Writer& out) const { le::EncodeFields(*this, out); }
    std::array<uint8_t, SIZE> Encode() const { return le::EncodeRecord(*this); }
};

struct central_file_header : file_header_fields {
    static constexpr size_t SIZE = 46;

    SignatureType Signature{CENTRAL_FILE_HEADER_SIGNATURE};
    uint16_t version_made_by = 0;
    uint16_t file_comment_length = 0;
    uint16_t disk_number_start = 0;
    uint16_t internal_file_attributes = 0;
    uint32_t external_file_attributes = 0;
    uint32_t relative_offset = 0;

    template <typename Self, typename Visit>
    static constexpr void EachField(Self& h, Visit&& v) {
        v(h.Signature.Sig), v(h.version_made_by);
        EachSharedField(h, v);
        v(h.file_comment_length), v(h.disk_number_start), v(h.internal_file_attributes);
        v(h.external_file_attributes), v(h.relative_offset);
    }

    bool Decode(std::span<const uint8_t> bytes) { return le::DecodeRecord(*this, bytes); }
    void Encode(le::Writer& out) const { le::EncodeFields(*this, out); }
    std::array<uint8_t, SIZE> Encode() const { return le::EncodeRecord(*this); }
};

// A stored form of the data descriptor: with or without its signature, 32- or 64-bit sizes.
struct DescriptorForm {
    bool Signed = true;
    bool Wide = false;
    constexpr size_t Size() const { return (Signed ? 4u : 0u) + 4u + (Wide ? 16u : 8u); }
};
inline constexpr size_t LONGEST_DESCRIPTOR_SIZE = DescriptorForm{true, true}.Size();

// Data descriptors. The signed 16-byte form is what a sequential scan skips after data whose
// flag bit 3 is set; the 20-byte Zip64 form (no signature) is what WriteDataDescriptor emits.
struct data_descriptor {
    static constexpr size_t SIGNED_SIZE = 16;
    static constexpr size_t ZIP64_SIZE = 20;

    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;

    // Either size needs 64 bits, so both are written that wide.
    bool WideSizes() const {
        return NeedsZip64<uint32_t>(compressed_size) || NeedsZip64<uint32_t>(uncompressed_size);
    }
    void EncodeZip64(le::Writer& out) const;
    // Signature, CRC and both sizes: 32-bit (16 bytes) when both fit, else 64-bit (24 bytes).
    void EncodeSigned(le::Writer& out) const { EncodeSignedAs(out, WideSizes()); }
    // The same with 64-bit sizes when wide (as a local Zip64 block announced them).
    void EncodeSignedAs(le::Writer& out, bool wide) const;
    // Decodes the descriptor of the given form at the start of bytes; false when they are
    // too short or a signed form lacks its signature.
    bool Decode(std::span<const uint8_t> bytes, DescriptorForm form);
};

// Zip64 extended information. In memory all fields are kept, whether or not they are written.
struct zip64_Extra_Field {
    uint16_t Tag = ZIP64_EXTRA_TAG;
    uint16_t Size = 0;
    uint64_t Uncompressed_Size = 0;
    uint64_t Compressed_Size = 0;
    uint64_t Relative_Offset = 0;
    uint32_t DiskStart = 0;
};

// Which values of an entry its Zip64 block carries, and what the block takes on disk.
struct Zip64Fields {
    bool uncompressed = false;
    bool compressed = false;
    bool offset = false;
    bool disk = false;

    // The fields these values overflow.
    static Zip64Fields For(uint64_t uncompressed, uint64_t compressed, uint64_t offset,
                           uint32_t disk) {
        return {NeedsZip64<uint32_t>(uncompressed), NeedsZip64<uint32_t>(compressed),
                NeedsZip64<uint32_t>(offset), NeedsZip64<uint16_t>(disk)};
    }
    // Data bytes of the block (0: no block). The local form carries both sizes as soon as
    // the uncompressed size needs it.
    uint32_t LocalDataSize() const {
        return (uncompressed ? 16u : compressed ? 8u : 0u) + (offset ? 8u : 0u) + (disk ? 4u : 0u);
    }
    uint32_t CentralDataSize() const {
        return (uncompressed ? 8u : 0u) + (compressed ? 8u : 0u) + (offset ? 8u : 0u) +
               (disk ? 4u : 0u);
    }
    // The whole local block, header included; 0 when there is none.
    uint32_t LocalBlockSize() const {
        const uint32_t data = LocalDataSize();
        return data == 0 ? 0 : data + static_cast<uint32_t>(EXTRA_BLOCK_HEADER_SIZE);
    }
};

// WinZip AES information; always 11 bytes on disk.
struct AES_Extra_Field {
    static constexpr size_t SIZE = 11;
    static constexpr uint16_t DATA_SIZE = 7;
    static constexpr uint16_t VENDOR_AE = 0x4541;  // bytes 'A' 'E'

    uint16_t Tag = AES_EXTRA_TAG;
    uint16_t Size = DATA_SIZE;
    uint16_t Version = 1;
    uint16_t Vendor_id = VENDOR_AE;
    uint8_t Strength = 0;
    uint16_t compression_method = 0;

    template <typename Self, typename Visit>
    static constexpr void EachField(Self& b, Visit&& v) {
        v(b.Tag), v(b.Size), v(b.Version), v(b.Vendor_id), v(b.Strength), v(b.compression_method);
    }

    // Decodes a whole block (tag and size included); false when fewer than 11 bytes are given.
    bool Decode(std::span<const uint8_t> block) { return le::DecodeRecord(*this, block); }
    void Encode(le::Writer& out) const { le::EncodeFields(*this, out); }
};

// Info-ZIP Unicode path: only its fixed part is kept; the name itself replaces the entry's.
struct UPATH_Extra_Field {
    static constexpr size_t FIXED_DATA_SIZE = 5;  // version + name CRC

    uint16_t Tag = UPATH_EXTRA_TAG;
    uint16_t Size = 0;
    uint8_t Version = 1;
    uint32_t NameCRC32 = 0;
};

// One block of an extra field. Data is clipped to the field: complete is false when the
// block's declared size runs past the end of the field.
struct ExtraBlock {
    uint16_t Tag = 0;
    uint16_t Size = 0;              // as declared
    size_t Offset = 0;              // of the block header within the field
    std::span<const uint8_t> Data;  // the data bytes that lie inside the field
    bool complete = true;

    // The whole block as stored: header and data (clipped like Data).
    std::span<const uint8_t> Stored(std::span<const uint8_t> field) const {
        return field.subspan(Offset, EXTRA_BLOCK_HEADER_SIZE + Data.size());
    }
};

// Splits an extra field into its blocks. A block starts at the previous one's offset + 4 +
// declared size, whatever its data hold; a trailing fragment shorter than a block header is
// ignored.
std::vector<ExtraBlock> SplitExtraField(std::span<const uint8_t> field);

}  // namespace vexa
