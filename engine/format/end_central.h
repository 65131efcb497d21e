// TEndCentral: the records that close an archive, in memory. It finds them at the end of a
// stream, reports the central directory's place, size and entry count as 64-bit values
// whichever record holds them, and writes them back (with the Zip64 records only when a
// value does not fit its classic field).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/format/end_records.h"
#include "support/stream.h"

namespace vexa {

class TEndCentral {
  public:
    TEndCentral();
    TEndCentral(const TEndCentral&) = delete;
    TEndCentral& operator=(const TEndCentral&) = delete;
    TEndCentral(TEndCentral&&) noexcept = default;
    TEndCentral& operator=(TEndCentral&&) noexcept = default;
    ~TEndCentral() = default;

    // The end signature, every other end-record field 0, no comment, position 0, not
    // modified. Zip64 records are kept (their values are only consulted behind markers).
    void Clear();
    // Makes this object describe what Source describes; Modified is not copied. A comment is
    // taken only when Source has one loaded (otherwise this comment is empty, i.e. not
    // loaded). Zip64 records mirror the source's: copied when it has them, dropped otherwise.
    void Assign(const TEndCentral& Source);
    void AssignTo(TEndCentral& Dest) const { Dest.Assign(*this); }
    // Takes a raw end record; comment and comment position are reset.
    void SetFromEndCentral(const end_of_central& crec);
    // Sets the comment and its length. Raises EVexaPackException when it exceeds 65535 bytes.
    void SetNewZipComment(std::string NewComment);

    // Finds the end record in the last 65,557 bytes of S (the last signature wins), and the
    // Zip64 records when a locator stands directly before it. True when found (or S is
    // empty, which is an empty archive); the position of S is then the first comment byte.
    // False when not found, with the position of S restored.
    bool ReadFromStream(TStream& S);
    // Writes the Zip64 end record and locator (when a field holds its marker), the end
    // record and the comment at the current position of S, in one write.
    void SaveToStream(TStream& S);

    uint32_t ID() const { return Fecrec.ID; }

    uint32_t this_disk() const;
    void set_this_disk(uint32_t v);
    uint32_t start_central_disk() const;
    void set_start_central_disk(uint32_t v);
    uint32_t num_entries_this_disk() const;
    void set_num_entries_this_disk(uint32_t v);
    uint64_t num_entries() const;
    void set_num_entries(uint64_t v);
    uint64_t size_central() const;
    void set_size_central(uint64_t v);
    uint64_t offset_central() const;
    void set_offset_central(uint64_t v);

    uint16_t zip_comment_length() const { return Fecrec.zip_comment_length; }
    void set_zip_comment_length(uint16_t v) { Fecrec.zip_comment_length = v; }
    bool ZipHasComment() const { return Fecrec.zip_comment_length != 0; }
    int64_t ZipCommentPos() const { return FZipCommentPos; }
    void SetZipCommentPos(int64_t v) { FZipCommentPos = v; }
    // The comment as loaded or set; empty when not loaded yet.
    const std::string& ZipComment() const { return FZipComment; }
    // Leaves the length field alone (used when a lazily read comment is stored).
    // Raises EVexaPackException when it exceeds 65535 bytes.
    void SetZipComment(std::string v);
    bool Modified() const { return FModified; }
    void SetModified(bool v) { FModified = v; }
    uint32_t EndCentralSize() const {
        return static_cast<uint32_t>(END_OF_CENTRAL_SIZE) + Fecrec.zip_comment_length;
    }

    // Locator values; 0 when there is no locator. Setting creates it.
    uint32_t num_disk_start_zip64_end_central() const;
    void set_num_disk_start_zip64_end_central(uint32_t v);
    uint64_t offset_zip64_end_central() const;
    void set_offset_zip64_end_central(uint64_t v);
    uint32_t num_disks() const;
    void set_num_disks(uint32_t v);

    // The records as held; the Zip64 ones are null when absent.
    const end_of_central& EndRecord() const { return Fecrec; }
    const zip64_end_of_central* Zip64EOC() const { return FZip64EOC.get(); }
    const zip64_end_of_central_locator* Zip64EOCL() const { return FZip64EOCL.get(); }

  private:
    zip64_end_of_central& Zip64Record();
    // The classic field gets v, or its marker while the Zip64 end record gets v.
    template <typename Narrow, typename Wide>
    void SetWithZip64(Narrow& field, Wide zip64_end_of_central::*member, uint64_t v);
    zip64_end_of_central_locator& Zip64Locator();
    void ReleaseZip64Records();
    static std::optional<zip64_end_of_central> ReadZip64EndRecord(TStream& S, int64_t size,
                                                                  uint64_t at);
    bool PrepareZip64Records(int64_t position);

    end_of_central Fecrec;
    std::string FZipComment;
    int64_t FZipCommentPos = 0;
    bool FModified = false;
    std::unique_ptr<zip64_end_of_central> FZip64EOC;
    std::unique_ptr<zip64_end_of_central_locator> FZip64EOCL;
};

}  // namespace vexa
