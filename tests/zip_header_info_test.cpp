/*
 * Checks TZipHeaderInfo against ZIP header bytes held in memory. Most tests build a central header
 * from a fixed record, a name and extra blocks, wrap it in a stream, let the object read it, and
 * compare the getters or the bytes it saves again with known values. The round trip goes the other
 * way first: it fills an object with setters, saves the local header and then the central one, and
 * reads both back. That order matters because saving the local header is what gives the object its
 * relative offset. The remaining tests cover name encoding and decoding, reuse of one object for
 * several entries, failed reads, copying, and DOS dates.
 */
#include "engine/format/zip_header_info.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/format/le_bytes.h"
#include "support/crc32.h"
#include "support/utils.h"

namespace vexa {
namespace {

// A memory stream that reports positions shifted by a base, so that headers can be written
// "at" offsets beyond 4 GiB without the gigabytes.
class ShiftedStream : public TStream {
  public:
    // The base is the outside position of the first stored byte. The inner stream still starts at
    // 0, so a fresh stream behaves like an archive whose first bytes up to the base are simply not
    // there.
    explicit ShiftedStream(int64_t base) : FBase(base) {}
    int64_t Read(void* b, int64_t n) override { return FInner.Read(b, n); }
    int64_t Write(const void* b, int64_t n) override { return FInner.Write(b, n); }
    // An offset from the beginning is absolute, so the base comes off before the inner seek;
    // offsets from other origins are relative and pass unchanged. The result always gets the base
    // back. With a base of 1 << 32, seeking to 1 << 32 from the beginning lands on inner position
    // 0 and returns 1 << 32.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        return FInner.Seek(origin == soBeginning ? offset - FBase : offset, origin) + FBase;
    }
    // The size includes the base too, so it agrees with the position Seek reports at the end of
    // the data.
    int64_t GetSize() override { return FInner.GetSize() + FBase; }
    void SetSize(int64_t n) override { FInner.SetSize(n - FBase); }
    // The stored bytes without the shift: index 0 is the first byte written, whatever the base, so
    // header offsets can be used on it directly.
    const std::vector<uint8_t>& Data() const { return FInner.Data(); }

  private:
    TMemoryStream FInner;
    int64_t FBase;
};

// Writing leaves the position at the end, so the stream is rewound before it is handed over; a
// reader would otherwise find nothing. The caller owns the stream.
std::unique_ptr<TMemoryStream> StreamOf(std::span<const uint8_t> bytes) {
    auto s = std::make_unique<TMemoryStream>();
    s->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    s->SetPosition(0);
    return s;
}

std::vector<uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// The extra field of a saved central header.
std::vector<uint8_t> CentralExtra(const std::vector<uint8_t>& header) {
    // The fixed part of a central header is 46 bytes, with the name length at offset 28 and the
    // extra length at 30. Cutting by both lengths leaves out a file comment that follows. For
    // "docs/report.txt" the extra field starts at 46 + 15 = 61.
    const uint16_t nameLength = le::GetU16(&header[28]);
    const uint16_t extraLength = le::GetU16(&header[30]);
    return {header.begin() + 46 + nameLength, header.begin() + 46 + nameLength + extraLength};
}
// Same cut for a local header, whose fixed part is 30 bytes with the two lengths at offsets 26 and
// 28.
std::vector<uint8_t> LocalExtra(const std::vector<uint8_t>& header) {
    const uint16_t nameLength = le::GetU16(&header[26]);
    const uint16_t extraLength = le::GetU16(&header[28]);
    return {header.begin() + 30 + nameLength, header.begin() + 30 + nameLength + extraLength};
}

// Reduces an extra field to its tags in stored order, so that one comparison checks which blocks
// exist, how often, and in what sequence.
std::vector<uint16_t> Tags(const std::vector<uint8_t>& extra) {
    std::vector<uint16_t> tags;
    for (const ExtraBlock& b : SplitExtraField(extra)) tags.push_back(b.Tag);
    return tags;
}

// Writes a raw central header with the given name and extra field.
std::vector<uint8_t> RawCentral(central_file_header rec, std::string_view name,
                                std::span<const uint8_t> extra, std::string_view comment = "") {
    // The three lengths are taken from the actual arguments, so callers never fill them in. The
    // record is passed by value, which lets a test use the same record for several headers.
    rec.filename_length = static_cast<uint16_t>(name.size());
    rec.extra_field_length = static_cast<uint16_t>(extra.size());
    rec.file_comment_length = static_cast<uint16_t>(comment.size());
    le::Writer w;
    rec.Encode(w);
    w.Bytes(name);
    w.Bytes(extra);
    w.Bytes(comment);
    return w.data();
}

// The size field counts the data without the four bytes of tag and size: 8 bytes of data make a
// 12-byte block, and empty data still makes one of 4 bytes.
std::vector<uint8_t> Block(uint16_t tag, std::span<const uint8_t> data) {
    le::Writer w;
    w.U16(tag);
    w.U16(static_cast<uint16_t>(data.size()));
    w.Bytes(data);
    return w.data();
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// ---- Zip64 properties

TEST(ZipHeaderInfo, Zip64PropertiesHideTheMarkers) {
    TZipHeaderInfo h;
    // 0xFFFFFFFE is the largest size the 32-bit field can hold itself, because 0xFFFFFFFF is the
    // marker. No Zip64 record may appear yet.
    h.set_compressed_size(0xFFFFFFFEull);
    EXPECT_EQ(h.Zip64_Extended(), nullptr);
    EXPECT_EQ(h.compressed_size(), 0xFFFFFFFEull);

    h.set_uncompressed_size(0xFFFFFFFFull);  // the marker value itself goes to Zip64
    ASSERT_NE(h.Zip64_Extended(), nullptr);
    EXPECT_EQ(h.uncompressed_size(), 0xFFFFFFFFull);
    EXPECT_EQ(h.Zip64_Extended()->Uncompressed_Size, 0xFFFFFFFFull);

    // The getter has to return the full value although the 32-bit field can hold no more than the
    // marker. A caller never sees whether a value lives in the field or in the record.
    h.set_relative_offset(1ull << 32);
    EXPECT_EQ(h.relative_offset(), 1ull << 32);
    h.set_relative_offset(12);  // back in the field; the record keeps its value
    EXPECT_EQ(h.relative_offset(), 12u);
    EXPECT_EQ(h.Zip64_Extended()->Relative_Offset, 1ull << 32);

    // The disk number follows the same scheme with 16 bits: 0xFFFE still fits the field, while
    // 70000 does not and has to go to the record.
    h.set_disk_number_start(0xFFFE);
    EXPECT_EQ(h.disk_number_start(), 0xFFFEu);
    h.set_disk_number_start(70000);
    EXPECT_EQ(h.disk_number_start(), 70000u);
    EXPECT_EQ(h.Zip64_Extended()->DiskStart, 70000u);
}

// ---- save then read

struct RoundTripCase {
    const char* label;
    // The position is the stream offset at which the local header is written, and therefore the
    // relative offset expected afterwards. The test never sets that offset itself.
    uint64_t compressed, uncompressed, position;
    uint32_t disk;
    TEncryptStrength strength;                  // esPKStandard: not encrypted
    uint16_t localZip64Data, centralZip64Data;  // expected Zip64 data sizes, 0 = no block
};

// A size or offset in the Zip64 block takes 8 bytes and a disk number 4, so "everything" needs 8 +
// 8 + 8 + 4 = 28. The two headers can differ: with just the uncompressed size at its marker, the
// local block is expected to hold both sizes (16) and the central block one (8). "just below the
// markers" uses the largest values that need no block.
const RoundTripCase kRoundTrips[] = {
    {"small", 100, 200, 0, 0, esPKStandard, 0, 0},
    {"just below the markers", 0xFFFFFFFEull, 0xFFFFFFFEull, 0xFFFFFFFEull, 0xFFFE, esPKStandard, 0,
     0},
    {"uncompressed at the marker", 100, 0xFFFFFFFFull, 0, 0, esPKStandard, 16, 8},
    {"compressed at the marker", 0xFFFFFFFFull, 5, 0, 0, esPKStandard, 8, 8},
    {"both big, offset at 4 GiB", 5ull << 30, 6ull << 30, 1ull << 32, 0, esPKStandard, 24, 24},
    {"disk 70000", 10, 10, 0, 70000, esPKStandard, 4, 4},
    {"everything", 5ull << 30, 6ull << 30, 9ull << 32, 70000, esPKStandard, 28, 28},
    {"AES after Zip64", 100, 0xFFFFFFFFull, 0, 0, esAES256, 16, 8},
    {"AES alone", 100, 90, 0, 0, esAES128, 0, 0},
};

TEST(ZipHeaderInfo, SaveThenReadGivesTheSameBytes) {
    for (const RoundTripCase& c : kRoundTrips) {
        SCOPED_TRACE(c.label);
        // No relative offset is set here, so the value checked after saving can come from nowhere
        // but the stream position.
        TZipHeaderInfo h;
        h.SetOEMConvert(oemFlexible);
        h.set_directory("docs");
        h.set_filename("report.txt");
        h.set_crc32(0x12345678);
        h.set_last_mod_file_date_time(0x5A2B6C3D);
        h.set_compressed_size(c.compressed);
        h.set_uncompressed_size(c.uncompressed);
        h.set_disk_number_start(c.disk);
        h.set_filecomment("a comment");
        if (c.strength != esPKStandard) {
            h.set_general_purpose_bit_flag(FLAG_ENCRYPTED);
            h.SetEncryptionStrength(c.strength);
        }
        // The writer's order: local header first, then the central one.
        ShiftedStream local1(static_cast<int64_t>(c.position)), central1(0);
        // The local stream starts at the position under test, and saving there records it as the
        // relative offset. The central header repeats that offset, so saving it first would store
        // an outdated one.
        h.SaveLocalToStream(local1);
        h.SaveCentralToStream(central1, nullptr, false);
        EXPECT_EQ(h.relative_offset(), c.position);

        const auto& L = local1.Data();
        const auto& C = central1.Data();
        // The version needed to extract sits at offset 4 in the local header and 6 in the central
        // one. The two differ for AES: "AES alone" expects 20 in the local header but 51 in the
        // central one. Zip64 without AES gives 45 in both.
        EXPECT_EQ(le::GetU16(&L[4]), c.localZip64Data ? 45 : 20);
        const uint16_t centralNeeded =
            c.strength != esPKStandard ? 51 : (c.centralZip64Data ? 45 : 20);
        EXPECT_EQ(le::GetU16(&C[6]), centralNeeded);
        const auto localExtra = LocalExtra(L);
        const auto centralExtra = CentralExtra(C);
        std::vector<uint16_t> localTags, centralTags;
        // The order of these pushes is part of the check: the Zip64 block has to come before the
        // AES block in both headers.
        if (c.localZip64Data) localTags.push_back(ZIP64_EXTRA_TAG);
        if (c.centralZip64Data) centralTags.push_back(ZIP64_EXTRA_TAG);
        if (c.strength != esPKStandard) {
            localTags.push_back(AES_EXTRA_TAG);
            centralTags.push_back(AES_EXTRA_TAG);
            // An encrypted entry stores METHOD_AES in the method field, while its real method
            // travels in the AES block. That is why the getter is expected to say METHOD_DEFLATED
            // once the header is read back.
            EXPECT_EQ(le::GetU16(&L[8]), METHOD_AES);
            EXPECT_EQ(le::GetU16(&C[10]), METHOD_AES);
        }
        EXPECT_EQ(Tags(localExtra), localTags);
        EXPECT_EQ(Tags(centralExtra), centralTags);
        if (c.localZip64Data) {
            // Bytes 2 and 3 of the extra field are the data size of its first block, which is the
            // Zip64 block whenever one is expected.
            EXPECT_EQ(le::GetU16(&localExtra[2]), c.localZip64Data);
        }
        if (c.centralZip64Data) {
            EXPECT_EQ(le::GetU16(&centralExtra[2]), c.centralZip64Data);
        }

        // Central: read, then save as the writer would (local first) -> same bytes.
        auto centralIn = StreamOf(C);
        TZipHeaderInfo r;
        r.SetOEMConvert(oemFlexible);
        ASSERT_TRUE(r.ReadCentralFromStream(*centralIn));
        // "docs/report.txt" has 15 bytes, so the reader has consumed the fixed part and the name
        // and has not moved past the extra field.
        EXPECT_EQ(centralIn->Position(), 46 + 15);  // at the extra field
        EXPECT_EQ(r.directory(), "docs/");
        EXPECT_EQ(r.filename(), "report.txt");
        EXPECT_EQ(r.compressed_size(), c.compressed);
        EXPECT_EQ(r.uncompressed_size(), c.uncompressed);
        EXPECT_EQ(r.relative_offset(), c.position);
        EXPECT_EQ(r.disk_number_start(), c.disk);
        EXPECT_EQ(r.compression_method(), METHOD_DEFLATED);
        EXPECT_EQ(r.EncryptionStrength(), c.strength);
        EXPECT_EQ(r.Encrypted(), c.strength != esPKStandard);
        r.set_filecomment("a comment");  // the reader loads comments lazily
        ShiftedStream local2(static_cast<int64_t>(c.position)), central2(0);
        r.SaveLocalToStream(local2);
        // The old header serves as the source of blocks to carry over. Its Zip64 and AES blocks
        // must be replaced and not added a second time, or the bytes would differ from the first
        // save.
        r.SaveCentralToStream(central2, centralIn.get(), true);
        EXPECT_EQ(local2.Data(), L);
        EXPECT_EQ(central2.Data(), C);

        // Local: read at its offset -> same values and same bytes again.
        ShiftedStream localIn(static_cast<int64_t>(c.position));
        // The seek after the write is absolute, so it takes the shifted position to get back to
        // the first byte. The reader then has to find the relative offset from the stream
        // position.
        localIn.Write(L.data(), static_cast<int64_t>(L.size()));
        localIn.SetPosition(static_cast<int64_t>(c.position));
        TZipHeaderInfo l;
        l.SetOEMConvert(oemFlexible);
        ASSERT_TRUE(l.ReadLocalFromStream(localIn));
        EXPECT_EQ(l.relative_offset(), c.position);
        EXPECT_EQ(l.compressed_size(), c.compressed);
        EXPECT_EQ(l.uncompressed_size(), c.uncompressed);
        EXPECT_EQ(l.compression_method(), METHOD_DEFLATED);
        l.set_disk_number_start(c.disk);  // a local header has no disk field of its own
        l.set_Lextra_field_length(0);     // the writer appends nothing here
        ShiftedStream local3(static_cast<int64_t>(c.position));
        l.SaveLocalToStream(local3);
        EXPECT_EQ(local3.Data(), L);
    }
}

TEST(ZipHeaderInfo, LocalHeaderAtFourGiBReportsItsOffset) {
    TZipHeaderInfo h;
    h.set_filename("x");
    ShiftedStream s(1ll << 32);
    // The position equals the base, so this is the start of the inner stream. The header is
    // written there and has to report an offset that no longer fits 32 bits.
    s.SetPosition(1ll << 32);
    h.SaveLocalToStream(s);
    s.SetPosition(1ll << 32);
    TZipHeaderInfo r;
    ASSERT_TRUE(r.ReadLocalFromStream(s));
    EXPECT_EQ(r.relative_offset(), 1ull << 32);
    // 30 fixed bytes and the one byte of the name "x"; an extra field behind them is not counted.
    EXPECT_EQ(s.Position(), (1ll << 32) + 30 + 1);
}

// Blocks of an old central extra field come back in their stored order, the old Zip64 and
// AES blocks are replaced by fresh ones after them.
TEST(ZipHeaderInfo, CarriesOverUnknownCentralBlocksInStoredOrder) {
    central_file_header rec;
    rec.version_made_by = 0x0314;
    rec.compression_method = METHOD_AES;
    rec.general_purpose_bit_flag = FLAG_ENCRYPTED;
    // The compressed size is the one marked field, so the Zip64 block below holds a single 8-byte
    // value. The uncompressed size of 77 stays in the record and must not be looked for in the
    // block.
    rec.compressed_size = ZIP64_MARKER32;
    rec.uncompressed_size = 77;
    le::Writer zip64;
    zip64.U64(0x1'0000'0010ull);
    le::Writer aes;
    AES_Extra_Field{.Strength = 2, .compression_method = 8}.Encode(aes);
    // The blocks to be carried over are placed around the Zip64 and AES blocks, with an empty one
    // last. Kept order then means ut, ux, odd, although the blocks between ut and ux are dropped.
    const auto ut = Block(0x5455, Bytes("\x01\x02\x03\x04\x05"));
    const auto ux = Block(0x7875, Bytes("\x01\x04\xe8\x03\x00\x00\x04\xe8\x03\x00\x00"));
    const auto odd = Block(0xCAFE, {});
    const auto extra = Concat({ut, Block(ZIP64_EXTRA_TAG, zip64.data()), aes.data(), ux, odd});
    // Some bytes in front, so that the extra field is not at offset 0 of the old archive.
    const auto old = Concat({Bytes("junk"), RawCentral(rec, "a/b.bin", extra)});
    auto oldArchive = StreamOf(old);
    // Skips the four bytes of "junk". The header, and with it the extra field, now lies at an
    // offset that cannot be mistaken for 0.
    oldArchive->SetPosition(4);

    TZipHeaderInfo h;
    h.SetOEMConvert(oemFlexible);
    ASSERT_TRUE(h.ReadCentralFromStream(*oldArchive));
    EXPECT_EQ(h.compressed_size(), 0x1'0000'0010ull);
    EXPECT_EQ(h.EncryptionStrength(), esAES192);
    EXPECT_EQ(h.compression_method(), 8);
    // 4 bytes of tag and size plus the 8 bytes of the one stored value.
    EXPECT_EQ(h.OriginalZip64_Extra_length(), 12);

    // The stream is moved away from the header on purpose: saving has to find the old extra field
    // by what the read remembered, not by where the stream happens to stand.
    oldArchive->SetPosition(0);
    TMemoryStream out;
    h.SaveCentralToStream(out, oldArchive.get(), true);
    EXPECT_EQ(oldArchive->Position(), 0);  // left where it was
    const auto saved = CentralExtra(out.Data());
    le::Writer expectedZip64;
    expectedZip64.U64(0x1'0000'0010ull);
    le::Writer expectedAes;
    AES_Extra_Field{.Strength = 2, .compression_method = 8}.Encode(expectedAes);
    EXPECT_EQ(saved, Concat({ut, ux, odd, Block(ZIP64_EXTRA_TAG, expectedZip64.data()),
                             expectedAes.data()}));
    EXPECT_EQ(le::GetU16(&out.Data()[10]), METHOD_AES);
    EXPECT_EQ(le::GetU16(&out.Data()[4]), 0x0314);  // host byte kept (the name is ASCII)
}

// ---- names

TEST(ZipHeaderInfo, NameEncodingFollowsThePolicy) {
    struct Case {
        const char* label;
        TOEMConvert policy;
        std::string name;
        std::string stored;
        bool utf8;
    };
    // The accented e is C3 A9 in UTF-8 and the single byte 82 in CP437. Under oemFlexible a name
    // that exists in both code pages is stored in CP437, and one that does not is stored as UTF-8
    // with the flag. The flag is not just a sign of non-ASCII text: oemNever sets it for a plain
    // ASCII name as well.
    const Case cases[] = {
        {"oemNever, ASCII", oemNever, "dir/a.txt", "dir/a.txt", true},
        {"oemFlexible, ASCII", oemFlexible, "dir/a.txt", "dir/a.txt", false},
        {"oemFlexible, in both code pages", oemFlexible, "caf\xC3\xA9.txt", "caf\x82.txt", false},
        {"oemFlexible, CJK", oemFlexible, "\xE6\x97\xA5.txt", "\xE6\x97\xA5.txt", true},
        {"oemFlexible, euro only in ANSI", oemFlexible, "\xE2\x82\xAC.txt", "\xE2\x82\xAC.txt",
         true},
        {"oemFlexible, backslash is a character", oemFlexible, "a\\b.txt", "a\\b.txt", false},
        // What current tools write: ASCII unmarked, everything else UTF-8 under bit 11.
        {"oemUtf8Names, ASCII", oemUtf8Names, "dir/a.txt", "dir/a.txt", false},
        {"oemUtf8Names, in both code pages", oemUtf8Names, "caf\xC3\xA9.txt", "caf\xC3\xA9.txt",
         true},
        {"oemUtf8Names, CJK", oemUtf8Names, "\xE6\x97\xA5.txt", "\xE6\x97\xA5.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TZipHeaderInfo h;
        h.SetOEMConvert(c.policy);
        // Splits at the last slash and leaves the slash with the folder: "dir/a.txt" becomes
        // "dir/" and "a.txt". A name without a slash gets an empty folder.
        const size_t slash = c.name.rfind('/');
        h.set_filename(slash == std::string::npos ? c.name : c.name.substr(slash + 1));
        h.set_directory(slash == std::string::npos ? "" : c.name.substr(0, slash + 1));
        TMemoryStream s;
        h.SaveCentralToStream(s, nullptr, false);
        const auto& bytes = s.Data();
        EXPECT_EQ(std::string(bytes.begin() + 46, bytes.begin() + 46 + le::GetU16(&bytes[28])),
                  c.stored);
        // After a save the length counts stored bytes, not those of the UTF-8 name: the CP437 form
        // of the accented name has 8 bytes, its UTF-8 form 9.
        EXPECT_EQ(h.filename_length(), c.stored.size());
        EXPECT_EQ((le::GetU16(&bytes[8]) & FLAG_UTF8) != 0, c.utf8);
        // A Unix host, unless the name is CP437 bytes, which peers read only under DOS.
        const bool cp437 = !c.utf8 && c.stored != c.name;
        // The low byte 0x2D is 45, version 4.5, and the high byte is the host: 3 for Unix, 0 for
        // DOS. Just the row stored with byte 82 expects 0x002D; an ASCII name is equal in both
        // encodings and keeps the Unix host.
        EXPECT_EQ(le::GetU16(&bytes[4]), cp437 ? 0x002D : 0x032D);

        // Read back under oemFlexible: the same name, whichever way it was stored.
        s.SetPosition(0);
        TZipHeaderInfo r;
        r.SetOEMConvert(oemFlexible);
        ASSERT_TRUE(r.ReadCentralFromStream(s));
        EXPECT_EQ(r.directory() + r.filename(), c.name);
    }
}

TEST(ZipHeaderInfo, NameDecodingFollowsFlagsHostAndPolicy) {
    struct Case {
        const char* label;
        TOEMConvert policy;
        uint16_t flags, madeBy;
        std::string stored, expected;
    };
    // Either bit 11 or host byte 11 announces UTF-8, and valid UTF-8 is recognised without them.
    // Bytes that are not valid UTF-8 are read as CP437 even under bit 11: FF becomes a no-break
    // space and C3 a line-drawing character, so "a", FF, C3 gives three characters. The six CP866
    // bytes likewise give six characters.
    const Case cases[] = {
        {"CP437 bytes", oemFlexible, 0, 0x0014, "caf\x82/x", "caf\xC3\xA9/x"},
        {"CP437 bytes, oemNever: not UTF-8, so CP437", oemNever, 0, 0x0014, "caf\x82",
         "caf\xC3\xA9"},
        {"UTF-8 without the flag", oemFlexible, 0, 0x0314, "\xC3\xBC.txt", "\xC3\xBC.txt"},
        {"bit 11", oemFlexible, FLAG_UTF8, 0x0014, "caf\xC3\xA9", "caf\xC3\xA9"},
        {"host byte 11", oemFlexible, 0, 0x0B14, "caf\xC3\xA9", "caf\xC3\xA9"},
        {"bit 11, invalid UTF-8: CP437", oemFlexible, FLAG_UTF8, 0x0014, "a\xFF\xC3",
         "a\xC2\xA0\xE2\x94\x9C"},
        // CP866 "Привет": neither a CP437 name that survives Windows-1252 nor UTF-8.
        {"CP866 bytes", oemFlexible, 0, 0x0014, "\x8F\xE0\xA8\xA2\xA5\xE2",
         "\xC3\x85\xCE\xB1\xC2\xBF\xC3\xB3\xC3\x91\xCE\x93"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        central_file_header rec;
        rec.general_purpose_bit_flag = c.flags;
        rec.version_made_by = c.madeBy;
        auto s = StreamOf(RawCentral(rec, c.stored, {}));
        TZipHeaderInfo h;
        h.SetOEMConvert(c.policy);
        ASSERT_TRUE(h.ReadCentralFromStream(*s));
        EXPECT_EQ(h.directory() + h.filename(), c.expected);
    }
}

// Names must never collide through decoding: whatever the flags and policy, bytes that are not
// UTF-8 keep one character per byte, so distinct byte strings give distinct names and no
// replacement character appears.
TEST(ZipHeaderInfo, StoredBytesDecodeWithoutLossWhateverTheFlags) {
    // None of these strings is valid UTF-8 as a whole. Some come in pairs that differ in one byte,
    // so a decoder that maps every bad byte to the same character would make them equal. One
    // contains a slash and so also passes through the split into folder and file.
    const std::string stored[] = {
        "\x8F\xE0\xA8\xA2\xA5\xE2.txt",  // CP866, differing only in the last letter
        "\x8F\xE0\xA8\xA2\xA5\xE3.txt",
        "a\xFF\xC3",
        "a\xFF\xC4",
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xE2\x82",
        "x\xC3(",
        "\x80",
        "\xFF\xFE",
        "d\x81r/f\x82le",
        "\xC3\xA9t\xE9",  // one valid sequence, then Latin-1
    };
    struct Reading {
        TOEMConvert policy;
        uint16_t flags, madeBy;
    };
    // The readings combine both policies with bit 11, the UTF-8 host byte and neither of them, so
    // that no announcement of UTF-8 can make the decoder lose bytes.
    for (const Reading r :
         {Reading{oemFlexible, 0, 0x0014}, Reading{oemFlexible, FLAG_UTF8, 0x0014},
          Reading{oemFlexible, 0, 0x0B14}, Reading{oemNever, 0, 0x0014},
          Reading{oemNever, FLAG_UTF8, 0x0314}}) {
        SCOPED_TRACE(testing::Message() << "policy " << int(r.policy) << " flags " << r.flags
                                        << " made by " << std::hex << r.madeBy);
        // A set drops duplicates, so two strings that decode to the same name leave it smaller
        // than the input list, and the size check after the loop fails.
        std::set<std::string> names;
        for (const std::string& raw : stored) {
            central_file_header rec;
            rec.general_purpose_bit_flag = r.flags;
            rec.version_made_by = r.madeBy;
            auto s = StreamOf(RawCentral(rec, raw, {}));
            TZipHeaderInfo h;
            h.SetOEMConvert(r.policy);
            ASSERT_TRUE(h.ReadCentralFromStream(*s));
            const std::string name = h.directory() + h.filename();
            EXPECT_TRUE(IsValidUtf8(name)) << name;
            // EF BF BD is the replacement character U+FFFD in UTF-8. A name could be valid UTF-8
            // and still contain it, so the validity check alone would not show the loss.
            EXPECT_EQ(name.find("\xEF\xBF\xBD"), std::string::npos) << name;
            names.insert(name);
        }
        EXPECT_EQ(names.size(), std::size(stored));
    }
}

// A Unicode path block whose text is not UTF-8 is broken: the stored name stands.
TEST(ZipHeaderInfo, UnicodePathBlockThatIsNotUtf8IsIgnored) {
    const std::string raw = "stored.txt";
    // The block data is a version byte of 1, four bytes for the CRC-32 of the stored name, and
    // then the Unicode name.
    std::vector<uint8_t> upath = {1, 0, 0, 0, 0};
    // The checksum matches the stored name, so a mismatch cannot be the reason for ignoring the
    // block. What remains is the text that is not UTF-8.
    le::PutU32(&upath[1], Crc32Of(Bytes(raw)));
    for (const uint8_t b : Bytes("bad\xFF\xFE.txt")) upath.push_back(b);
    central_file_header rec;
    auto s = StreamOf(RawCentral(rec, raw, Block(UPATH_EXTRA_TAG, upath)));
    TZipHeaderInfo h;
    h.SetOEMConvert(oemFlexible);
    ASSERT_TRUE(h.ReadCentralFromStream(*s));
    EXPECT_EQ(h.filename(), raw);
}

// A header that already says UTF-8 keeps saying it truthfully: re-saving an entry read with
// bit 11 under oemFlexible must not put OEM bytes under the flag.
TEST(ZipHeaderInfo, NameReadAsUtf8StaysUtf8WhenSavedAgain) {
    central_file_header rec;
    rec.general_purpose_bit_flag = FLAG_UTF8;
    auto in = StreamOf(RawCentral(rec, "caf\xC3\xA9", {}));
    TZipHeaderInfo h;
    h.SetOEMConvert(oemFlexible);
    ASSERT_TRUE(h.ReadCentralFromStream(*in));
    TMemoryStream out;
    h.SaveCentralToStream(out, nullptr, false);
    // The header has no extra field and no comment, so everything after the 46 fixed bytes is the
    // name. Without the flag from the read, oemFlexible would store the accented letter as the
    // byte 82.
    EXPECT_EQ(std::string(out.Data().begin() + 46, out.Data().end()), "caf\xC3\xA9");
    EXPECT_NE(le::GetU16(&out.Data()[8]) & FLAG_UTF8, 0);
}

TEST(ZipHeaderInfo, ProvisionalNameLengthAndFolderSetter) {
    TZipHeaderInfo h;
    EXPECT_EQ(h.filename_length(), 0);
    // The setter adds the missing slash, but leaves an empty folder empty; a lone slash would turn
    // up in front of the file name.
    h.set_directory("x");
    EXPECT_EQ(h.directory(), "x/");
    h.set_directory("");
    EXPECT_EQ(h.directory(), "");

    central_file_header rec;
    // Right after a read this getter cannot be taken for the stored length: the 10-byte name
    // reports 20, while the 15-byte name with a folder reports 15. The number of stored bytes is
    // what it gives after a save.
    for (auto [name, expected] : {std::pair{"abcdefghij", 20}, std::pair{"abcd/abcdefghij", 15}}) {
        auto s = StreamOf(RawCentral(rec, name, {}));
        TZipHeaderInfo r;
        ASSERT_TRUE(r.ReadCentralFromStream(*s));
        EXPECT_EQ(r.filename_length(), expected) << name;
    }
    // A folder entry keeps an empty file part.
    auto s = StreamOf(RawCentral(rec, "d/e/", {}));
    TZipHeaderInfo r;
    ASSERT_TRUE(r.ReadCentralFromStream(*s));
    EXPECT_EQ(r.directory(), "d/e/");
    EXPECT_EQ(r.filename(), "");
    // A header whose name length is 0 is saved without a name.
    TZipHeaderInfo empty;
    TMemoryStream out;
    empty.SaveLocalToStream(out);
    // The fixed part of a local header and nothing else: no name and no extra field.
    EXPECT_EQ(out.Size(), 30);
}

// ---- extra-field parsing

TEST(ZipHeaderInfo, ExtraFieldParsingEdges) {
    // The scopes below share this record and change it as they go, so their order matters. The
    // encryption flag set in the second scope stays set for the later ones, and the offset marker
    // of the third is taken back at its end.
    central_file_header big;
    big.compressed_size = big.uncompressed_size = ZIP64_MARKER32;
    le::Writer sizes;
    sizes.U64(0x2'0000'0000ull);  // uncompressed first
    sizes.U64(0x1'0000'0000ull);
    le::Writer padded;  // more than the markers call for
    padded.Bytes(sizes.data());
    padded.U64(0xDEAD);
    le::Writer aes;
    AES_Extra_Field{.Strength = 3, .compression_method = 8}.Encode(aes);
    le::Writer ntfs;
    // Four leading bytes, then an inner tag 1 of size 24 and its 24 bytes. Nothing here checks
    // this content; the reader has to get past it by the size of the block to reach the Zip64
    // block.
    ntfs.U32(0);
    ntfs.U16(1);
    ntfs.U16(24);
    for (int i = 0; i < 24; ++i) ntfs.U8(0x11);

    {  // NTFS block, then Zip64
        big.compression_method = METHOD_DEFLATED;
        auto s = StreamOf(RawCentral(
            big, "f",
            Concat({Block(NTFS_EXTRA_TAG, ntfs.data()), Block(ZIP64_EXTRA_TAG, sizes.data())})));
        TZipHeaderInfo h;
        ASSERT_TRUE(h.ReadCentralFromStream(*s));
        EXPECT_EQ(h.uncompressed_size(), 0x2'0000'0000ull);
        EXPECT_EQ(h.compressed_size(), 0x1'0000'0000ull);
        EXPECT_FALSE(h.Zip64SizeMissing());
    }
    {  // an oversized Zip64 block does not disturb the AES block after it
        big.compression_method = METHOD_AES;
        big.general_purpose_bit_flag = FLAG_ENCRYPTED;
        // The Zip64 block declares 24 bytes, but the two marked sizes use 16 of them. The reader
        // has to go on from the declared end; going on after the last used value would make it
        // look for the AES block 8 bytes too early.
        auto s = StreamOf(
            RawCentral(big, "f", Concat({Block(ZIP64_EXTRA_TAG, padded.data()), aes.data()})));
        TZipHeaderInfo h;
        ASSERT_TRUE(h.ReadCentralFromStream(*s));
        EXPECT_EQ(h.compressed_size(), 0x1'0000'0000ull);
        EXPECT_EQ(h.EncryptionStrength(), esAES256);
        EXPECT_EQ(h.compression_method(), 8);
        EXPECT_TRUE(h.Encrypted());
    }
    {  // a short Zip64 block: the fields that fit, nothing beyond the block
        big.compression_method = METHOD_DEFLATED;
        big.relative_offset = ZIP64_MARKER32;
        // Twelve bytes hold the whole uncompressed size and half of the compressed one. Another
        // block follows directly, so reading past the end would combine those 4 bytes with foreign
        // ones into a wrong size instead of 0.
        auto s =
            StreamOf(RawCentral(big, "f",
                                Concat({Block(ZIP64_EXTRA_TAG, std::span(sizes.data()).first(12)),
                                        Block(0x5455, padded.data())})));
        TZipHeaderInfo h;
        ASSERT_TRUE(h.ReadCentralFromStream(*s));
        EXPECT_EQ(h.uncompressed_size(), 0x2'0000'0000ull);
        EXPECT_EQ(h.compressed_size(), 0u);  // not in the block: the record's default
        EXPECT_EQ(h.relative_offset(), 0u);
        EXPECT_TRUE(h.Zip64SizeMissing());  // so the entry is never extracted by it
        // Takes the marker back, since the next scope uses the same record.
        big.relative_offset = 0;
    }
    {  // method 99 without an AES block: traditional strength, and 99 stays (nobody
        // decodes it; taking it as "stored" once passed such data off as an entry)
        big.compression_method = METHOD_AES;
        auto s = StreamOf(RawCentral(big, "f", {}));
        TZipHeaderInfo h;
        ASSERT_TRUE(h.ReadCentralFromStream(*s));
        EXPECT_EQ(h.EncryptionStrength(), esPKStandard);
        EXPECT_EQ(h.compression_method(), METHOD_AES);
    }
    {  // a strength byte with no key size: kept as read (never decryptable), saved unchanged
        central_file_header rec;
        rec.compression_method = METHOD_AES;
        rec.general_purpose_bit_flag = FLAG_ENCRYPTED;
        le::Writer odd;
        AES_Extra_Field{.Strength = 7, .compression_method = 0}.Encode(odd);
        auto s = StreamOf(RawCentral(rec, "f", odd.data()));
        TZipHeaderInfo h;
        ASSERT_TRUE(h.ReadCentralFromStream(*s));
        EXPECT_EQ(static_cast<int>(h.EncryptionStrength()), 7);
        EXPECT_EQ(h.compression_method(), 0);
        TMemoryStream out;
        h.SaveCentralToStream(out, s.get(), true);
        // The AES block is written anew from the parsed record, so equal bytes show that the
        // strength of 7 was neither corrected nor dropped on the way.
        EXPECT_EQ(CentralExtra(out.Data()), odd.data());
    }
}

TEST(ZipHeaderInfo, AHeaderReusedForEntryAfterEntryHoldsOnlyTheLastOnesRecords) {
    central_file_header rec;
    rec.compression_method = METHOD_AES;
    rec.general_purpose_bit_flag = FLAG_ENCRYPTED;
    rec.compressed_size = rec.uncompressed_size = ZIP64_MARKER32;
    le::Writer records;
    // The uncompressed size comes first in the block, so 5 << 32 is the uncompressed size and 6 <<
    // 32 the compressed one.
    for (const uint64_t size : {uint64_t{5} << 32, uint64_t{6} << 32}) records.U64(size);
    const auto zip64 = Block(ZIP64_EXTRA_TAG, records.data());
    le::Writer aes;
    AES_Extra_Field{.Version = 2, .Strength = 3, .compression_method = 0}.Encode(aes);
    std::vector<uint8_t> upathData{1, 0, 0, 0, 0, 'u'};
    const auto upath = Block(UPATH_EXTRA_TAG, upathData);
    const auto first = RawCentral(rec, "first", Concat({zip64, aes.data(), upath}));
    central_file_header plain;  // method 99 too, sizes marked, but no blocks at all
    plain.compression_method = METHOD_AES;
    plain.general_purpose_bit_flag = FLAG_ENCRYPTED;
    plain.compressed_size = plain.uncompressed_size = ZIP64_MARKER32;
    const auto second = RawCentral(plain, "second", {});

    TZipHeaderInfo firstEntry, secondEntry;
    // The temporary stream is gone when the statement ends, so everything checked from here on has
    // to be held by the header object itself.
    ASSERT_TRUE(firstEntry.ReadCentralFromStream(*StreamOf(first)));
    ASSERT_TRUE(secondEntry.ReadCentralFromStream(*StreamOf(second)));
    // Makes sure the first entry really has the records. Without that, finding none after the
    // second entry would prove nothing.
    ASSERT_NE(firstEntry.AES_Extra(), nullptr);
    ASSERT_NE(firstEntry.UPATH_Extra(), nullptr);
    // What must be left after the second entry. Its sizes are marked but have no Zip64 block, so a
    // record left over from the first entry would show as a size that is not missing.
    const auto expectSecondOnly = [](const TZipHeaderInfo& h) {
        EXPECT_EQ(h.AES_Extra(), nullptr);
        EXPECT_EQ(h.Zip64_Extended(), nullptr);
        EXPECT_EQ(h.UPATH_Extra(), nullptr);
        EXPECT_EQ(h.compression_method(), METHOD_AES);
        EXPECT_EQ(h.EncryptionStrength(), esPKStandard);
        EXPECT_TRUE(h.Zip64SizeMissing());
    };

    // The extraction's working copy: Assign of one entry after the other.
    TZipHeaderInfo working;
    working.Assign(firstEntry);
    EXPECT_EQ(working.compressed_size(), uint64_t{6} << 32);
    EXPECT_FALSE(working.Zip64SizeMissing());
    working.Assign(secondEntry);
    expectSecondOnly(working);
    // AssignTo and a header object read again behave alike.
    TZipHeaderInfo target;
    firstEntry.AssignTo(target);
    secondEntry.AssignTo(target);
    expectSecondOnly(target);
    // Here one object reads both headers, so the read itself has to drop the earlier records; no
    // copying is involved.
    TZipHeaderInfo reread;
    ASSERT_TRUE(reread.ReadCentralFromStream(*StreamOf(first)));
    ASSERT_TRUE(reread.ReadCentralFromStream(*StreamOf(second)));
    expectSecondOnly(reread);
    EXPECT_EQ(reread.filename(), "second");
}

// ---- failures restore the position

TEST(ZipHeaderInfo, ReadersRestoreThePositionOnFailure) {
    central_file_header rec;
    const auto good = RawCentral(rec, "name.txt", {});
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> badSig = good;
    badSig[2] = 3;  // a local signature where a central one belongs
    // The sound header has 46 + 8 = 54 bytes. The cuts fall in its fixed part, at 40, and in its
    // name, where 7 of 8 bytes remain.
    const Case cases[] = {
        {"empty", {}},
        {"header cut", {good.begin(), good.begin() + 40}},
        {"name cut", {good.begin(), good.end() - 1}},
        {"wrong signature", badSig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Two bytes in front make the starting position 2. A reader that simply went back to the
        // start of the stream would be noticed.
        auto s = StreamOf(Concat({Bytes("xx"), c.bytes}));
        s->SetPosition(2);
        TZipHeaderInfo h;
        EXPECT_FALSE(h.ReadCentralFromStream(*s));
        EXPECT_EQ(s->Position(), 2);
        // Set again so that the local reader starts at the right place even if the check above has
        // failed. None of these inputs is a readable local header either, so it has to refuse them
        // all.
        s->SetPosition(2);
        EXPECT_FALSE(h.ReadLocalFromStream(*s));
        EXPECT_EQ(s->Position(), 2);
    }
}

// Without a next part, a central header cut by the end of the stream is not there.
TEST(ZipHeaderInfo, CentralHeaderCutByTheEndIsNotThere) {
    central_file_header rec;
    const auto whole = RawCentral(rec, "dir/file.txt", {});
    // 20 of the 46 fixed bytes, so the cut falls before the name and even before its length.
    auto cutOnly = StreamOf(std::span(whole).first(20));
    TZipHeaderInfo h;
    EXPECT_FALSE(h.ReadCentralFromStream(*cutOnly));
    EXPECT_EQ(cutOnly->Position(), 0);
}

// ---- the rest of the object

TEST(ZipHeaderInfo, ClearAssignAndDataDescriptor) {
    TZipHeaderInfo a;
    EXPECT_EQ(a.version_made_by(), 0x032D);  // 4.5, Unix
    EXPECT_EQ(a.compression_method(), METHOD_DEFLATED);
    EXPECT_EQ(a.crc32(), 0xFFFFFFFFu);
    EXPECT_EQ(a.internal_file_attributes(), 1);
    EXPECT_EQ(a.external_file_attributes(), 0x20u);
    EXPECT_EQ(a.OEMConvert(), oemNever);

    a.set_directory("d");
    a.set_filename("f");
    a.set_compressed_size(6ull << 30);
    a.set_uncompressed_size(7ull << 30);
    a.set_disk_number_start(70000);
    a.set_relative_offset(1ull << 33);
    a.set_filecomment("c");
    a.SetSelected(true);
    // AESRecord() gives write access to the AES record, and the copies below are expected to have
    // one as well.
    a.AESRecord().Strength = 3;
    a.SetOEMConvert(oemFlexible);

    // Assign pulls from its argument and AssignTo pushes into it. For these values, which do not
    // fit the narrow fields, both have to give the same result.
    TZipHeaderInfo b, c;
    b.Assign(a);
    a.AssignTo(c);
    for (const TZipHeaderInfo* h : {&b, &c}) {
        EXPECT_EQ(h->directory(), "d/");
        EXPECT_EQ(h->filename(), "f");
        EXPECT_EQ(h->compressed_size(), 6ull << 30);
        EXPECT_EQ(h->uncompressed_size(), 7ull << 30);
        EXPECT_EQ(h->disk_number_start(), 70000u);
        EXPECT_EQ(h->relative_offset(), 1ull << 33);
        EXPECT_EQ(h->filecomment(), "c");
        EXPECT_TRUE(h->Selected());
        ASSERT_NE(h->AES_Extra(), nullptr);
        // The pointers must differ: each header has a record of its own, so changing or destroying
        // one does not touch the other.
        EXPECT_NE(h->AES_Extra(), a.AES_Extra());
        EXPECT_EQ(h->AES_Extra()->Strength, 3);
        EXPECT_EQ(h->OEMConvert(), oemNever);  // not copied
    }

    TMemoryStream dd;
    EXPECT_TRUE(a.WriteDataDescriptor(dd));
    // Four bytes in front and two 8-byte sizes, the compressed one at offset 4 and the
    // uncompressed one at 12. Sizes of 6 and 7 GiB would not fit 4-byte fields.
    ASSERT_EQ(dd.Size(), 20);
    EXPECT_EQ(le::GetU64(dd.Memory() + 4), 6ull << 30);
    EXPECT_EQ(le::GetU64(dd.Memory() + 12), 7ull << 30);
    EXPECT_TRUE(a.HasDescriptor());
    TZipHeaderInfo small;
    TMemoryStream none;
    // A header with its default sizes writes nothing and says so by returning false, so the caller
    // can tell that no descriptor follows the data.
    EXPECT_FALSE(small.WriteDataDescriptor(none));
    EXPECT_EQ(none.Size(), 0);

    // Clear is not the same as a new object: the Zip64 record goes and the OEM policy falls back
    // to oemNever, but the AES record stays.
    a.Clear();
    EXPECT_EQ(a.Zip64_Extended(), nullptr);
    EXPECT_NE(a.AES_Extra(), nullptr);  // kept
    EXPECT_EQ(a.filename(), "");
    EXPECT_EQ(a.filecomment(), "");
    EXPECT_EQ(a.OEMConvert(), oemNever);
}

// Marked sizes whose Zip64 values fit 32 bits: Assign keeps the marks as read, AssignTo puts
// the values back into the fields; both copy the source's Zip64 record.
TEST(ZipHeaderInfo, AssignKeepsMarksAndAssignToNarrowsValuesThatFit) {
    central_file_header rec;
    rec.compressed_size = ZIP64_MARKER32;
    rec.uncompressed_size = ZIP64_MARKER32;
    le::Writer zip64;
    zip64.U64(200);  // uncompressed, then compressed
    zip64.U64(100);
    auto in = StreamOf(RawCentral(rec, "f", Block(ZIP64_EXTRA_TAG, zip64.data())));
    TZipHeaderInfo a;
    ASSERT_TRUE(a.ReadCentralFromStream(*in));
    // The getters cannot tell the two copies apart, since both report 100 and 200. The difference
    // lies in the raw fields and shows when the headers are saved.
    TZipHeaderInfo kept, narrowed;
    kept.Assign(a);
    a.AssignTo(narrowed);
    for (const TZipHeaderInfo* h : {&kept, &narrowed}) {
        EXPECT_EQ(h->compressed_size(), 100u);
        EXPECT_EQ(h->uncompressed_size(), 200u);
        ASSERT_NE(h->Zip64_Extended(), nullptr);
        EXPECT_NE(h->Zip64_Extended(), a.Zip64_Extended());
    }
    // Offsets 20 and 24 of a central header are the raw 32-bit compressed and uncompressed sizes,
    // taken from the saved bytes because the getters hide the markers.
    const auto savedSizes = [](TZipHeaderInfo& h) {
        TMemoryStream out;
        h.SaveCentralToStream(out, nullptr, false);
        return std::pair{le::GetU32(&out.Data()[20]), le::GetU32(&out.Data()[24])};
    };
    EXPECT_EQ(savedSizes(kept), std::pair(ZIP64_MARKER32, ZIP64_MARKER32));
    EXPECT_EQ(savedSizes(narrowed), std::pair(100u, 200u));
}

TEST(ZipHeaderInfo, SetDateTimePacksDosTimeAndClampsTheRange) {
    TZipHeaderInfo h;
    h.SetDateTime(UnixToDateTime(1709214359));  // 2024-02-29 13:45:59 UTC (TZ=UTC)
    // From the top: years since 1980, month, day, hour, minute, and seconds in steps of two. The
    // 59 seconds are stored as 59 / 2 = 29, so an odd second is lost.
    EXPECT_EQ(h.last_mod_file_date_time(),
              (((2024u - 1980) << 25) | (2u << 21) | (29u << 16) | (13u << 11) | (45u << 5) | 29u));
    h.SetDateTime(UnixToDateTime(0));  // 1970: before the DOS range
    // The upper 16 bits are the date. Year 0, month 1 and day 1 stand for 1980-01-01, the earliest
    // DOS date, to which 1970 is raised.
    EXPECT_EQ(h.last_mod_file_date_time() >> 16, (1u << 5) | 1u);
}

TEST(ZipHeaderInfo, ImpossibleDatesAreRepairedOnRead) {
    central_file_header rec;
    rec.last_mod_file_date_time = 0xFFFFFFFF;  // month 15, day 31, hour 31, minute 63
    auto s = StreamOf(RawCentral(rec, "n", {}));
    TZipHeaderInfo h;
    ASSERT_TRUE(h.ReadCentralFromStream(*s));
    // The expected value comes from the repair function itself, so this shows that the reader
    // applies it. The next check makes sure that the repair changed something.
    EXPECT_EQ(h.last_mod_file_date_time(), FixDosDateTime(0xFFFFFFFF));
    EXPECT_NE(h.last_mod_file_date_time(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace vexa
