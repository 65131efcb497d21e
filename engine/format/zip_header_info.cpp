#include "engine/format/zip_header_info.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/base/engine_exceptions.h"
#include "engine/format/zip64_rule.h"
#include "support/utils.h"

namespace vexa {

namespace {

constexpr uint16_t ClampTo16(size_t n) {
    return n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n);
}

// Reads until count bytes came or the stream has no more; never raises for a short stream.
int64_t ReadUpTo(TStream& s, void* buffer, int64_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t total = 0;
    // One Read may deliver less than was asked for, so the loop goes on from where the last one
    // ended. Callers detect a short stream by comparing the total with the count.
    while (total < count) {
        const int64_t got = s.Read(out + total, count - total);
        if (got <= 0) break;
        total += got;
    }
    return total;
}

// The fixed part of a header with the given signature and the name after it; nullopt when
// either is short or the signature is another. consumed counts the bytes taken either way.
template <typename Header>
std::optional<std::string> ReadHeaderAndName(TStream& s, Header& h, uint32_t signature,
                                             int64_t& consumed) {
    std::array<uint8_t, Header::SIZE> buffer{};
    consumed = ReadUpTo(s, buffer.data(), buffer.size());
    if (consumed < static_cast<int64_t>(buffer.size()) || !h.Decode(buffer) ||
        h.Signature.Sig != signature)
        return std::nullopt;
    std::string raw(h.filename_length, '\0');
    const int64_t named = ReadUpTo(s, raw.data(), h.filename_length);
    consumed += named;
    if (named < h.filename_length) return std::nullopt;
    return raw;
}

}  // namespace

TZipHeaderInfo::TZipHeaderInfo() {
    Clear();
}

TZipHeaderInfo::~TZipHeaderInfo() = default;

void TZipHeaderInfo::Clear() {
    Fversion_made_by = VERSION_MADE_BY_DEFAULT;
    Fversion_needed_to_extract = VERSION_NEEDED_DEFAULT;
    Fgeneral_purpose_bit_flag = 0;
    Fcompression_method = METHOD_DEFLATED;
    Flast_mod_file_date_time = 0;
    Fcrc32 = 0xFFFFFFFFu;
    Fcompressed_size = 0;
    Funcompressed_size = 0;
    Ffilename_length = 0;
    FCextra_field_length = 0;
    FLextra_field_length = 0;
    Ffile_comment_length = 0;
    Fdisk_number_start = 0;
    Finternal_file_attributes = 1;
    Fexternal_file_attributes = faArchive;
    Frelative_offset = 0;
    Fcentral_offset = 0;
    Ffilename.clear();
    Fdirectory.clear();
    FZip64_Extended.reset();
    FZip64Known = {};
    Ffilecomment.clear();
    FMatchFlag = false;
    FFileIsOK = 0;
    FSelected = false;
    FDataEndUnknown = false;
    FOEMConvert = oemNever;
    // A cleared header is a new entry: no blocks of an earlier entry's central extra field
    // may be carried over into it.
    FOriginalExtraOffset = 0;
    FOriginalCExtra_field_length = 0;
    FOriginalZip64_Extra_length = 0;
    FStoredTimes = {};
    FNewTime.reset();
    FKeptCentral.reset();
}

void TZipHeaderInfo::KeepCentralRecord(std::optional<TKeptCentralRecord> Record) {
    if (Record)
        FKeptCentral = std::make_unique<TKeptCentralRecord>(std::move(*Record));
    else
        FKeptCentral.reset();
}

std::string TZipHeaderInfo::StoredName() {
    if (!FKeptCentral || FKeptCentral->Name() != Fdirectory + Ffilename) return EncodeName();
    // Re-encoding could change the bytes (a CP437 name becomes UTF-8) and the flags.
    const std::string_view stored = FKeptCentral->StoredName();
    Ffilename_length = static_cast<uint16_t>(stored.size());
    return std::string(stored);
}

// ---- records

zip64_Extra_Field& TZipHeaderInfo::Zip64Record() {
    return MadeOnNeed(FZip64_Extended);
}

AES_Extra_Field& TZipHeaderInfo::AESRecord() {
    return MadeOnNeed(FAES_Extra);
}

// ---- properties

uint16_t TZipHeaderInfo::compression_method() const {
    // Method 99 only says that the entry is AES-encrypted; the method that packed the data is in
    // the AES record. Without that record the answer is 99 itself.
    if (Fcompression_method == METHOD_AES && FAES_Extra) return FAES_Extra->compression_method;
    return Fcompression_method;
}

// A 32-bit field holding the marker takes its value from the Zip64 block.
uint64_t TZipHeaderInfo::Widened(uint32_t field, uint64_t zip64_Extra_Field::*member) const {
    // With the marker in the field and 5368709120 in the record, the answer is 5368709120. A
    // marker without a record is returned as the plain number 4294967295.
    if (field == ZIP64_MARKER32 && FZip64_Extended) return (*FZip64_Extended).*member;
    return field;
}

// Values that do not fit 32 bits go to the Zip64 block, the field keeps the marker.
void TZipHeaderInfo::Narrow(uint32_t& field, uint64_t zip64_Extra_Field::*member, uint64_t v,
                            bool& known) {
    PutOrMark(field, v, [this, member, &known]() -> uint64_t& {
        known = true;
        return Zip64Record().*member;
    });
}

uint64_t TZipHeaderInfo::compressed_size() const {
    return Widened(Fcompressed_size, &zip64_Extra_Field::Compressed_Size);
}

void TZipHeaderInfo::set_compressed_size(uint64_t v) {
    Narrow(Fcompressed_size, &zip64_Extra_Field::Compressed_Size, v, FZip64Known.compressed);
}

uint64_t TZipHeaderInfo::uncompressed_size() const {
    return Widened(Funcompressed_size, &zip64_Extra_Field::Uncompressed_Size);
}

void TZipHeaderInfo::set_uncompressed_size(uint64_t v) {
    Narrow(Funcompressed_size, &zip64_Extra_Field::Uncompressed_Size, v, FZip64Known.uncompressed);
}

uint64_t TZipHeaderInfo::relative_offset() const {
    return Widened(Frelative_offset, &zip64_Extra_Field::Relative_Offset);
}

void TZipHeaderInfo::set_relative_offset(uint64_t v) {
    Narrow(Frelative_offset, &zip64_Extra_Field::Relative_Offset, v, FZip64Known.offset);
}

uint32_t TZipHeaderInfo::disk_number_start() const {
    if (Fdisk_number_start == ZIP64_MARKER16 && FZip64_Extended) return FZip64_Extended->DiskStart;
    return Fdisk_number_start;
}

void TZipHeaderInfo::set_disk_number_start(uint32_t v) {
    PutOrMark(Fdisk_number_start, v, [this]() -> uint32_t& {
        FZip64Known.disk = true;
        return Zip64Record().DiskStart;
    });
}

// The text is kept whole and only the length is capped. SaveCentralToStream writes no more than
// that length, so of a 70000-byte comment 65535 bytes reach the archive.
void TZipHeaderInfo::set_filecomment(const std::string& v) {
    Ffilecomment = v;
    Ffile_comment_length = ClampTo16(v.size());
}

bool TZipHeaderInfo::Zip64SizeMissing() const {
    return (Funcompressed_size == ZIP64_MARKER32 && !FZip64Known.uncompressed) ||
           (Fcompressed_size == ZIP64_MARKER32 && !FZip64Known.compressed);
}

bool TZipHeaderInfo::Encrypted() const {
    return (Fgeneral_purpose_bit_flag & FLAG_ENCRYPTED) != 0 || Fcompression_method == METHOD_AES;
}

// The fixed part is 30 bytes: a name of 8 bytes and an extra field of 20 give 58.
uint32_t TZipHeaderInfo::LocalSize() const {
    return static_cast<uint32_t>(local_file_header::SIZE) + Ffilename_length + FLextra_field_length;
}

uint32_t TZipHeaderInfo::CentralSize() const {
    return static_cast<uint32_t>(central_file_header::SIZE) + Ffilename_length +
           FCextra_field_length + Ffile_comment_length;
}

void TZipHeaderInfo::SetDateTime(TDateTime DateTime) {
    Flast_mod_file_date_time = static_cast<uint32_t>(DateTimeToFileDate(DateTime));
}

// ---- copying

namespace {
// The destination's record becomes a copy of the source's, or goes when the source has none.
template <typename Record>
void MirrorRecord(std::unique_ptr<Record>& to, const std::unique_ptr<Record>& from) {
    if (!from) {
        to.reset();
    } else if (to) {
        *to = *from;
    } else {
        to = std::make_unique<Record>(*from);
    }
}
}  // namespace

void TZipHeaderInfo::DropRecords() {
    FZip64_Extended.reset();
    FAES_Extra.reset();
    FUPATH_Extra.reset();
    FZip64Known = {};
    FEncryptionStrength = esPKStandard;  // the AES record's, when there is one
}

void TZipHeaderInfo::Assign(const TZipHeaderInfo& Source) {
    if (&Source == this) return;
    Fversion_made_by = Source.Fversion_made_by;
    Fversion_needed_to_extract = Source.Fversion_needed_to_extract;
    Fgeneral_purpose_bit_flag = Source.Fgeneral_purpose_bit_flag;
    Fcompression_method = Source.Fcompression_method;
    Flast_mod_file_date_time = Source.Flast_mod_file_date_time;
    Fcrc32 = Source.Fcrc32;
    Fcompressed_size = Source.Fcompressed_size;
    Funcompressed_size = Source.Funcompressed_size;
    Ffilename_length = Source.Ffilename_length;
    FCextra_field_length = Source.FCextra_field_length;
    FLextra_field_length = Source.FLextra_field_length;
    Ffile_comment_length = Source.Ffile_comment_length;
    // Through the 64-bit setter: a disk number above 0xFFFE must keep its marker.
    set_disk_number_start(Source.disk_number_start());
    Finternal_file_attributes = Source.Finternal_file_attributes;
    Fexternal_file_attributes = Source.Fexternal_file_attributes;
    Frelative_offset = Source.Frelative_offset;
    Fcentral_offset = Source.Fcentral_offset;
    set_filename(Source.Ffilename);
    set_directory(Source.Fdirectory);
    FEncryptionStrength = Source.FEncryptionStrength;
    MirrorRecord(FAES_Extra, Source.FAES_Extra);
    MirrorRecord(FZip64_Extended, Source.FZip64_Extended);
    MirrorRecord(FUPATH_Extra, Source.FUPATH_Extra);
    FZip64Known = Source.FZip64Known;
    if (Source.Ffile_comment_length != 0 && !Source.Ffilecomment.empty())
        Ffilecomment = Source.Ffilecomment;
    FMatchFlag = Source.FMatchFlag;
    FFileIsOK = Source.FFileIsOK;
    FSelected = Source.FSelected;
    FDataEndUnknown = Source.FDataEndUnknown;
    FStoredTimes = Source.FStoredTimes;
    FNewTime = Source.FNewTime;
    FNewTimeDos = Source.FNewTimeDos;
}

void TZipHeaderInfo::AssignTo(TZipHeaderInfo& Dest) const {
    if (&Dest == this) return;
    Dest.Assign(*this);
    // Unlike Assign, the sizes and the offset go through their setters, so that a value that
    // fits its field loses the Zip64 marker; the record and what is known stay the source's.
    Dest.set_compressed_size(compressed_size());
    Dest.set_uncompressed_size(uncompressed_size());
    Dest.set_relative_offset(relative_offset());
    MirrorRecord(Dest.FZip64_Extended, FZip64_Extended);
    Dest.FZip64Known = FZip64Known;
}

// ---- filling from raw records

void TZipHeaderInfo::SetFieldsBothHeadersHave(const file_header_fields& h) {
    Fversion_needed_to_extract = h.version_needed_to_extract;
    Fgeneral_purpose_bit_flag = h.general_purpose_bit_flag;
    Fcompression_method = h.compression_method;
    Flast_mod_file_date_time = FixDosDateTime(h.last_mod_file_date_time);
    Fcrc32 = h.crc32;
    Fcompressed_size = h.compressed_size;
    Funcompressed_size = h.uncompressed_size;
    Ffilename_length = h.filename_length;
    Fcentral_offset = 0;
    FStoredTimes = {};  // the extra field read next gives them
    Ffilecomment.clear();
    FMatchFlag = false;
    FSelected = false;
    FDataEndUnknown = false;
}

void TZipHeaderInfo::SetFromCentral(const central_file_header& crec, const std::string& FName) {
    Fversion_made_by = crec.version_made_by;
    SetFieldsBothHeadersHave(crec);
    FCextra_field_length = crec.extra_field_length;
    Ffile_comment_length = crec.file_comment_length;
    Fdisk_number_start = crec.disk_number_start;
    Finternal_file_attributes = crec.internal_file_attributes;
    Fexternal_file_attributes = crec.external_file_attributes;
    Frelative_offset = crec.relative_offset;
    SetFullName(FName);
}

void TZipHeaderInfo::SetFromLocal(const local_file_header& lrec, const std::string& FName) {
    Fversion_made_by = 0;
    SetFieldsBothHeadersHave(lrec);
    FLextra_field_length = lrec.extra_field_length;
    Ffile_comment_length = 0;
    Fdisk_number_start = 0;
    Finternal_file_attributes = 0;
    Fexternal_file_attributes = 0;
    Frelative_offset = 0;
    if (!FName.empty()) {
        SetFullName(FName);
    } else {
        Ffilename.clear();
        Fdirectory.clear();
    }
}

// ---- extra fields

int64_t TZipHeaderInfo::ReadAndParseExtraField(TStream& S, uint16_t length,
                                               std::string_view rawName) {
    std::vector<uint8_t> field(length);
    // Cuts the buffer to what arrived, so parsing never sees filler zeros. The returned count lets
    // the caller move back exactly: if 40 bytes are declared and 25 come, the result is 25.
    field.resize(static_cast<size_t>(ReadUpTo(S, field.data(), length)));
    ParseExtraField(field, rawName);
    return static_cast<int64_t>(field.size());
}

void TZipHeaderInfo::ParseExtraField(std::span<const uint8_t> field, std::string_view rawName) {
    for (const ExtraBlock& block : SplitExtraField(field)) {
        switch (block.Tag) {
            case ZIP64_EXTRA_TAG:
                FOriginalZip64_Extra_length = ClampTo16(block.Size + EXTRA_BLOCK_HEADER_SIZE);
                ParseZip64Block(block.Data);
                break;
            case UPATH_EXTRA_TAG:
                ParseUnicodePathBlock(block.Size, block.Data, rawName);
                break;
            case AES_EXTRA_TAG:
                // Only a block that really holds the seven data bytes describes the key.
                if (block.Data.size() >= AES_Extra_Field::DATA_SIZE)
                    AESRecord().Decode(block.Stored(field));
                break;
            case NTFS_EXTRA_TAG:
            case EXTENDED_TIME_EXTRA_TAG:
                ParseTimeBlock(block, FStoredTimes);
                break;
            default:  // not ours to interpret
                break;
        }
    }
}

void TZipHeaderInfo::ParseZip64Block(std::span<const uint8_t> data) {
    // Fields are taken in order while they fit in the block; a short block leaves the rest
    // of the record untouched rather than reading what follows it.
    le::Reader r(data);
    // False when the field is marked and the block ends before its value.
    const auto take = [&](auto field, auto zip64_Extra_Field::*member, bool& known) {
        using Wide = std::remove_reference_t<decltype(Zip64Record().*member)>;
        if (field != kZip64Marker<decltype(field)>) return true;
        if (r.Remaining() < sizeof(Wide)) return false;
        Zip64Record().*member = r.Get<Wide>();
        known = true;
        return true;
    };
    if (!take(Funcompressed_size, &zip64_Extra_Field::Uncompressed_Size, FZip64Known.uncompressed))
        return;
    if (!take(Fcompressed_size, &zip64_Extra_Field::Compressed_Size, FZip64Known.compressed))
        return;
    if (!take(Frelative_offset, &zip64_Extra_Field::Relative_Offset, FZip64Known.offset)) return;
    take(Fdisk_number_start, &zip64_Extra_Field::DiskStart, FZip64Known.disk);
}

// The markers alone say which values the Zip64 block carries.
Zip64Fields TZipHeaderInfo::MarkedZip64Fields() const {
    return {Funcompressed_size == ZIP64_MARKER32, Fcompressed_size == ZIP64_MARKER32,
            Frelative_offset == ZIP64_MARKER32, Fdisk_number_start == ZIP64_MARKER16};
}

uint32_t TZipHeaderInfo::LocalZip64DataSize() const {
    return MarkedZip64Fields().LocalDataSize();
}

uint32_t TZipHeaderInfo::CentralZip64DataSize() const {
    return MarkedZip64Fields().CentralDataSize();
}

// dataSize must come from the size method that fits localForm, since it is written before the
// values and has to equal their length. With 5 GiB uncompressed, 1000 bytes compressed and no
// other marker, the local form writes 16 bytes of values and the central form 8. The order is the
// one ParseZip64Block expects.
void TZipHeaderInfo::WriteZip64Block(le::Writer& out, uint32_t dataSize, bool localForm) const {
    out.U16(ZIP64_EXTRA_TAG);
    out.U16(static_cast<uint16_t>(dataSize));
    if (Funcompressed_size == ZIP64_MARKER32) out.U64(uncompressed_size());
    if (Fcompressed_size == ZIP64_MARKER32)
        out.U64(compressed_size());
    else if (localForm && Funcompressed_size == ZIP64_MARKER32)
        out.U64(Fcompressed_size);  // a local Zip64 block carries both sizes
    if (Frelative_offset == ZIP64_MARKER32) out.U64(relative_offset());
    if (Fdisk_number_start == ZIP64_MARKER16) out.U32(disk_number_start());
}

// Moves the real method into the AES record and puts 99 in its place. An entry already in this
// form is skipped; otherwise a second save would store 99 as the real method. Entries with
// esPKStandard keep their method.
void TZipHeaderInfo::ConvertToAESForm() {
    if (Fcompression_method != METHOD_AES && Encrypted() && FEncryptionStrength != esPKStandard) {
        AESRecord().compression_method = Fcompression_method;
        Fcompression_method = METHOD_AES;
    }
}

// The reverse of ConvertToAESForm, to be called after the extra field has been parsed: an entry
// read as 99 with method 8 in its block is then held as 8, and Encrypted relies on the flag bit.
void TZipHeaderInfo::TakeStrengthFromAESRecord() {
    // Method 99 without its block names no real method: it stays 99, which nobody decodes
    // (a default record would have turned it into "stored").
    if (!FAES_Extra) return;
    const AES_Extra_Field& aes = *FAES_Extra;
    // Kept as stored even outside 1-3: such a key size does not exist, so the entry can
    // never be decrypted, and writing it back keeps the byte as it was.
    FEncryptionStrength = static_cast<TEncryptStrength>(aes.Strength);
    Fcompression_method = aes.compression_method;
}

namespace {
void WriteAESBlock(le::Writer& out, AES_Extra_Field aes) {
    // The block always has its fixed size on disk, whatever a read block declared.
    aes.Tag = AES_EXTRA_TAG;
    aes.Size = AES_Extra_Field::DATA_SIZE;
    aes.Encode(out);
}

size_t OwnBlocksSize(uint32_t zip64DataSize, bool aes) {
    return (zip64DataSize > 0 ? zip64DataSize + EXTRA_BLOCK_HEADER_SIZE : 0) +
           (aes ? AES_Extra_Field::SIZE : 0);
}
}  // namespace

void TZipHeaderInfo::WriteOwnBlocks(le::Writer& out, uint32_t zip64DataSize, bool aes,
                                    bool localForm) {
    if (zip64DataSize > 0) WriteZip64Block(out, zip64DataSize, localForm);
    if (aes) {
        AESRecord().Strength = FEncryptionStrength;
        WriteAESBlock(out, *FAES_Extra);
    }
}

// Fetches the blocks of the original central extra field that this class does not write itself.
// TempFile must hold that field at the offset ReadCentralFromStream noted; without a stream or an
// original field nothing is carried over.
std::vector<uint8_t> TZipHeaderInfo::CarriedOverBlocks(TStream* TempFile, size_t room) const {
    std::vector<uint8_t> carried;
    if (TempFile == nullptr || FOriginalCExtra_field_length == 0) return carried;
    std::vector<uint8_t> field(FOriginalCExtra_field_length);
    const int64_t oldPosition = TempFile->Position();
    TempFile->Seek(FOriginalExtraOffset, soBeginning);
    field.resize(
        static_cast<size_t>(ReadUpTo(*TempFile, field.data(), FOriginalCExtra_field_length)));
    TempFile->Seek(oldPosition, soBeginning);
    for (const ExtraBlock& block : SplitExtraField(field)) {
        // Blocks of these two kinds are written from the current values when needed, so copying an
        // old one could leave a duplicate with outdated contents.
        if (block.Tag == ZIP64_EXTRA_TAG || block.Tag == AES_EXTRA_TAG) continue;
        // A block cut off by the end of the field cannot be copied whole; nor can one that
        // would push the extra field past its 16-bit length.
        if (!block.complete) continue;
        const auto stored = block.Stored(field);
        // carried never exceeds room, so the subtraction cannot wrap. A block that is too big is
        // passed over and later ones are still tried: with room 100, blocks of 60, 50 and 30 bytes
        // give 60 and 30.
        if (stored.size() > room - carried.size()) continue;
        carried.insert(carried.end(), stored.begin(), stored.end());
    }
    return carried;
}

// ---- reading

bool TZipHeaderInfo::ReadCentralFromStream(TStream& S) {
    const int64_t p = S.Position();
    int64_t consumed = 0;  // moving back by it returns to p even from a later part
    central_file_header crec;
    const auto named = ReadHeaderAndName(S, crec, CENTRAL_FILE_HEADER_SIGNATURE, consumed);
    if (!named) {
        S.Seek(-consumed, soCurrent);
        return false;
    }
    const std::string& raw = *named;

    SetFromCentral(crec, DecodeName(raw, crec.general_purpose_bit_flag, crec.version_made_by));
    // The records come from this header's extra field alone.
    DropRecords();
    Fcentral_offset = p;
    // Always set, so that a reused object never carries another entry's blocks over.
    FOriginalCExtra_field_length = FCextra_field_length;
    if (FCextra_field_length != 0) {
        FOriginalExtraOffset = S.Position();
        S.Seek(-ReadAndParseExtraField(S, FCextra_field_length, raw), soCurrent);
    }
    if (Fcompression_method == METHOD_AES) TakeStrengthFromAESRecord();
    return true;
}

bool TZipHeaderInfo::ReadLocalFromStream(TStream& S) {
    const int64_t p = S.Position();
    int64_t consumed = 0;
    local_file_header lrec;
    const auto named = ReadHeaderAndName(S, lrec, LOCAL_FILE_HEADER_SIGNATURE, consumed);
    if (!named) {
        S.Seek(p, soBeginning);
        return false;
    }
    const std::string& raw = *named;

    // A local header has no host byte: version_made_by is 0 for the name rules.
    SetFromLocal(lrec, DecodeName(raw, lrec.general_purpose_bit_flag, 0));
    DropRecords();
    if (FLextra_field_length != 0) {
        const int64_t extraStart = S.Position();
        ReadAndParseExtraField(S, FLextra_field_length, raw);
        S.Seek(extraStart, soBeginning);
    }
    // As for a central header: headers rebuilt from local ones must know their AES key size.
    if (Fcompression_method == METHOD_AES) TakeStrengthFromAESRecord();
    set_relative_offset(static_cast<uint64_t>(p));
    return true;
}

// ---- writing

bool TZipHeaderInfo::WriteFieldsBothHeadersHave(le::Writer& out, uint16_t versionNeeded,
                                                uint32_t compressedField) {
    Fversion_needed_to_extract = versionNeeded;
    out.U16(Fversion_needed_to_extract);
    out.U16(Fgeneral_purpose_bit_flag);
    ConvertToAESForm();
    // Only a header that holds an AES record writes one: method 99 without it stays what it
    // was (undecodable), never an entry that a made-up block would let pass.
    const bool aes = Fcompression_method == METHOD_AES && FAES_Extra != nullptr;
    out.U16(Fcompression_method);
    out.U32(Flast_mod_file_date_time);
    out.U32(Fcrc32);
    out.U32(compressedField);
    out.U32(Funcompressed_size);
    out.U16(Ffilename_length);
    return aes;
}

void TZipHeaderInfo::SaveLocalToStream(TStream& S) {
    const std::string name = StoredName();
    set_relative_offset(static_cast<uint64_t>(S.Position()));
    const uint32_t z = LocalZip64DataSize();

    le::Writer out;
    out.U32(LOCAL_FILE_HEADER_SIGNATURE);
    const bool aes = WriteFieldsBothHeadersHave(
        out, z > 0 ? VERSION_NEEDED_ZIP64 : VERSION_NEEDED_DEFAULT,
        Funcompressed_size == ZIP64_MARKER32 ? ZIP64_MARKER32 : Fcompressed_size);
    const size_t extraLength = FLextra_field_length + OwnBlocksSize(z, aes);
    if (extraLength > 0xFFFF)
        throw EVexaPackException("Local extra field of \"" + Fdirectory + Ffilename +
                                 "\" is longer than 65535 bytes");
    out.U16(static_cast<uint16_t>(extraLength));
    out.Bytes(name);
    WriteOwnBlocks(out, z, aes, true);
    S.WriteBuffer(out.data().data(), static_cast<int64_t>(out.size()));
}

void TZipHeaderInfo::SaveStreamedLocalToStream(TStream& S, bool Zip64) {
    constexpr uint32_t kSizesBlockData = 16;
    const std::string name = StoredName();
    set_relative_offset(static_cast<uint64_t>(S.Position()));
    const uint32_t sizes = Zip64 ? ZIP64_MARKER32 : 0;

    le::Writer out;
    out.U32(LOCAL_FILE_HEADER_SIGNATURE);
    // The fields say "unknown" while the entry keeps its real values for the central header.
    const uint32_t crc = std::exchange(Fcrc32, 0);
    const uint32_t uncompressed = std::exchange(Funcompressed_size, sizes);
    const bool aes = WriteFieldsBothHeadersHave(
        out, Zip64 ? VERSION_NEEDED_ZIP64 : VERSION_NEEDED_DEFAULT, sizes);
    Fcrc32 = crc;
    Funcompressed_size = uncompressed;
    const size_t extraLength =
        FLextra_field_length + OwnBlocksSize(Zip64 ? kSizesBlockData : 0, aes);
    if (extraLength > 0xFFFF)
        throw EVexaPackException("Local extra field of \"" + Fdirectory + Ffilename +
                                 "\" is longer than 65535 bytes");
    out.U16(static_cast<uint16_t>(extraLength));
    out.Bytes(name);
    if (Zip64) {
        out.U16(ZIP64_EXTRA_TAG);
        out.U16(static_cast<uint16_t>(kSizesBlockData));
        out.U64(0);
        out.U64(0);
    }
    WriteOwnBlocks(out, 0, aes, true);
    S.WriteBuffer(out.data().data(), static_cast<int64_t>(out.size()));
}

bool TZipHeaderInfo::SaveKeptCentralToStream(TStream& S) {
    const std::string name = StoredName();
    const size_t commentLength =
        Ffile_comment_length != 0 ? std::min<size_t>(Ffile_comment_length, Ffilecomment.size()) : 0;
    const auto record =
        FKeptCentral->Encode(*this, name, std::string_view(Ffilecomment).substr(0, commentLength));
    if (!record) return false;
    S.WriteBuffer(record->data(), static_cast<int64_t>(record->size()));
    return true;
}

void TZipHeaderInfo::SaveCentralToStream(TStream& S, TStream* TempFile, bool UsingTemp) {
    (void)UsingTemp;  // what is written does not depend on it
    if (FKeptCentral && SaveKeptCentralToStream(S)) return;
    const std::string name = EncodeName();
    const uint32_t z = CentralZip64DataSize();

    le::Writer out;
    out.U32(CENTRAL_FILE_HEADER_SIGNATURE);
    out.U16(Fversion_made_by);
    const uint16_t needed = Fcompression_method == METHOD_AES ? VERSION_NEEDED_AES
                            : z > 0                           ? VERSION_NEEDED_ZIP64
                                                              : VERSION_NEEDED_DEFAULT;
    const bool aes = WriteFieldsBothHeadersHave(out, needed, Fcompressed_size);

    const size_t ownBlocks = OwnBlocksSize(z, aes);
    const std::vector<uint8_t> carried =
        WithTimeToWrite(CarriedOverBlocks(TempFile, 0xFFFF - ownBlocks), 0xFFFF - ownBlocks);
    out.U16(static_cast<uint16_t>(carried.size() + ownBlocks));
    // The comment length written always matches the bytes written, so that a comment that
    // was never loaded cannot leave the directory pointing into the next header.
    const size_t commentLength =
        Ffile_comment_length != 0 ? std::min<size_t>(Ffile_comment_length, Ffilecomment.size()) : 0;
    out.U16(static_cast<uint16_t>(commentLength));
    out.U16(Fdisk_number_start);
    out.U16(Finternal_file_attributes);
    out.U32(Fexternal_file_attributes);
    out.U32(Frelative_offset);
    out.Bytes(name);
    if (z == 0) FZip64_Extended.reset();
    out.Bytes(carried);
    WriteOwnBlocks(out, z, aes, false);
    out.Bytes(std::string_view(Ffilecomment).substr(0, commentLength));
    S.WriteBuffer(out.data().data(), static_cast<int64_t>(out.size()));
}

// Writes the Zip64 form, and only if a size is marked; otherwise it writes nothing and returns
// false. CRC and sizes must be final by now. The flag changes in memory only, so it shows in
// records saved after this call.
bool TZipHeaderInfo::WriteDataDescriptor(TStream& S) {
    if (Fcompressed_size != ZIP64_MARKER32 && Funcompressed_size != ZIP64_MARKER32) return false;
    le::Writer out;
    data_descriptor{Fcrc32, compressed_size(), uncompressed_size()}.EncodeZip64(out);
    S.WriteBuffer(out.data().data(), static_cast<int64_t>(out.size()));
    Fgeneral_purpose_bit_flag |= FLAG_DATA_DESCRIPTOR;
    return true;
}

}  // namespace vexa
