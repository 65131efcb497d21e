#include "engine/format/end_central.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/base/engine_exceptions.h"
#include "engine/format/le_bytes.h"
#include "engine/format/zip64_rule.h"

namespace vexa {

namespace {

// Puts the stream back where it was on every exit except a dismissed one.
class PositionRestorer {
  public:
    explicit PositionRestorer(TStream& s) : FStream(s), FPosition(s.Position()) {}
    PositionRestorer(const PositionRestorer&) = delete;
    PositionRestorer& operator=(const PositionRestorer&) = delete;
    ~PositionRestorer() {
        if (FArmed) {
            try {
                FStream.SetPosition(FPosition);
            } catch (...) {
                // Already failing: the stream's own error is the one worth passing on.
            }
        }
    }
    void Dismiss() { FArmed = false; }

  private:
    TStream& FStream;
    int64_t FPosition;
    bool FArmed = true;
};

// A classic field holding its marker hands over to the Zip64 end record, when there is one.
template <typename Wide, typename Narrow>
Wide ReadWithZip64(Narrow field, const std::unique_ptr<zip64_end_of_central>& zip64,
                   auto zip64_end_of_central::*member) {
    if (field == kZip64Marker<Narrow> && zip64) return static_cast<Wide>(zip64.get()->*member);
    return field;
}

// Offset within buf of the last end signature that leaves room for a whole record, searching
// no lower than `lowest`.
std::optional<size_t> FindLastEndSignature(std::span<const uint8_t> buf, size_t lowest) {
    const uint8_t first = static_cast<uint8_t>(END_OF_CENTRAL_DIR_SIGNATURE & 0xFF);
    for (size_t i = buf.size() - END_OF_CENTRAL_SIZE + 1; i-- > lowest;) {
        if (buf[i] == first && le::GetU32(&buf[i]) == END_OF_CENTRAL_DIR_SIGNATURE) return i;
    }
    return std::nullopt;
}

void CheckCommentLength(const std::string& comment) {
    if (comment.size() > MAX_ZIP_COMMENT_LENGTH)
        throw EVexaPackException(
            Format("Archive comment is longer than %zu bytes", MAX_ZIP_COMMENT_LENGTH));
}

}  // namespace

TEndCentral::TEndCentral() {
    Clear();
}

void TEndCentral::Clear() {
    Fecrec = end_of_central{};
    FZipComment.clear();
    FZipCommentPos = 0;
    FModified = false;
}

void TEndCentral::Assign(const TEndCentral& Source) {
    if (&Source == this) return;
    Fecrec = Source.Fecrec;
    if (Source.Fecrec.zip_comment_length != 0 && !Source.FZipComment.empty()) {
        FZipComment = Source.FZipComment;
        Fecrec.zip_comment_length = static_cast<uint16_t>(FZipComment.size());
    } else {
        // Another archive's comment must not pass for this one's.
        FZipComment.clear();
    }
    FZipCommentPos = Source.FZipCommentPos;
    FZip64EOC =
        Source.FZip64EOC ? std::make_unique<zip64_end_of_central>(*Source.FZip64EOC) : nullptr;
    FZip64EOCL = Source.FZip64EOCL
                     ? std::make_unique<zip64_end_of_central_locator>(*Source.FZip64EOCL)
                     : nullptr;
}

void TEndCentral::SetFromEndCentral(const end_of_central& crec) {
    Fecrec = crec;
    FZipCommentPos = 0;
    FZipComment.clear();
}

void TEndCentral::SetNewZipComment(std::string NewComment) {
    CheckCommentLength(NewComment);
    Fecrec.zip_comment_length = static_cast<uint16_t>(NewComment.size());
    FZipComment = std::move(NewComment);
}

void TEndCentral::SetZipComment(std::string v) {
    CheckCommentLength(v);
    FZipComment = std::move(v);
}

// ---- Zip64 rule of the properties

uint32_t TEndCentral::this_disk() const {
    return ReadWithZip64<uint32_t>(Fecrec.this_disk, FZip64EOC, &zip64_end_of_central::this_disk);
}
void TEndCentral::set_this_disk(uint32_t v) {
    SetWithZip64(Fecrec.this_disk, &zip64_end_of_central::this_disk, v);
}

uint32_t TEndCentral::start_central_disk() const {
    return ReadWithZip64<uint32_t>(Fecrec.start_central_disk, FZip64EOC,
                                   &zip64_end_of_central::start_central_disk);
}
void TEndCentral::set_start_central_disk(uint32_t v) {
    SetWithZip64(Fecrec.start_central_disk, &zip64_end_of_central::start_central_disk, v);
}

uint32_t TEndCentral::num_entries_this_disk() const {
    return ReadWithZip64<uint32_t>(Fecrec.num_entries_this_disk, FZip64EOC,
                                   &zip64_end_of_central::num_entries_this_disk);
}
void TEndCentral::set_num_entries_this_disk(uint32_t v) {
    SetWithZip64(Fecrec.num_entries_this_disk, &zip64_end_of_central::num_entries_this_disk, v);
}

uint64_t TEndCentral::num_entries() const {
    return ReadWithZip64<uint64_t>(Fecrec.num_entries, FZip64EOC,
                                   &zip64_end_of_central::num_entries);
}
void TEndCentral::set_num_entries(uint64_t v) {
    SetWithZip64(Fecrec.num_entries, &zip64_end_of_central::num_entries, v);
}

uint64_t TEndCentral::size_central() const {
    return ReadWithZip64<uint64_t>(Fecrec.size_central, FZip64EOC,
                                   &zip64_end_of_central::size_central);
}
void TEndCentral::set_size_central(uint64_t v) {
    SetWithZip64(Fecrec.size_central, &zip64_end_of_central::size_central, v);
}

uint64_t TEndCentral::offset_central() const {
    return ReadWithZip64<uint64_t>(Fecrec.offset_central, FZip64EOC,
                                   &zip64_end_of_central::offset_central);
}
void TEndCentral::set_offset_central(uint64_t v) {
    SetWithZip64(Fecrec.offset_central, &zip64_end_of_central::offset_central, v);
}

// ---- Locator values

uint32_t TEndCentral::num_disk_start_zip64_end_central() const {
    return FZip64EOCL ? FZip64EOCL->num_disk_start_zip64_end_central : 0;
}
void TEndCentral::set_num_disk_start_zip64_end_central(uint32_t v) {
    Zip64Locator().num_disk_start_zip64_end_central = v;
}
uint64_t TEndCentral::offset_zip64_end_central() const {
    return FZip64EOCL ? FZip64EOCL->offset_zip64_end_central : 0;
}
void TEndCentral::set_offset_zip64_end_central(uint64_t v) {
    Zip64Locator().offset_zip64_end_central = v;
}
uint32_t TEndCentral::num_disks() const {
    return FZip64EOCL ? FZip64EOCL->num_disks : 0;
}
void TEndCentral::set_num_disks(uint32_t v) {
    Zip64Locator().num_disks = v;
}

template <typename Narrow, typename Wide>
void TEndCentral::SetWithZip64(Narrow& field, Wide zip64_end_of_central::*member, uint64_t v) {
    PutOrMark(field, v, [this, member]() -> Wide& { return Zip64Record().*member; });
}

zip64_end_of_central& TEndCentral::Zip64Record() {
    return MadeOnNeed(FZip64EOC);
}

zip64_end_of_central_locator& TEndCentral::Zip64Locator() {
    return MadeOnNeed(FZip64EOCL);
}

void TEndCentral::ReleaseZip64Records() {
    FZip64EOC.reset();
    FZip64EOCL.reset();
}

// ---- Reading

bool TEndCentral::ReadFromStream(TStream& S) {
    PositionRestorer restore(S);
    const int64_t size = S.Size();
    if (size < static_cast<int64_t>(END_OF_CENTRAL_SIZE)) return size == 0;  // empty archive

    // The record starts within the last 65,557 bytes; the 20 bytes before that window are
    // read too, so that a locator in front of a record with the longest comment is seen.
    const int64_t span = std::min<int64_t>(END_OF_CENTRAL_SEARCH_SPAN, size);
    const int64_t window =
        std::min<int64_t>(END_OF_CENTRAL_SEARCH_SPAN + ZIP64_END_OF_CENTRAL_LOCATOR_SIZE, size);
    std::vector<uint8_t> buf(static_cast<size_t>(window));
    S.Seek(size - window, soBeginning);
    if (S.Read(buf.data(), window) != window) return false;

    const std::optional<size_t> at = FindLastEndSignature(buf, static_cast<size_t>(window - span));
    if (!at) return false;
    const size_t offset = *at;
    const end_of_central found = DecodeEndOfCentral(
        std::span<const uint8_t, END_OF_CENTRAL_SIZE>(&buf[offset], END_OF_CENTRAL_SIZE));
    const int64_t commentPos =
        (size - window) + static_cast<int64_t>(offset) + static_cast<int64_t>(END_OF_CENTRAL_SIZE);

    std::unique_ptr<zip64_end_of_central> zip64;
    std::unique_ptr<zip64_end_of_central_locator> locator;
    if (offset >= ZIP64_END_OF_CENTRAL_LOCATOR_SIZE &&
        le::GetU32(&buf[offset - ZIP64_END_OF_CENTRAL_LOCATOR_SIZE]) ==
            ZIP64_END_OF_CENTRAL_LOCATOR_SIGNATURE) {
        const auto loc = DecodeZip64EndOfCentralLocator(
            std::span<const uint8_t, ZIP64_END_OF_CENTRAL_LOCATOR_SIZE>(
                &buf[offset - ZIP64_END_OF_CENTRAL_LOCATOR_SIZE],
                ZIP64_END_OF_CENTRAL_LOCATOR_SIZE));
        if (auto rec = ReadZip64EndRecord(S, size, loc.offset_zip64_end_central)) {
            zip64 = std::make_unique<zip64_end_of_central>(*rec);
            locator = std::make_unique<zip64_end_of_central_locator>(loc);
        }
    }

    // Take everything at once, so that a stream error above leaves this object as it was.
    const uint32_t keptID = Fecrec.ID;
    Fecrec = found;
    Fecrec.ID = keptID;
    FZipCommentPos = commentPos;
    // Zip64 values of an earlier archive must never stand behind this one's markers.
    FZip64EOC = std::move(zip64);
    FZip64EOCL = std::move(locator);

    S.SetPosition(commentPos);
    restore.Dismiss();
    return true;
}

// The locator is outside input: only a whole record with its signature, inside the stream,
// is taken; anything else means the archive has no usable Zip64 end record.
std::optional<zip64_end_of_central> TEndCentral::ReadZip64EndRecord(TStream& S, int64_t size,
                                                                    uint64_t at) {
    constexpr auto recordSize = static_cast<int64_t>(ZIP64_END_OF_CENTRAL_SIZE);
    if (size < recordSize || at > static_cast<uint64_t>(size - recordSize)) return std::nullopt;
    std::array<uint8_t, ZIP64_END_OF_CENTRAL_SIZE> bytes{};
    S.Seek(static_cast<int64_t>(at), soBeginning);
    if (S.Read(bytes.data(), recordSize) != recordSize) return std::nullopt;
    const zip64_end_of_central rec = DecodeZip64EndOfCentral(bytes);
    if (rec.ID != ZIP64_END_OF_CENTRAL_DIR_SIGNATURE) return std::nullopt;
    return rec;
}

// ---- Writing

void TEndCentral::SaveToStream(TStream& S) {
    const int64_t position = S.Position();
    // The length written always matches the bytes written: a comment that was never loaded
    // is not claimed, and one set without its length is not cut or padded.
    const std::string_view comment = (Fecrec.zip_comment_length != 0 && !FZipComment.empty())
                                         ? std::string_view(FZipComment)
                                         : std::string_view();
    Fecrec.zip_comment_length = static_cast<uint16_t>(comment.size());

    le::Writer out;
    if (FZip64EOC && PrepareZip64Records(position)) {
        out.Bytes(EncodeZip64EndOfCentral(*FZip64EOC));
        out.Bytes(EncodeZip64EndOfCentralLocator(*FZip64EOCL));
    }
    out.Bytes(EncodeEndOfCentral(Fecrec));
    out.Bytes(comment);
    S.WriteBuffer(out.data().data(), static_cast<int64_t>(out.size()));
}

// Fills the locator and the classic values into the Zip64 end record. Returns whether any
// field holds its marker; when none does, both records are released.
bool TEndCentral::PrepareZip64Records(int64_t position) {
    zip64_end_of_central_locator& loc = Zip64Locator();
    loc.offset_zip64_end_central = static_cast<uint64_t>(position);
    loc.num_disk_start_zip64_end_central = this_disk();
    loc.num_disks = this_disk() + 1;

    zip64_end_of_central& rec = *FZip64EOC;
    bool needed = false;
    const auto take = [&needed](auto field, auto marker, auto& wide) {
        if (field == marker)
            needed = true;
        else
            wide = field;
    };
    take(Fecrec.start_central_disk, ZIP64_MARKER16, rec.start_central_disk);
    take(Fecrec.this_disk, ZIP64_MARKER16, rec.this_disk);
    take(Fecrec.num_entries_this_disk, ZIP64_MARKER16, rec.num_entries_this_disk);
    take(Fecrec.num_entries, ZIP64_MARKER16, rec.num_entries);
    take(Fecrec.size_central, ZIP64_MARKER32, rec.size_central);
    take(Fecrec.offset_central, ZIP64_MARKER32, rec.offset_central);

    if (!needed) ReleaseZip64Records();
    return needed;
}

}  // namespace vexa
