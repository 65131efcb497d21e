// Entries a rewrite keeps keep their central headers: every byte, extra blocks included,
// but for the entry's position and what the caller changed. Judged on an Info-ZIP archive
// (UT and ux blocks) by a reader of the central directory of this file's own, and on
// records made by hand for the Zip64 position.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/format/kept_central_record.h"
#include "engine/format/le_bytes.h"
#include "engine/format/zip_header_info.h"
#include "engine/vexa_pack.h"
#include "testlib/pack_fixtures.h"
#include "testlib/reader_fixtures.h"
#include "testlib/split_sets.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::ReadFile;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// One central header as stored.
struct RawCentral {
    std::string fixed;  // the 46 bytes
    std::string name;
    std::string extra;
    std::string comment;
};

uint32_t U32(const std::string& b, size_t at) {
    return le::GetU32(reinterpret_cast<const uint8_t*>(b.data()) + at);
}
uint16_t U16(const std::string& b, size_t at) {
    return le::GetU16(reinterpret_cast<const uint8_t*>(b.data()) + at);
}

// The central headers by stored name, from the end record at the end of `bytes` (a single
// archive, or the parts of a set one after another, whose directory then ends the bytes).
std::map<std::string, RawCentral> CentralHeaders(const std::string& bytes) {
    const size_t end = bytes.rfind("PK\x05\x06");
    if (end == std::string::npos) return {};
    size_t at = end - U32(bytes, end + 12);
    std::map<std::string, RawCentral> out;
    while (at + 46 <= end && U32(bytes, at) == 0x02014b50) {
        RawCentral r;
        r.fixed = bytes.substr(at, 46);
        const size_t n = U16(r.fixed, 28), e = U16(r.fixed, 30), c = U16(r.fixed, 32);
        r.name = bytes.substr(at + 46, n);
        r.extra = bytes.substr(at + 46 + n, e);
        r.comment = bytes.substr(at + 46 + n + e, c);
        out[r.name] = r;
        at += 46 + n + e + c;
    }
    return out;
}

// The tags of an extra field, in order, with each block as stored.
std::vector<std::pair<uint16_t, std::string>> Blocks(const std::string& extra) {
    std::vector<std::pair<uint16_t, std::string>> out;
    for (size_t at = 0; at + 4 <= extra.size(); at += 4 + U16(extra, at + 2))
        out.emplace_back(U16(extra, at), extra.substr(at, 4 + U16(extra, at + 2)));
    return out;
}

// The fixed part without the fields that a rewrite may change: time (12-15), name, extra
// and comment lengths (28-33), part (34-35) and offset (42-45).
std::string Unchangeable(const std::string& fixed) {
    return fixed.substr(0, 12) + fixed.substr(16, 12) + fixed.substr(36, 6);
}

struct Rewrite {
    const char* what;
    // Rewrites the archive (its directory read); returns the bytes of the result.
    std::function<std::string(TVexaPack&, const TempDir&)> run;
    std::string renamedFrom, renamedTo;  // an entry whose name changed
    std::string redated;                 // an entry whose date changed
    std::string commented;               // an entry whose comment changed
    std::string gone;                    // an entry no longer in the result
    std::string replaced;                // an entry packed anew
};

void PrintTo(const Rewrite& r, std::ostream* os) {
    *os << r.what;
}

int IndexOf(TVexaPack& z, const std::string& name) {
    for (int i = 0; i < z.Count(); ++i)
        if (z.Pathname(i) + z.Filename(i) == name) return i;
    return -1;
}

const std::vector<Rewrite> kRewrites = {
    {"UpdateAddingAFile",
     [](TVexaPack& z, const TempDir& dir) {
         WriteFile(dir / "new.txt", "new");
         z.SetRootDir(dir.path() + "/");
         z.SetRelativePaths(true);
         z.FilesList() = {dir / "new.txt"};
         z.Zip();
         return ReadFile(z.ZipName());
     }},
    {"UpdateReplacingAnEntry",
     [](TVexaPack& z, const TempDir& dir) {
         WriteFile(dir / "src/c.bin", "replaced");
         z.SetRootDir(dir / "src/");
         z.SetRelativePaths(true);
         z.SetZipAction(zaReplace);
         z.FilesList() = {dir / "src/c.bin"};
         z.Zip();
         return ReadFile(z.ZipName());
     },
     "", "", "", "", "", "c.bin"},
    {"Delete",
     [](TVexaPack& z, const TempDir&) {
         z.FilesList() = {"c.bin"};
         z.DeleteEntries();
         return ReadFile(z.ZipName());
     },
     "", "", "", "", "c.bin"},
    {"Rename",
     [](TVexaPack& z, const TempDir&) {
         z.SetFilename(IndexOf(z, "a.txt"), "renamed.txt");
         z.SaveModifiedZipFile();
         return ReadFile(z.ZipName());
     },
     "a.txt", "renamed.txt"},
    {"Redate",
     [](TVexaPack& z, const TempDir&) {
         constexpr int32_t kDos = (((2011 - 1980) << 9 | 6 << 5 | 15) << 16) | (8 << 11 | 30 << 5);
         z.SetDateTime(IndexOf(z, "sub/b.txt"), FileDateToDateTime(kDos));
         z.SaveModifiedZipFile();
         return ReadFile(z.ZipName());
     },
     "", "", "sub/b.txt"},
    {"Comments",
     [](TVexaPack& z, const TempDir&) {
         z.SetFileComment(IndexOf(z, "c.bin"), "a new comment");
         z.SetZipComment("archive comment");
         z.SaveModifiedZipFile();
         return ReadFile(z.ZipName());
     },
     "", "", "", "c.bin"},
    {"Split",
     [](TVexaPack& z, const TempDir& dir) {
         z.SetDestDir(dir / "set");
         z.MultiZipInfo().SetBlockSize(64 * 1024);
         EXPECT_TRUE(z.Split(false));
         std::string all;
         for (const std::string& part : test::StandardSetParts(dir / "set/iz"))
             all += ReadFile(part);
         return all;
     }},
    {"Fix",
     [](TVexaPack& z, const TempDir& dir) {
         EXPECT_EQ(z.FixZip(z.ZipName(), dir / "fixed.zip"), 0);
         return ReadFile(dir / "fixed.zip");
     }},
};

class KeptCentralHeaders : public ::testing::TestWithParam<Rewrite> {};

TEST_P(KeptCentralHeaders, SurviveTheRewriteByteForByte) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "zip is needed";
    const Rewrite& rewrite = GetParam();
    TempDir dir;
    WriteFile(dir / "src/a.txt", "hello\n");
    WriteFile(dir / "src/sub/b.txt", "world\n");
    WriteFile(dir / "src/c.bin", test::RandomBytesString(150000, 7));
    ASSERT_EQ(
        test::RunCommand("cd " + ShellQuote(dir / "src") + " && zip -qr ../iz.zip .").exitCode, 0);
    const auto before = CentralHeaders(ReadFile(dir / "iz.zip"));
    ASSERT_EQ(before.size(), 4u);  // with the folder sub/
    for (const auto& [name, r] : before) {
        bool ut = false, ux = false;
        for (const auto& [tag, block] : Blocks(r.extra)) ut |= tag == 0x5455, ux |= tag == 0x7875;
        ASSERT_TRUE(ut && ux) << name << ": Info-ZIP wrote no UT and ux blocks";
    }

    TVexaPack z;
    z.SetZipName(dir / "iz.zip");
    z.ReadZip();
    const auto after = CentralHeaders(rewrite.run(z, dir));
    for (const auto& [name, old] : before) {
        SCOPED_TRACE(name);
        if (name == rewrite.gone) {
            EXPECT_EQ(after.count(name), 0u);
            continue;
        }
        if (name == rewrite.replaced) continue;
        const std::string now = name == rewrite.renamedFrom ? rewrite.renamedTo : name;
        ASSERT_EQ(after.count(now), 1u);
        const RawCentral& r = after.at(now);
        EXPECT_EQ(Unchangeable(r.fixed), Unchangeable(old.fixed));
        if (name == rewrite.redated) {
            // Its exact times are the date's business; the owner block stays as it was.
            EXPECT_NE(U32(r.fixed, 12), U32(old.fixed, 12));
            for (const auto& block : Blocks(old.extra))
                if (block.first == 0x7875) {
                    EXPECT_NE(r.extra.find(block.second), std::string::npos);
                }
        } else {
            EXPECT_EQ(U32(r.fixed, 12), U32(old.fixed, 12));
            EXPECT_EQ(r.extra, old.extra);
        }
        if (name != rewrite.commented) {
            EXPECT_EQ(r.comment, old.comment);
        }
    }
    if (std::string(rewrite.what) != "Split") {
        const std::string result =
            rewrite.what == std::string("Fix") ? dir / "fixed.zip" : dir / "iz.zip";
        test::ExpectPeersAccept(result);
    }
}

INSTANTIATE_TEST_SUITE_P(Rewrites, KeptCentralHeaders, ::testing::ValuesIn(kRewrites),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- the entry's new position in a record kept as stored

// A central header of "n" (stored, 10 bytes) between an Info-ZIP UT and a ux block, with a
// Zip64 block for the values marked.
std::string CentralRecord(bool sizesInZip64, bool offsetInZip64, uint64_t offset) {
    le::Writer zip64;
    if (sizesInZip64) zip64.U64(10), zip64.U64(10);
    if (offsetInZip64) zip64.U64(offset);
    le::Writer extra;
    extra.U16(0x5455), extra.U16(5), extra.U8(1), extra.U32(1600000000);
    if (zip64.size() > 0) {
        extra.U16(0x0001), extra.U16(static_cast<uint16_t>(zip64.size()));
        extra.Bytes(zip64.data());
    }
    extra.U16(0x7875), extra.U16(0);
    central_file_header c;
    c.version_made_by = 0x031E;
    c.version_needed_to_extract = sizesInZip64 || offsetInZip64 ? 45 : 10;
    c.last_mod_file_date_time = 0x52210000;
    c.crc32 = 0x12345678;
    c.compressed_size = sizesInZip64 ? 0xFFFFFFFF : 10;
    c.uncompressed_size = sizesInZip64 ? 0xFFFFFFFF : 10;
    c.filename_length = 1;
    c.extra_field_length = static_cast<uint16_t>(extra.size());
    c.external_file_attributes = 0x81A40000;
    c.relative_offset = offsetInZip64 ? 0xFFFFFFFF : static_cast<uint32_t>(offset);
    le::Writer out;
    c.Encode(out);
    out.Bytes(std::string_view("n"));
    out.Bytes(extra.data());
    return std::string(out.data().begin(), out.data().end());
}

// The record kept for an entry read from `record`, written for the entry at `moved`.
std::string Moved(const std::string& record, uint64_t moved, TZipHeaderInfo& entry) {
    TMemoryStream s;
    s.WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
    s.Seek(0, soBeginning);
    EXPECT_TRUE(entry.ReadCentralFromStream(s));
    const auto kept = TKeptCentralRecord::Read(s, 0, entry);
    EXPECT_TRUE(kept.has_value());
    if (!kept) return {};
    entry.set_relative_offset(moved);
    const auto bytes = kept->Encode(entry, kept->StoredName(), "");
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(KeptCentralRecord, TheNewPositionGoesWhereReadersLookForIt) {
    constexpr uint64_t k5GiB = 5ull << 30;
    struct Case {
        const char* what;
        bool sizesInZip64, offsetInZip64;
        uint64_t from, to;
        std::string expected;  // the record written
    };
    const std::vector<Case> cases = {
        // Unchanged but for the offset field.
        {"small to small", false, false, 100, 7000, CentralRecord(false, false, 7000)},
        // Past 4 GiB: the offset needs a Zip64 block, added after the blocks there were.
        {"small to past 4 GiB", false, false, 100, k5GiB,
         [] {
             std::string r = CentralRecord(false, false, 0xFFFFFFFF);
             r[6] = 45;  // version needed
             test::PutLE(r, 30, 2, U16(r, 30) + 12);
             le::Writer z;
             z.U16(0x0001), z.U16(8), z.U64(k5GiB);
             return r + std::string(z.data().begin(), z.data().end());
         }()},
        // A record that keeps its offset in the Zip64 block keeps it there, whatever it is.
        {"Zip64 offset to small", false, true, k5GiB, 7000, CentralRecord(false, true, 7000)},
        {"Zip64 sizes and offset", true, true, k5GiB, 2 * k5GiB,
         CentralRecord(true, true, 2 * k5GiB)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TZipHeaderInfo entry;
        const std::string written =
            Moved(CentralRecord(c.sizesInZip64, c.offsetInZip64, c.from), c.to, entry);
        EXPECT_EQ(written, c.expected);
        // The project's reader finds the entry where it now is.
        TMemoryStream s;
        s.WriteBuffer(written.data(), static_cast<int64_t>(written.size()));
        s.Seek(0, soBeginning);
        TZipHeaderInfo back;
        ASSERT_TRUE(back.ReadCentralFromStream(s));
        EXPECT_EQ(back.relative_offset(), c.to);
        EXPECT_EQ(back.compressed_size(), 10u);
    }
}

TEST(KeptCentralRecord, IsRefusedForAnotherEntrysData) {
    const std::string record = CentralRecord(false, false, 100);
    TMemoryStream s;
    s.WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
    s.Seek(0, soBeginning);
    TZipHeaderInfo entry;
    ASSERT_TRUE(entry.ReadCentralFromStream(s));
    entry.set_crc32(1);
    EXPECT_FALSE(TKeptCentralRecord::Read(s, 0, entry).has_value());
    EXPECT_FALSE(TKeptCentralRecord::Read(s, 5, entry).has_value());  // no record there
}

}  // namespace
}  // namespace vexa
