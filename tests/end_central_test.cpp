/*
 * Exercises the reading, writing and copying of the records that close a ZIP archive: the 22-byte
 * end record and, for large values, the 56-byte Zip64 record and 20-byte locator in front of it.
 * Expected bytes are built by hand or by the encoders, placed in a memory stream by Fill and
 * passed to TEndCentral, whose fields and stream position are then checked. Later tests compare
 * its reading with Python's and feed it randomly damaged archive tails. SaveToStream may change
 * the object it saves, so several checks look at the object after the save as well.
 */
#include "engine/format/end_central.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/format/le_bytes.h"
#include "engine/vexa_exceptions.h"
#include "support/stream.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::HaveTool;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;

// Turns an encoded record into a string, so that it can be joined with filler, cut with substr or
// passed to Hex.
template <size_t N>
std::string Str(const std::array<uint8_t, N>& a) {
    return std::string(a.begin(), a.end());
}

std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: with a signed char, 0xFF >> 4 would stay negative and index in
    // front of the digit table. As unsigned it gives 15, then 15 again, so "ff".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Only the record itself is returned. A non-zero commentLength merely announces a comment, and the
// caller must append that many bytes if the stream is to agree with it.
std::string EndRecordBytes(uint16_t entries, uint16_t commentLength = 0) {
    end_of_central r;
    r.num_entries_this_disk = entries;
    r.num_entries = entries;
    r.size_central = 46u * entries;
    r.offset_central = 1000;
    r.zip_comment_length = commentLength;
    return Str(EncodeEndOfCentral(r));
}

// Replaces whatever the stream held. Tests that save right after Fill rely on the new records
// landing behind these bytes.
void Fill(TMemoryStream& s, const std::string& bytes) {
    s.Clear();
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::string Contents(const TMemoryStream& s) {
    return std::string(s.Data().begin(), s.Data().end());
}

// Bytes that can never be mistaken for a signature.
std::string Filler(size_t n) {
    return std::string(n, 'x');
}

// ---- The records themselves

TEST(EndRecords, EncodeFieldByFieldLittleEndian) {
    // The value bytes count up from 01 in file order, so a swapped byte or a swapped pair of
    // fields shows up in the hex string at once.
    const end_of_central e{END_OF_CENTRAL_DIR_SIGNATURE,
                           0x0201,
                           0x0403,
                           0x0605,
                           0x0807,
                           0x0C0B0A09,
                           0x100F0E0D,
                           0x1211};
    EXPECT_EQ(Hex(Str(EncodeEndOfCentral(e))),
              "504b0506010203040506070809"
              "0a0b0c0d0e0f101112");
    EXPECT_EQ(DecodeEndOfCentral(EncodeEndOfCentral(e)), e);

    // ID, size and the two fields after it keep their defaults, which the expected hex pins down:
    // 2c is 44, followed by 2d twice. The fields set below then count from 01 to 28, the last 40
    // of the 56 bytes.
    zip64_end_of_central z;
    z.this_disk = 0x04030201;
    z.start_central_disk = 0x08070605;
    z.num_entries_this_disk = 0x100F0E0D0C0B0A09;
    z.num_entries = 0x1817161514131211;
    z.size_central = 0x201F1E1D1C1B1A19;
    z.offset_central = 0x2827262524232221;
    EXPECT_EQ(Hex(Str(EncodeZip64EndOfCentral(z))),
              "504b06062c000000000000002d002d00"
              "0102030405060708090a0b0c0d0e0f10111213141516171819"
              "1a1b1c1d1e1f202122232425262728");
    EXPECT_EQ(DecodeZip64EndOfCentral(EncodeZip64EndOfCentral(z)), z);

    // Four fields of 4, 4, 8 and 4 bytes make up the 20 bytes, again counting upwards in file
    // order.
    const zip64_end_of_central_locator l{ZIP64_END_OF_CENTRAL_LOCATOR_SIGNATURE, 0x04030201,
                                         0x0C0B0A0908070605, 0x100F0E0D};
    EXPECT_EQ(Hex(Str(EncodeZip64EndOfCentralLocator(l))),
              "504b0607"
              "0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(DecodeZip64EndOfCentralLocator(EncodeZip64EndOfCentralLocator(l)), l);
}

// ---- Finding the end record

struct FindCase {
    const char* name;
    std::string stream;
    bool found;
    int64_t commentPos;  // when found in a non-empty stream
    uint64_t entries;
};

// The record may start at most 22 + 65535 bytes before the end of the stream, and no later than 22
// bytes before it. Both limits are probed from either side. The records claim a directory offset
// of 1000 even in a 22-byte stream, so a read must succeed without checking that offset.
TEST(EndCentralRead, FindsTheLastEndRecordWithinReach) {
    // A complete record that announces 8 comment bytes. Embedded in another record's comment and
    // followed by 8 filler bytes, it is consistent down to the end of the stream.
    const std::string fake = EndRecordBytes(7, 8);
    // The two reach cases by numbers: "longest comment" has 66057 bytes, so the earliest allowed
    // start is 66057 - 65557 = 500, just where the record is. "one byte beyond reach" has 65558
    // bytes, so the search starts at 1 and misses the record at 0.
    const std::vector<FindCase> cases = {
        {"record only", EndRecordBytes(3), true, 22, 3},
        {"empty stream is an empty archive", "", true, 0, 0},
        {"ten bytes", Filler(10), false, 0, 0},
        {"21 bytes with a signature", EndRecordBytes(3).substr(0, 21), false, 0, 0},
        {"archive data in front", Filler(100000) + EndRecordBytes(4), true, 100022, 4},
        {"signature in the last 21 bytes is no record",
         EndRecordBytes(5, 14) + EndRecordBytes(9).substr(0, 14), true, 22, 5},
        // The last occurrence wins, even inside the comment of the real record.
        {"signature inside the comment", EndRecordBytes(1, 40) + Filler(10) + fake + Filler(8),
         true, 22 + 10 + 22, 7},
        {"longest comment", Filler(500) + EndRecordBytes(2, 0xFFFF) + Filler(0xFFFF), true, 522, 2},
        {"one byte beyond reach", EndRecordBytes(2, 0xFFFF) + Filler(0x10000), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream s;
        Fill(s, c.stream);
        // A start other than 0 reveals a failed read that rewinds the stream instead of restoring
        // its position. The minimum keeps it valid for the empty stream.
        const int64_t start = std::min<int64_t>(7, s.Size());
        s.SetPosition(start);

        TEndCentral ec;
        // Recognisable values, 99 and -5, are planted first, so that an untouched object can be
        // told from one that was reset to its defaults.
        end_of_central before;
        before.num_entries = 99;
        ec.SetFromEndCentral(before);
        ec.SetZipCommentPos(-5);

        ASSERT_EQ(ec.ReadFromStream(s), c.found);
        // An empty stream returns true but has no record to load, so it is checked together with
        // the failures.
        if (c.found && !c.stream.empty()) {
            EXPECT_EQ(ec.ZipCommentPos(), c.commentPos);
            // Success leaves the stream directly behind the record, where the comment starts.
            EXPECT_EQ(s.Position(), c.commentPos);
            EXPECT_EQ(ec.num_entries(), c.entries);
            EXPECT_EQ(ec.ID(), END_OF_CENTRAL_DIR_SIGNATURE);
        } else {
            // Not found, or nothing to find: the object and the stream are as they were.
            EXPECT_EQ(s.Position(), start);
            EXPECT_EQ(ec.EndRecord(), before);
            EXPECT_EQ(ec.ZipCommentPos(), -5);
        }
    }
}

// The locator comes from the file: only a whole Zip64 end record, with its signature, inside
// the stream is believed. Anything else leaves the classic fields (markers and all) alone.
TEST(EndCentralRead, LocatorPointingAtNoZip64RecordIsIgnored) {
    // The count of 70000 does not fit in 16 bits, which makes the writer emit the Zip64 record and
    // locator that the cases below damage.
    TEndCentral writer;
    writer.set_num_entries(70000);
    TMemoryStream good;
    Fill(good, Filler(300));
    good.Seek(0, soEnd);
    writer.SaveToStream(good);
    const std::string base = Contents(good);  // Zip64 record at 300, locator at 356
    const uint64_t size = base.size();

    // The stream has 300 + 98 = 398 bytes. Target 343 leaves 55 bytes, one too few for a record.
    // All ones catches a range check done by addition, since adding 56 wraps round to 55, and the
    // sign bit catches one done on signed values.
    const std::vector<std::pair<const char*, uint64_t>> targets = {
        {"beyond the end", size + 1000},
        {"record cut by the end", size - 55},
        {"not a record", 10},
        {"the locator itself", 356},
        {"sign bit set", 0x8000000000000000ull},
        {"all ones", ~0ull},
    };
    for (const auto& [name, target] : targets) {
        SCOPED_TRACE(name);
        std::string bytes = base;
        // The offset field sits 8 bytes into the locator, behind the signature and a 4-byte disk
        // number. Only this field changes; the real Zip64 record is still at 300.
        le::PutU64(reinterpret_cast<uint8_t*>(&bytes[356 + 8]), target);
        TMemoryStream s;
        Fill(s, bytes);

        TEndCentral ec;
        ec.set_num_entries(123456);  // Zip64 values of an earlier archive must not survive
        ASSERT_TRUE(ec.ReadFromStream(s));
        EXPECT_EQ(ec.Zip64EOC(), nullptr);
        EXPECT_EQ(ec.Zip64EOCL(), nullptr);
        // With no Zip64 record to consult, the marker itself is returned as the count.
        EXPECT_EQ(ec.num_entries(), 0xFFFFu);
        EXPECT_EQ(ec.num_disks(), 0u);
    }

    // The undamaged stream must still be read in full, which shows that the rejections above come
    // from the changed offset alone.
    TMemoryStream s;
    Fill(s, base);
    TEndCentral ec;
    ASSERT_TRUE(ec.ReadFromStream(s));
    ASSERT_NE(ec.Zip64EOC(), nullptr);
    EXPECT_EQ(ec.num_entries(), 70000u);
    EXPECT_EQ(ec.offset_zip64_end_central(), 300u);
}

// ---- Writing

TEST(EndCentralSave, LargeEntryCountWritesZip64RecordsBeforeTheComment) {
    TEndCentral ec;
    ec.set_num_entries(70000);
    // The setter puts the marker 0xFFFF in the classic field as soon as the value is too large; no
    // save is needed for that.
    EXPECT_EQ(ec.EndRecord().num_entries, 0xFFFF);
    ec.SetNewZipComment("hello");

    TMemoryStream s;
    Fill(s, Filler(1000));
    ec.SaveToStream(s);
    // Behind the 1000 filler bytes come 56 + 20 + 22 = 98 bytes of records and then the 5 comment
    // bytes.
    const std::string out = Contents(s).substr(1000);
    ASSERT_EQ(out.size(), 98u + 5u);

    const auto* p = reinterpret_cast<const uint8_t*>(out.data());
    const auto rec = DecodeZip64EndOfCentral(std::span<const uint8_t, 56>(p, 56));
    EXPECT_EQ(rec.ID, ZIP64_END_OF_CENTRAL_DIR_SIGNATURE);
    // The size field leaves out the signature and itself: 56 - 4 - 8 = 44.
    EXPECT_EQ(rec.size, 44u);
    EXPECT_EQ(rec.num_entries, 70000u);
    const auto loc = DecodeZip64EndOfCentralLocator(std::span<const uint8_t, 20>(p + 56, 20));
    EXPECT_EQ(loc.ID, ZIP64_END_OF_CENTRAL_LOCATOR_SIGNATURE);
    // The offset is the stream position at which the save began, not a distance from the locator.
    EXPECT_EQ(loc.offset_zip64_end_central, 1000u);
    EXPECT_EQ(loc.num_disk_start_zip64_end_central, 0u);
    EXPECT_EQ(loc.num_disks, 1u);
    const auto end = DecodeEndOfCentral(std::span<const uint8_t, 22>(p + 76, 22));
    EXPECT_EQ(end.num_entries, 0xFFFF);
    EXPECT_EQ(end.zip_comment_length, 5);
    EXPECT_EQ(out.substr(98), "hello");
}

// Zip64 records left over from a read must not be written once the values fit their classic fields
// again. The save also drops them from the object.
TEST(EndCentralSave, SmallValuesReleaseZip64Records) {
    TEndCentral big;
    big.set_num_entries(70000);
    big.set_offset_central(0x123456789ull);
    TMemoryStream s;
    big.SaveToStream(s);

    TEndCentral ec;
    ASSERT_TRUE(ec.ReadFromStream(s));
    ASSERT_NE(ec.Zip64EOC(), nullptr);
    ec.set_num_entries(10);
    ec.set_offset_central(5000);
    ec.Clear();  // keeps the Zip64 records, which only matter behind a marker
    EXPECT_NE(ec.Zip64EOC(), nullptr);
    // The count is set once more because Clear comes between the first setting and the save.
    ec.set_num_entries(10);

    TMemoryStream out;
    ec.SaveToStream(out);
    EXPECT_EQ(out.Size(), 22);
    EXPECT_EQ(ec.Zip64EOC(), nullptr);
    EXPECT_EQ(ec.Zip64EOCL(), nullptr);
    EXPECT_EQ(ec.num_entries(), 10u);
}

// One set of values for the round trip; zip64 tells whether the save is expected to produce the
// extra records.
struct ThresholdCase {
    const char* name;
    uint32_t thisDisk, startDisk, entriesHere;
    uint64_t entries, size, offset;
    size_t commentLength;
    bool zip64;
};

// Save, read, save again: the same bytes, the same values, and the Zip64 records exactly when
// one value does not fit its classic field.
TEST(EndCentralRoundTrip, SameBytesAcrossTheThresholds) {
    constexpr uint64_t G4 = 0x100000000ull;
    // 0xFFFF and 0xFFFFFFFF are markers, so the largest classic values are one less. A count of
    // 65535 would fit in 16 bits but still needs Zip64, as it could not be told from the marker. A
    // single such field is enough, as "entries on this disk only" shows.
    const std::vector<ThresholdCase> cases = {
        {"all zero", 0, 0, 0, 0, 0, 0, 0, false},
        {"largest classic values", 0xFFFE, 0xFFFE, 0xFFFE, 0xFFFE, G4 - 2, G4 - 2, 0, false},
        {"65535 entries", 0, 0, 0xFFFF, 0xFFFF, 100, 200, 0, true},
        {"65536 entries", 0, 0, 0x10000, 0x10000, 100, 200, 0, true},
        {"entries on this disk only", 0, 0, 0xFFFF, 0xFFFE, 100, 200, 0, true},
        {"directory size 4 GiB - 1", 0, 0, 1, 1, G4 - 1, 0, 0, true},
        {"offset at 4 GiB", 0, 0, 1, 1, 46, G4, 0, true},
        {"offset far beyond", 0, 0, 1, 1, 46, 0x7FFFFFFFFFFFull, 0, true},
        {"this disk 65535", 0xFFFF, 0xFFFF, 1, 1, 46, 0, 0, true},
        {"start disk above 16 bits", 0x10000, 0x10000, 1, 1, 46, 0, 0, true},
        {"disk 3, small values", 3, 2, 5, 9, 500, 70000, 3, false},
        {"everything large", 0xFFFFFFF0, 0xFFFFFFF0, 0xFFFFFFF0, 1ull << 40, 1ull << 36, 1ull << 45,
         12, true},
        {"Zip64 with the longest comment", 0, 0, 70000, 70000, G4, G4, 0xFFFF, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEndCentral a;
        a.set_this_disk(c.thisDisk);
        a.set_start_central_disk(c.startDisk);
        a.set_num_entries_this_disk(c.entriesHere);
        a.set_num_entries(c.entries);
        a.set_size_central(c.size);
        a.set_offset_central(c.offset);
        if (c.commentLength) a.SetNewZipComment(test::RandomBytesString(c.commentLength, 7));

        const std::string prefix = Filler(333);
        TMemoryStream first;
        Fill(first, prefix);
        a.SaveToStream(first);
        EXPECT_EQ(a.Zip64EOC() != nullptr, c.zip64);
        // The 76 bytes are the Zip64 record and locator, 56 + 20. The last case gives 333 + 76 +
        // 22 + 65535 = 65966.
        EXPECT_EQ(first.Size(),
                  static_cast<int64_t>(333 + (c.zip64 ? 76 : 0) + 22 + c.commentLength));

        TEndCentral b;
        first.SetPosition(0);
        ASSERT_TRUE(b.ReadFromStream(first));
        EXPECT_EQ(b.Zip64EOC() != nullptr, c.zip64);
        EXPECT_EQ(b.this_disk(), c.thisDisk);
        EXPECT_EQ(b.start_central_disk(), c.startDisk);
        EXPECT_EQ(b.num_entries_this_disk(), c.entriesHere);
        EXPECT_EQ(b.num_entries(), c.entries);
        EXPECT_EQ(b.size_central(), c.size);
        EXPECT_EQ(b.offset_central(), c.offset);
        EXPECT_EQ(b.zip_comment_length(), c.commentLength);
        EXPECT_EQ(b.ZipCommentPos(), first.Size() - static_cast<int64_t>(c.commentLength));
        if (c.zip64) {
            EXPECT_EQ(b.offset_zip64_end_central(), 333u);
            // The disk count is the last disk number plus one, as numbering starts at 0: disk
            // 0xFFFF gives 0x10000 disks.
            EXPECT_EQ(b.num_disks(), b.this_disk() + 1);
        }
        // The comment is not read with the record; a reader loads it on demand.
        EXPECT_TRUE(b.ZipComment().empty());
        // Without this step the second save would write no comment and set its length to 0.
        b.SetNewZipComment(a.ZipComment());

        TMemoryStream second;
        // The prefix must have the same length as before, because the locator stores an absolute
        // offset and the bytes would otherwise differ.
        Fill(second, prefix);
        b.SaveToStream(second);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both streams, which can
        // exceed 65000 bytes each.
        EXPECT_TRUE(Contents(second) == Contents(first));
    }
}

// ---- Copying and the comment

TEST(EndCentral, AssignGivesAnIndependentCopy) {
    TEndCentral src;
    src.set_num_entries(70000);
    src.set_offset_central(77);
    src.SetNewZipComment("note");
    src.SetZipCommentPos(4321);
    // The modified flag describes the source object and is not copied; the target must report
    // false.
    src.SetModified(true);

    TEndCentral dst;
    dst.Assign(src);
    EXPECT_EQ(dst.EndRecord(), src.EndRecord());
    EXPECT_EQ(dst.num_entries(), 70000u);
    EXPECT_EQ(dst.ZipComment(), "note");
    EXPECT_EQ(dst.ZipCommentPos(), 4321);
    EXPECT_FALSE(dst.Modified());
    ASSERT_NE(dst.Zip64EOC(), nullptr);
    // Different addresses prove a deep copy, and the changed count below confirms that the source
    // does not follow.
    EXPECT_NE(dst.Zip64EOC(), src.Zip64EOC());
    dst.set_num_entries(80000);
    EXPECT_EQ(src.num_entries(), 70000u);

    // A source without Zip64 records or a loaded comment leaves none of the old ones behind.
    TEndCentral plain;
    end_of_central r;
    // A marker with no Zip64 record behind it, and below it a comment length with no comment
    // loaded. Both must be copied as they are.
    r.num_entries = 0xFFFF;
    r.zip_comment_length = 9;
    plain.SetFromEndCentral(r);
    // Gives the target Zip64 records and a comment again, so that the next Assign has something to
    // remove.
    src.AssignTo(dst);
    dst.Assign(plain);
    EXPECT_EQ(dst.Zip64EOC(), nullptr);
    EXPECT_EQ(dst.num_entries(), 0xFFFFu);
    EXPECT_EQ(dst.zip_comment_length(), 9);
    EXPECT_TRUE(dst.ZipComment().empty());
}

// The 16-bit length field limits a comment to 65535 bytes. Both setters throw above that, and the
// comment set before must survive the failed calls.
TEST(EndCentral, CommentSettersAndLimits) {
    TEndCentral ec;
    EXPECT_FALSE(ec.ZipHasComment());
    EXPECT_EQ(ec.EndCentralSize(), 22u);
    ec.SetNewZipComment("abc");
    EXPECT_EQ(ec.zip_comment_length(), 3);
    EXPECT_TRUE(ec.ZipHasComment());
    // The size covers the 22-byte record plus the comment, 22 + 3, without any Zip64 records.
    EXPECT_EQ(ec.EndCentralSize(), 25u);
    EXPECT_FALSE(ec.Modified());
    ec.SetZipComment("longer text");  // the lazy-load setter leaves the length alone
    EXPECT_EQ(ec.zip_comment_length(), 3);

    ec.SetNewZipComment(std::string(0xFFFF, 'c'));
    EXPECT_EQ(ec.zip_comment_length(), 0xFFFF);
    EXPECT_THROW(ec.SetNewZipComment(std::string(0x10000, 'c')), EVexaPackException);
    EXPECT_THROW(ec.SetZipComment(std::string(0x10000, 'c')), EVexaPackException);
    EXPECT_EQ(ec.ZipComment().size(), 0xFFFFu);

    EXPECT_EQ(ec.num_disks(), 0u);
    ec.set_num_disks(4);
    EXPECT_EQ(ec.num_disks(), 4u);
    // Setting the disk count by hand leaves the Zip64 offset at 0.
    EXPECT_EQ(ec.offset_zip64_end_central(), 0u);
}

// What SaveToStream writes is always self-consistent: the length field counts the bytes
// that follow it.
TEST(EndCentralSave, CommentLengthMatchesTheBytesWritten) {
    // The length field and the comment are given separately, so that they can disagree before the
    // save.
    struct Case {
        const char* name;
        uint16_t lengthField;
        std::string comment;
        std::string written;
    };
    // A length of 0 suppresses the comment even if one is set. With any other length the bytes
    // actually held decide: 9 with nothing loaded is written as 0, and 3 with "abcdef" as 6.
    const std::vector<Case> cases = {
        {"no comment", 0, "", ""},
        {"loaded comment", 5, "hello", "hello"},
        {"length 0 means no comment", 0, "abc", ""},
        {"comment never loaded", 9, "", ""},
        {"set without its length", 3, "abcdef", "abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEndCentral ec;
        // SetZipComment leaves the length alone, so the value set here stays in place until the
        // save.
        ec.set_zip_comment_length(c.lengthField);
        ec.SetZipComment(c.comment);
        TMemoryStream s;
        ec.SaveToStream(s);
        const std::string out = Contents(s);
        ASSERT_EQ(out.size(), 22 + c.written.size());
        // The length is the last 2 bytes of the 22-byte record, at offset 20.
        EXPECT_EQ(le::GetU16(reinterpret_cast<const uint8_t*>(&out[20])), c.written.size());
        EXPECT_EQ(out.substr(22), c.written);
        // The save corrects the field in the object too, not just in the stream.
        EXPECT_EQ(ec.zip_comment_length(), c.written.size());
    }
}

// ---- Archives written by other programs

struct PeerArchive {
    std::string name;
    std::string tool;
    std::string command;  // run in the temporary folder
};

// Needs an object just filled from the same stream, since both the position and the length come
// from it. The comment is treated as raw bytes and may contain zeros.
std::string LoadComment(TStream& s, const TEndCentral& ec) {
    std::string comment(ec.zip_comment_length(), '\0');
    s.SetPosition(ec.ZipCommentPos());
    s.ReadBuffer(comment.data(), static_cast<int64_t>(comment.size()));
    return comment;
}

TEST(EndCentralPeers, ReadsWhatOtherProgramsWrite) {
    // Python supplies the expected values for each archive, so nothing can be compared without it.
    if (!HaveTool("python3")) GTEST_SKIP() << "python3 is the oracle";
    TempDir dir;
    test::WriteFile(dir / "src/a.txt", "hello\n");
    test::WriteFile(dir / "src/b.txt", std::string(5000, 'b'));
    test::WriteFile(dir / "src/sub/c.txt", "c");

    const std::string py = "python3 -c ";
    // Commands start in the temporary folder and leave their archive there. Between them they
    // cover plain records, comments with zero and 0xFF bytes, the longest comment, Zip64 forced by
    // zip's -fz option and Zip64 needed for 65536 entries.
    const std::vector<PeerArchive> peers = {
        {"zip.zip", "zip", "cd src && zip -qr ../zip.zip ."},
        {"zip_comment.zip", "zip",
         "cd src && zip -qr ../zip_comment.zip . && printf 'peer note' | zip -qz "
         "../zip_comment.zip"},
        {"zip_fz.zip", "zip", "cd src && zip -qr -fz ../zip_fz.zip ."},
        {"7zz.zip", "7zz", "cd src && 7zz a -tzip ../7zz.zip . >/dev/null"},
        {"bsdtar.zip", "bsdtar", "cd src && bsdtar -a -cf ../bsdtar.zip ."},
        {"py.zip", "python3",
         py + ShellQuote("import zipfile\n"
                         "with zipfile.ZipFile('py.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
                         " z.write('src/a.txt'); z.write('src/b.txt')\n")},
        {"py_comment.zip", "python3",
         py + ShellQuote("import zipfile\n"
                         "with zipfile.ZipFile('py_comment.zip','w') as z:\n"
                         " z.writestr('x', b'data'); z.comment = b'PK comment \\x00\\xff'\n")},
        {"py_longest_comment.zip", "python3",
         py + ShellQuote("import zipfile\n"
                         "with zipfile.ZipFile('py_longest_comment.zip','w') as z:\n"
                         " z.writestr('x', b'data'); z.comment = b'c' * 65535\n")},
        {"py_many.zip", "python3",
         py + ShellQuote("import zipfile\n"
                         "with zipfile.ZipFile('py_many.zip','w') as z:\n"
                         " for i in range(65536): z.writestr('f%d' % i, b'')\n")},
    };

    // Python's own reading of each end record: entries, directory size and offset, comment.
    const std::string oracle = ShellQuote(
        "import sys, zipfile\n"
        "for n in sys.argv[1:]:\n"
        "  with open(n, 'rb') as f: e = zipfile._EndRecData(f)\n"
        "  print(n, e[zipfile._ECD_ENTRIES_TOTAL], e[zipfile._ECD_SIZE],"
        " e[zipfile._ECD_OFFSET], e[zipfile._ECD_COMMENT].hex() or '-')\n");

    int checked = 0;
    for (const auto& p : peers) {
        SCOPED_TRACE(p.name);
        // A missing program only drops its own archives from the run.
        if (!HaveTool(p.tool)) continue;
        ASSERT_EQ(RunCommand("cd " + ShellQuote(dir.path()) + " && " + p.command).exitCode, 0);
        const auto r =
            RunCommand("cd " + ShellQuote(dir.path()) + " && python3 -c " + oracle + " " + p.name);
        ASSERT_EQ(r.exitCode, 0);

        TFileStream s(dir / p.name, fmOpenRead);
        TEndCentral ec;
        ASSERT_TRUE(ec.ReadFromStream(s));
        const std::string comment = LoadComment(s, ec);
        // Built in the format of the oracle's print line: name, count, size, offset and comment,
        // separated by spaces. Hex lets zero bytes pass through as text, and "-" stands for no
        // comment on both sides.
        const std::string ours = p.name + " " + std::to_string(ec.num_entries()) + " " +
                                 std::to_string(ec.size_central()) + " " +
                                 std::to_string(ec.offset_central()) + " " +
                                 (comment.empty() ? "-" : Hex(comment)) + "\n";
        EXPECT_EQ(ours, r.out);
        // Equal numbers alone would not show that the Zip64 path was taken, so it is checked for
        // the two archives that require it.
        if (p.name == "zip_fz.zip" || p.name == "py_many.zip") {
            EXPECT_NE(ec.Zip64EOC(), nullptr);
        }
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no peer available";
}

// ---- Damaged input

// What a successful read must always look like, whatever the bytes were.
void ExpectWellFormed(const std::string& bytes, const TEndCentral& ec, TMemoryStream& s) {
    const auto size = static_cast<int64_t>(bytes.size());
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // A failed ASSERT leaves only this helper, so the caller has to check for failures itself.
    // These bounds also keep the substr below in range.
    ASSERT_GE(ec.ZipCommentPos(), 22);
    ASSERT_LE(ec.ZipCommentPos(), size);
    EXPECT_EQ(s.Position(), ec.ZipCommentPos());
    const size_t at = static_cast<size_t>(ec.ZipCommentPos()) - 22;
    // Encoding the record again must give the very bytes of the stream, so markers stay in the
    // classic record even when Zip64 values are used.
    EXPECT_EQ(Str(EncodeEndOfCentral(ec.EndRecord())), bytes.substr(at, 22));
    // The record and its locator are present together or not at all.
    EXPECT_EQ(ec.Zip64EOC() != nullptr, ec.Zip64EOCL() != nullptr);
    if (ec.Zip64EOC()) {
        const uint64_t off = ec.offset_zip64_end_central();
        // Must come before the subtraction below: a size of 30 would give -26, which the cast
        // turns into a huge limit.
        ASSERT_GE(size, 56);
        ASSERT_LE(off, static_cast<uint64_t>(size - 56));
        EXPECT_EQ(ec.Zip64EOC()->ID, ZIP64_END_OF_CENTRAL_DIR_SIGNATURE);
        EXPECT_EQ(*ec.Zip64EOC(),
                  DecodeZip64EndOfCentral(std::span<const uint8_t, 56>(data + off, 56)));
    }
}

// Applies one random change in place, aimed at the end of the string. The string may shrink, even
// to nothing, so each branch has to cope with short input.
void Mutate(std::string& b, std::mt19937& rng) {
    // Draws from 0 to n - 1. For n = 0 it returns 0, as n - 1 would wrap round to the largest
    // value.
    auto pick = [&rng](uint64_t n) {
        return n ? std::uniform_int_distribution<uint64_t>(0, n - 1)(rng) : 0;
    };
    // 120 bytes cover all three records, 98 bytes together, with room for a short comment.
    const size_t tail = std::min<size_t>(b.size(), 120);
    const size_t from = b.size() - tail;
    // The place of a record or field near the end, where mutations hurt most.
    auto near = [&](size_t width) -> size_t {  // needs b.size() >= width
        // The last place where width bytes still fit. With 200 bytes and width 8, the draw runs
        // from 80 to 192, both included.
        const size_t hi = b.size() - width;
        return from > hi ? hi : from + static_cast<size_t>(pick(hi - from + 1));
    };
    // Limits and record sizes that range checks tend to get wrong. For a short string the unsigned
    // subtractions wrap to huge values, which serve just as well as extremes.
    const uint64_t extremes[] = {0,
                                 1,
                                 20,
                                 22,
                                 55,
                                 56,
                                 b.size() - 56,
                                 b.size() - 22,
                                 b.size(),
                                 0xFFFF,
                                 0xFFFFFFFF,
                                 0x7FFFFFFFFFFFFFFFull,
                                 ~0ull};
    auto value = [&]() -> uint64_t {
        // Half the draws take an extreme; the others combine two 32-bit draws into any 64-bit
        // value.
        return pick(2) ? extremes[pick(std::size(extremes))]
                       : (static_cast<uint64_t>(rng()) << 32 | rng());
    };
    switch (pick(6)) {
        case 0:  // flip bytes
            for (int i = 0, n = 1 + static_cast<int>(pick(4)); i < n && !b.empty(); ++i)
                b[from + pick(tail)] ^= static_cast<char>(1 + pick(255));
            break;
        case 1:  // truncate
            // Removes 0 to 100 bytes, or at most the whole string if it is shorter.
            b.resize(b.size() - pick(std::min<size_t>(b.size(), 100) + 1));
            break;
        case 2: {  // overwrite a 16-bit, 32-bit or 64-bit field somewhere near the end
            // Gives 2, 4 or 8.
            const size_t width = size_t{2} << pick(3);
            if (b.size() < width) break;
            const size_t at = near(width);
            const uint64_t v = value();
            // Written low byte first, as the records store their fields. Only the low bytes of the
            // value are used: 0xFFFFFFFF in a 2-byte field becomes 0xFFFF.
            for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
            break;
        }
        case 3: {  // point the locator anywhere
            const size_t loc = b.rfind("PK\x06\x07");
            // The offset takes bytes 8 to 15 of the locator, so 16 bytes must be there, though not
            // the whole record.
            if (loc == std::string::npos || loc + 16 > b.size()) break;
            // Half the targets lie between 0 and 99 bytes past the end, which hits valid positions
            // and near misses more often than wholly random values would.
            le::PutU64(reinterpret_cast<uint8_t*>(&b[loc + 8]),
                       pick(2) ? value() : pick(b.size() + 100));
            break;
        }
        case 4: {  // plant a signature
            static const char* sigs[] = {"PK\x05\x06", "PK\x06\x07", "PK\x06\x06"};
            if (b.size() < 4) break;
            // Overwrites 4 bytes and keeps the length, so the records behind it do not move.
            b.replace(near(4), 4, sigs[pick(3)], 4);
            break;
        }
        default:  // cut a piece out of the middle of the tail
            // Erasing shifts the records, so stored offsets no longer match. erase stops at the
            // end of the string if fewer bytes are left than were asked for.
            if (tail > 1) b.erase(from + pick(tail - 1), 1 + pick(20));
            break;
    }
}

// Each base is damaged 3000 times. A read must either fail and change nothing, or give an object
// that agrees with the bytes and survives another save and read.
TEST(EndCentralRead, MutatedArchiveTailsGiveFalseOrAWellFormedObject) {
    std::vector<std::string> bases;
    {
        // Our own tails: classic with a comment, and Zip64 behind a stand-in directory.
        TMemoryStream s;
        Fill(s, std::string(200, 'd'));
        TEndCentral ec;
        ec.set_num_entries(3);
        ec.set_offset_central(150);
        ec.SetNewZipComment("a comment");
        ec.SaveToStream(s);
        bases.push_back(Contents(s));
        Fill(s, std::string(200, 'd'));
        // The same object is used again, so this tail also carries the comment: 200 + 98 + 9 = 307
        // bytes.
        ec.set_num_entries(70000);
        ec.set_offset_central(1ull << 33);
        ec.SaveToStream(s);
        bases.push_back(Contents(s));
    }
    TempDir dir;
    test::WriteFile(dir / "a.txt", "hello\n");
    // Archives from other programs are added when available; the two tails above are enough to run
    // the test.
    if (HaveTool("zip") &&
        RunCommand("cd " + ShellQuote(dir.path()) + " && zip -q -fz fz.zip a.txt").exitCode == 0)
        bases.push_back(test::ReadFile(dir / "fz.zip"));
    if (HaveTool("python3") && RunCommand("cd " + ShellQuote(dir.path()) + " && python3 -c " +
                                          ShellQuote("import zipfile\n"
                                                     "with zipfile.ZipFile('c.zip','w') as z:\n"
                                                     " z.write('a.txt'); z.comment = b'note'\n"))
                                       .exitCode == 0)
        bases.push_back(test::ReadFile(dir / "c.zip"));

    // The fixed seed repeats the same generator sequence, so a failing mutation can be reproduced.
    std::mt19937 rng(20240611);
    int found = 0, notFound = 0;
    for (const auto& base : bases) {
        for (int i = 0; i < 3000; ++i) {
            std::string bytes = base;
            for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) Mutate(bytes, rng);
            TMemoryStream s;
            Fill(s, bytes);
            // The start position varies to check that a failed read restores it. An empty string
            // is handled apart, as a remainder by 0 is undefined.
            const int64_t start = bytes.empty() ? 0 : static_cast<int64_t>(rng() % bytes.size());
            s.SetPosition(start);

            TEndCentral ec;
            ec.set_num_entries(5);
            const end_of_central before = ec.EndRecord();
            if (!ec.ReadFromStream(s)) {
                ++notFound;
                ASSERT_EQ(s.Position(), start);
                ASSERT_EQ(ec.EndRecord(), before);
                continue;
            }
            // The read succeeded as an empty archive and loaded no record, so the checks below
            // would not hold.
            if (bytes.empty()) continue;
            ++found;
            ExpectWellFormed(bytes, ec, s);
            // Stops at the first bad input and prints its bytes in hex, ready to be turned into a
            // case of its own.
            if (testing::Test::HasFailure()) FAIL() << "mutation " << i << ": " << Hex(bytes);

            // Whatever was read can be written and read back to the same values.
            TMemoryStream again;
            // The comment was not loaded, so the save writes none, and the new stream starts with
            // the records. Positions and comment length may therefore differ, and only the values
            // are compared.
            ec.SaveToStream(again);
            TEndCentral back;
            ASSERT_TRUE(back.ReadFromStream(again));
            ASSERT_EQ(back.num_entries(), ec.num_entries());
            ASSERT_EQ(back.num_entries_this_disk(), ec.num_entries_this_disk());
            ASSERT_EQ(back.size_central(), ec.size_central());
            ASSERT_EQ(back.offset_central(), ec.offset_central());
            ASSERT_EQ(back.this_disk(), ec.this_disk());
            ASSERT_EQ(back.start_central_disk(), ec.start_central_disk());
        }
    }
    // Both outcomes must really have been exercised.
    EXPECT_GT(found, 1000);
    EXPECT_GT(notFound, 100);
}

}  // namespace
}  // namespace vexa
