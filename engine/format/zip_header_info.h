// TZipHeaderInfo: one archive entry in memory. It holds the union of the local and central
// header fields, the name split into folder and file parts, the comment, the Zip64, AES and
// Unicode-path records, and the flags the reader and writer use while they walk the entries.
// It reads itself from a central or local header, writes itself as either, and hides the
// Zip64 markers behind 64-bit properties.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/entry_times.h"
#include "engine/format/kept_central_record.h"
#include "engine/format/zip_records.h"
#include "platform/platform.h"
#include "support/object.h"
#include "support/stream.h"

namespace vexa {

// How stored names are encoded. oemNever writes every name as UTF-8 (bit 11 and host byte
// 11) and reads every name as UTF-8; oemFlexible uses the OEM code page (CP437) for names
// that survive the round trip through it and the ANSI code page (Windows-1252).
// oemUtf8Names writes what current tools write: an ASCII name as it is, every other name as
// UTF-8 with bit 11 (Java and Go reject or misread CP437 names); it reads as oemFlexible.
enum TOEMConvert : uint8_t { oemNever = 0, oemFlexible = 1, oemUtf8Names = 2 };

// The encryption of an entry: traditional, or AES with the key size of the AES block's
// strength byte. A strength byte outside 0-3 read from an archive is kept as it is (so that
// the entry is written back unchanged); such an entry has no usable key and can never be
// decrypted.
enum TEncryptStrength : uint8_t { esPKStandard = 0, esAES128 = 1, esAES192 = 2, esAES256 = 3 };

class TZipHeaderInfo;

class TZipHeaderInfo : public TObject {
  public:
    const char* ClassName() const noexcept override { return "TZipHeaderInfo"; }
    TZipHeaderInfo();  // then Clear
    ~TZipHeaderInfo() override;
    TZipHeaderInfo(const TZipHeaderInfo&) = delete;
    TZipHeaderInfo& operator=(const TZipHeaderInfo&) = delete;

    void Clear();
    // Copies the entry's values (not OEMConvert, the original-extra bookkeeping) and its
    // records: afterwards this object has exactly the source's Zip64, AES and Unicode-path
    // records, so a header reused for entry after entry never judges one entry by another's
    // records. A comment the source has not loaded is left as it was.
    void Assign(const TZipHeaderInfo& Source);
    // The same copy towards Dest, through Dest's 64-bit setters.
    void AssignTo(TZipHeaderInfo& Dest) const;

    // FName is the decoded full name, '/' separated.
    void SetFromCentral(const central_file_header& crec, const std::string& FName);
    void SetFromLocal(const local_file_header& lrec, const std::string& FName);

    // Reads a central header and its name at S's position and parses its extra field. On
    // success S is left at the start of the central extra field; on failure S is put back and
    // the result is false. S only moves relative to where it was, so a stream over the parts
    // of an archive may continue a header that the end of a part cut off.
    bool ReadCentralFromStream(TStream& S);
    // Reads a local header and its name; S is left at the start of the local extra field.
    bool ReadLocalFromStream(TStream& S);

    // Writes the local header, name and the engine's own extra blocks at S's position (which
    // becomes relative_offset). The caller appends Lextra_field_length further bytes if it set
    // that length.
    void SaveLocalToStream(TStream& S);
    // Writes the central header, name, extra field and comment. For an entry read from an
    // archive, the unknown blocks of its old central extra field are copied from TempFile (the
    // old archive's stream) in their stored order; TempFile may be null for new entries.
    void SaveCentralToStream(TStream& S, TStream* TempFile, bool UsingTemp);
    // The local header of an entry whose CRC and sizes follow its data in a descriptor (flag
    // bit 3, which the caller sets): they are 0 here, or with Zip64 the markers and a local
    // Zip64 block of zero sizes, which tells readers that the descriptor's sizes are 64-bit.
    // The offset never goes into that block. Otherwise as SaveLocalToStream.
    void SaveStreamedLocalToStream(TStream& S, bool Zip64);
    // The 20-byte Zip64 data descriptor; false (nothing written) when no size is in Zip64.
    bool WriteDataDescriptor(TStream& S);

    void SetDateTime(TDateTime DateTime);
    // A new modification time, exact to the second: the DOS time (local) and the time blocks
    // the saves write. A new entry gets a UT block; an entry read from an archive has the
    // time blocks it keeps changed (and a UT block added when it had none).
    void SetModificationTime(int64_t UnixTime);
    // The time the saves write into time blocks, if any. Follows a DOS time set afterwards
    // (by an OnStartZip handler, say).
    std::optional<int64_t> TimeToWrite() const;
    // The blocks as the saves write them: with TimeToWrite's time (Retimed), else unchanged.
    std::vector<uint8_t> WithTimeToWrite(std::span<const uint8_t> Blocks, size_t Room) const;
    // The times read from the extra field, and the modification time they and the DOS time
    // give: the NTFS time, else the UT time, else the DOS time read as local.
    const TStoredTimes& StoredTimes() const { return FStoredTimes; }
    TFileTime ModificationTime() const;
    // Takes the time blocks of the entry's local extra field when the central one had none.
    void TakeLocalTimes(std::span<const uint8_t> LocalExtra);
    void SetNewFileComment(const std::string& NewComment) { set_filecomment(NewComment); }

    // ---- properties
    uint16_t version_made_by() const { return Fversion_made_by; }
    void set_version_made_by(uint16_t v) { Fversion_made_by = v; }
    uint16_t version_needed_to_extract() const { return Fversion_needed_to_extract; }
    void set_version_needed_to_extract(uint16_t v) { Fversion_needed_to_extract = v; }
    uint16_t general_purpose_bit_flag() const { return Fgeneral_purpose_bit_flag; }
    void set_general_purpose_bit_flag(uint16_t v) { Fgeneral_purpose_bit_flag = v; }
    // The real method: the AES record's when the field holds 99 and the record exists.
    uint16_t compression_method() const;
    void set_compression_method(uint16_t v) { Fcompression_method = v; }
    uint32_t last_mod_file_date_time() const { return Flast_mod_file_date_time; }
    void set_last_mod_file_date_time(uint32_t v) { Flast_mod_file_date_time = v; }
    uint32_t crc32() const { return Fcrc32; }
    void set_crc32(uint32_t v) { Fcrc32 = v; }

    // 64-bit values; a value at or above the 32-bit marker (above 0xFFFE for the disk) goes
    // into the Zip64 record and the header field holds the marker.
    uint64_t compressed_size() const;
    void set_compressed_size(uint64_t v);
    uint64_t uncompressed_size() const;
    void set_uncompressed_size(uint64_t v);
    uint64_t relative_offset() const;
    void set_relative_offset(uint64_t v);
    uint32_t disk_number_start() const;
    void set_disk_number_start(uint32_t v);

    uint16_t filename_length() const { return Ffilename_length; }
    void set_filename_length(uint16_t v) { Ffilename_length = v; }
    uint16_t Cextra_field_length() const { return FCextra_field_length; }
    void set_Cextra_field_length(uint16_t v) { FCextra_field_length = v; }
    uint16_t Lextra_field_length() const { return FLextra_field_length; }
    void set_Lextra_field_length(uint16_t v) { FLextra_field_length = v; }
    uint16_t file_comment_length() const { return Ffile_comment_length; }
    void set_file_comment_length(uint16_t v) { Ffile_comment_length = v; }
    uint16_t internal_file_attributes() const { return Finternal_file_attributes; }
    void set_internal_file_attributes(uint16_t v) { Finternal_file_attributes = v; }
    uint32_t external_file_attributes() const { return Fexternal_file_attributes; }
    void set_external_file_attributes(uint32_t v) { Fexternal_file_attributes = v; }
    int64_t central_offset() const { return Fcentral_offset; }
    void set_central_offset(int64_t v) { Fcentral_offset = v; }

    // The file part of the name and the folder part (empty or ending with '/'). Setting
    // either updates filename_length provisionally; the save operations replace it with the
    // byte length of the encoded name.
    const std::string& filename() const { return Ffilename; }
    void set_filename(const std::string& v);
    const std::string& directory() const { return Fdirectory; }
    void set_directory(const std::string& v);

    // The comment bytes (loaded lazily by the reader); setting it sets file_comment_length.
    const std::string& filecomment() const { return Ffilecomment; }
    void set_filecomment(const std::string& v);

    bool MatchFlag() const { return FMatchFlag; }
    void SetMatchFlag(bool v) { FMatchFlag = v; }
    bool HasComment() const { return Ffile_comment_length != 0; }
    bool Encrypted() const;
    bool HasDescriptor() const { return (Fgeneral_purpose_bit_flag & FLAG_DATA_DESCRIPTOR) != 0; }
    uint32_t LocalSize() const;
    uint32_t CentralSize() const;
    uint8_t FileIsOK() const { return FFileIsOK; }
    void SetFileIsOK(uint8_t v) { FFileIsOK = v; }
    // A size field holds the Zip64 marker but no Zip64 block gave its value: the real size
    // is unknown (the field's 0xFFFFFFFF is not it), so the entry cannot be extracted.
    bool Zip64SizeMissing() const;
    bool Selected() const { return FSelected; }
    void SetSelected(bool v) { FSelected = v; }
    // Set on an entry rebuilt from its local header when the end of its data could not be
    // found (a streamed entry cut short): its sizes are only what could be seen and its CRC
    // is unknown, so it must never be extracted as good. Cleared by every read of a header.
    bool DataEndUnknown() const { return FDataEndUnknown; }
    void SetDataEndUnknown(bool v) { FDataEndUnknown = v; }
    TOEMConvert OEMConvert() const { return FOEMConvert; }
    void SetOEMConvert(TOEMConvert v) { FOEMConvert = v; }
    TEncryptStrength EncryptionStrength() const { return FEncryptionStrength; }
    void SetEncryptionStrength(TEncryptStrength v) { FEncryptionStrength = v; }

    // ---- the extra records (null when absent) and their on-demand creation
    const zip64_Extra_Field* Zip64_Extended() const { return FZip64_Extended.get(); }
    zip64_Extra_Field& Zip64Record();  // created with defaults when missing
    const AES_Extra_Field* AES_Extra() const { return FAES_Extra.get(); }
    AES_Extra_Field& AESRecord();  // created with defaults when missing
    const UPATH_Extra_Field* UPATH_Extra() const { return FUPATH_Extra.get(); }

    // The raw method field (99 while the entry is in its AES form on disk).
    uint16_t compression_method_field() const { return Fcompression_method; }
    // The central header as the old archive stored it, for an entry a rewrite copies (set by
    // the writer after Assign, which leaves it alone; Clear drops it): the central header is
    // then written from it and the name keeps its stored bytes unless it was changed.
    void KeepCentralRecord(std::optional<TKeptCentralRecord> Record);
    const TKeptCentralRecord* KeptCentralRecord() const { return FKeptCentral.get(); }
    // The Zip64 record's length in the central extra field as read.
    uint16_t OriginalZip64_Extra_length() const { return FOriginalZip64_Extra_length; }

  private:
    void SetFieldsBothHeadersHave(const file_header_fields& h);
    uint64_t Widened(uint32_t field, uint64_t zip64_Extra_Field::*member) const;
    void Narrow(uint32_t& field, uint64_t zip64_Extra_Field::*member, uint64_t v, bool& known);
    void DropRecords();  // and what was taken from them

    // Names (zip_header_info_names.cpp).
    std::string DecodeName(std::string_view raw, uint16_t flags, uint16_t versionMadeBy) const;
    bool DeclaresUtf8Name() const;
    std::string EncodeName();  // updates flags, host byte and filename_length
    // The kept record's name bytes while the name is the one read, else EncodeName's.
    std::string StoredName();
    bool SaveKeptCentralToStream(TStream& S);
    void SetFullName(const std::string& fullName);
    void ParseUnicodePathBlock(uint16_t declaredSize, std::span<const uint8_t> data,
                               std::string_view rawName);

    // Extra fields.
    void ParseExtraField(std::span<const uint8_t> field, std::string_view rawName);
    void ParseZip64Block(std::span<const uint8_t> data);
    // Returns how many bytes of the field were there.
    int64_t ReadAndParseExtraField(TStream& S, uint16_t length, std::string_view rawName);
    Zip64Fields MarkedZip64Fields() const;
    uint32_t LocalZip64DataSize() const;
    uint32_t CentralZip64DataSize() const;
    void WriteZip64Block(le::Writer& out, uint32_t dataSize, bool localForm) const;
    // The fields both headers hold, from the version needed to the name's length; true when
    // the header writes an AES record.
    bool WriteFieldsBothHeadersHave(le::Writer& out, uint16_t versionNeeded,
                                    uint32_t compressedField);
    // The Zip64 and AES blocks the header makes itself, after any carried over.
    void WriteOwnBlocks(le::Writer& out, uint32_t zip64DataSize, bool aes, bool localForm);
    void ConvertToAESForm();
    void TakeStrengthFromAESRecord();
    std::vector<uint8_t> CarriedOverBlocks(TStream* TempFile, size_t room) const;

    uint16_t Fversion_made_by = 0;
    uint16_t Fversion_needed_to_extract = 0;
    uint16_t Fgeneral_purpose_bit_flag = 0;
    uint32_t Flast_mod_file_date_time = 0;
    uint32_t Fcrc32 = 0;
    uint32_t Fcompressed_size = 0;
    uint32_t Funcompressed_size = 0;
    uint16_t Ffilename_length = 0;
    uint16_t FCextra_field_length = 0;
    uint16_t FLextra_field_length = 0;
    uint16_t Ffile_comment_length = 0;
    uint16_t Fdisk_number_start = 0;
    uint16_t Finternal_file_attributes = 0;
    uint32_t Fexternal_file_attributes = 0;
    uint32_t Frelative_offset = 0;
    int64_t Fcentral_offset = 0;
    std::string Ffilename;
    std::string Fdirectory;
    std::unique_ptr<zip64_Extra_Field> FZip64_Extended;
    std::unique_ptr<AES_Extra_Field> FAES_Extra;
    std::unique_ptr<UPATH_Extra_Field> FUPATH_Extra;
    // The marked fields whose Zip64 value is known: read from a Zip64 block or set.
    Zip64Fields FZip64Known;
    std::unique_ptr<TKeptCentralRecord> FKeptCentral;
    TEncryptStrength FEncryptionStrength = esPKStandard;
    std::string Ffilecomment;
    bool FMatchFlag = false;
    uint8_t FFileIsOK = 0;
    bool FSelected = false;
    bool FDataEndUnknown = false;
    TOEMConvert FOEMConvert = oemNever;
    int64_t FOriginalExtraOffset = 0;
    uint16_t FOriginalCExtra_field_length = 0;
    uint16_t FOriginalZip64_Extra_length = 0;
    uint16_t Fcompression_method = 0;
    TStoredTimes FStoredTimes;
    std::optional<int64_t> FNewTime;  // set by SetModificationTime
    uint32_t FNewTimeDos = 0;         // the DOS time it set
};

}  // namespace vexa
