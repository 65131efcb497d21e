// Headers of archives written today by the peers parse to what Python's zipfile reports.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/format/le_bytes.h"
#include "engine/format/zip_header_info.h"
#include "support/crc32.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::HaveTool;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// Python's view of every entry, one line each: raw name (hex), flags, method, crc, sizes,
// date_time, header offset, comment (hex).
constexpr const char* kDumpScript = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        raw = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        print(raw.hex() or '-', i.flag_bits, i.compress_type, i.CRC, i.compress_size, i.file_size,
              *i.date_time, i.header_offset, i.comment.hex() or '-')
)PY";

// Python as a writer: deflated entries, one entry comment, UTF-8 names.
constexpr const char* kWriteScript = R"PY(
import os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in sorted(os.walk(src)):
        for name in sorted(dirs + files):
            full = os.path.join(root, name)
            z.write(full, os.path.relpath(full, src))
    z.infolist()[-1].comment = b'entry comment'
)PY";

struct PythonEntry {
    std::string name;  // the stored bytes, which every peer here writes as UTF-8
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    int date[6] = {};
    uint64_t offset = 0;
    std::string comment;
};

std::string FromHex(const std::string& hex) {
    if (hex == "-") return {};
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<PythonEntry> PythonEntries(const TempDir& dir, const std::string& archive) {
    WriteFile(dir / "dump.py", kDumpScript);
    const auto result =
        RunCommand("python3 " + ShellQuote(dir / "dump.py") + " " + ShellQuote(archive));
    EXPECT_EQ(result.exitCode, 0);
    std::vector<PythonEntry> entries;
    for (const std::string& line : test::SplitLines(result.out)) {
        if (line.empty()) continue;
        std::istringstream in(line);
        PythonEntry e;
        std::string name, comment;
        in >> name >> e.flags >> e.method >> e.crc >> e.compressed >> e.uncompressed;
        for (int& d : e.date) in >> d;
        in >> e.offset >> comment;
        e.name = FromHex(name);
        e.comment = FromHex(comment);
        entries.push_back(e);
    }
    return entries;
}

// Where the central directory starts and how many headers it holds, walked from the end
// record (through the Zip64 locator and end record when the end record holds markers).
struct CentralDirectory {
    uint64_t offset = 0;
    uint64_t count = 0;
};

CentralDirectory FindCentralDirectory(const std::string& archive) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(archive.data());
    const size_t eocd = archive.rfind(std::string("PK\x05\x06", 4));
    EXPECT_NE(eocd, std::string::npos);
    CentralDirectory cd{le::GetU32(bytes + eocd + 16), le::GetU16(bytes + eocd + 10)};
    if (eocd >= 20 && archive.compare(eocd - 20, 4, std::string("PK\x06\x07", 4)) == 0) {
        const uint64_t zip64End = le::GetU64(bytes + eocd - 20 + 8);
        cd.count = le::GetU64(bytes + zip64End + 32);
        cd.offset = le::GetU64(bytes + zip64End + 48);
    }
    return cd;
}

// Packed MS-DOS date/time as Python's date_time tuple.
std::vector<int> DateTuple(uint32_t dos) {
    const uint32_t d = dos >> 16, t = dos & 0xFFFF;
    return {static_cast<int>((d >> 9) + 1980), static_cast<int>((d >> 5) & 0xF),
            static_cast<int>(d & 0x1F),        static_cast<int>(t >> 11),
            static_cast<int>((t >> 5) & 0x3F), static_cast<int>((t & 0x1F) * 2)};
}

std::unique_ptr<TMemoryStream> LoadArchive(const std::string& path) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->LoadFromFile(path);
    return stream;
}

// Reads every central header the way the reader does: header, then skip extra and comment.
std::vector<std::unique_ptr<TZipHeaderInfo>> ReadCentralHeaders(TStream& archive,
                                                                const CentralDirectory& cd) {
    std::vector<std::unique_ptr<TZipHeaderInfo>> headers;
    archive.SetPosition(static_cast<int64_t>(cd.offset));
    for (uint64_t i = 0; i < cd.count; ++i) {
        auto h = std::make_unique<TZipHeaderInfo>();
        h->SetOEMConvert(oemFlexible);
        if (!h->ReadCentralFromStream(archive)) break;
        archive.Seek(h->Cextra_field_length() + h->file_comment_length(), soCurrent);
        headers.push_back(std::move(h));
    }
    return headers;
}

// Tags of a central header's extra field, read at its central offset.
std::vector<uint16_t> ExtraTags(TStream& s, const TZipHeaderInfo& h) {
    s.SetPosition(h.central_offset());
    uint8_t fixed[46];
    s.ReadBuffer(fixed, 46);
    std::vector<uint8_t> extra(le::GetU16(fixed + 30));
    s.Seek(le::GetU16(fixed + 28), soCurrent);
    s.ReadBuffer(extra.data(), static_cast<int64_t>(extra.size()));
    std::vector<uint16_t> tags;
    for (const ExtraBlock& b : SplitExtraField(extra)) tags.push_back(b.Tag);
    return tags;
}

// What a rewrite must keep of a peer's blocks: all but Zip64 and AES, in order.
std::vector<uint16_t> ForeignTags(TStream& s, const TZipHeaderInfo& h) {
    std::vector<uint16_t> tags;
    for (uint16_t tag : ExtraTags(s, h))
        if (tag != ZIP64_EXTRA_TAG && tag != AES_EXTRA_TAG) tags.push_back(tag);
    return tags;
}

void MakeSourceTree(const TempDir& dir) {
    WriteFile(dir / "src/plain.txt", "plain\n");
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "line " + std::to_string(i % 97) + " of a compressible file\n";
    WriteFile(dir / "src/dir/\xC3\xBC-\xE6\x97\xA5.txt", text);  // "ü-日.txt"
    WriteFile(dir / "src/dir/sub/caf\xC3\xA9.bin", test::RandomBytesString(3000, 7));
    ASSERT_EQ(
        RunCommand("touch -d '2021-03-04 05:06:08' " + ShellQuote(dir / "src/plain.txt")).exitCode,
        0);
}

struct PeerCase {
    const char* label;
    const char* tool;
    const char* command;  // run inside src/, OUT is the archive
};

const PeerCase kPeers[] = {
    {"zip", "zip", "zip -q -r OUT ."},
    {"zip -fz", "zip", "zip -q -r -fz OUT ."},
    {"7zz", "7zz", "7zz a -tzip OUT . >/dev/null"},
    {"bsdtar", "bsdtar", "bsdtar -a -cf OUT ."},
    {"python", "python3", "python3 ../write.py . OUT"},
};

TEST(ZipHeaderInfoPeers, HeadersMatchWhatPythonReports) {
    for (const PeerCase& peer : kPeers) {
        SCOPED_TRACE(peer.label);
        if (!HaveTool(peer.tool) || !HaveTool("python3")) continue;
        TempDir dir;
        MakeSourceTree(dir);
        WriteFile(dir / "write.py", kWriteScript);
        const std::string archivePath = dir / "peer.zip";
        std::string command = peer.command;
        command.replace(command.find("OUT"), 3, ShellQuote(archivePath));
        ASSERT_EQ(
            RunCommand("cd " + ShellQuote(dir / "src") + " && LC_ALL=C.UTF-8 " + command).exitCode,
            0);

        const auto expected = PythonEntries(dir, archivePath);
        ASSERT_GE(expected.size(), 5u);
        auto archive = LoadArchive(archivePath);
        const CentralDirectory cd = FindCentralDirectory(ReadFile(archivePath));
        const auto headers = ReadCentralHeaders(*archive, cd);
        ASSERT_EQ(headers.size(), expected.size());

        for (size_t i = 0; i < headers.size(); ++i) {
            const TZipHeaderInfo& h = *headers[i];
            const PythonEntry& e = expected[i];
            SCOPED_TRACE(e.name);
            EXPECT_EQ(h.directory() + h.filename(), e.name);
            EXPECT_EQ(h.general_purpose_bit_flag(), e.flags);
            EXPECT_EQ(h.compression_method(), e.method);
            EXPECT_EQ(h.crc32(), e.crc);
            EXPECT_EQ(h.compressed_size(), e.compressed);
            EXPECT_EQ(h.uncompressed_size(), e.uncompressed);
            EXPECT_EQ(DateTuple(h.last_mod_file_date_time()), std::vector<int>(e.date, e.date + 6));
            EXPECT_EQ(h.relative_offset(), e.offset);
            EXPECT_EQ(h.disk_number_start(), 0u);
            EXPECT_FALSE(h.Encrypted());

            // The comment sits after the extra field, where the reader loads it later. After a
            // read filename_length is only the provisional count, so take the stored one.
            archive->SetPosition(h.central_offset() + 28);
            uint8_t storedLength[2];
            archive->ReadBuffer(storedLength, 2);
            archive->SetPosition(h.central_offset() + 46 + le::GetU16(storedLength) +
                                 h.Cextra_field_length());
            std::string comment(h.file_comment_length(), '\0');
            archive->ReadBuffer(comment.data(), static_cast<int64_t>(comment.size()));
            EXPECT_EQ(comment, e.comment);

            // Saved again as the writer does for a kept entry: the same entry, and the
            // peer's own blocks carried over in their order, then a fresh Zip64 block when a
            // field holds its marker (zip -fz marks every offset).
            TMemoryStream resaved;
            headers[i]->SaveCentralToStream(resaved, archive.get(), true);
            resaved.SetPosition(0);
            TZipHeaderInfo again;
            again.SetOEMConvert(oemFlexible);
            ASSERT_TRUE(again.ReadCentralFromStream(resaved));
            EXPECT_EQ(again.directory() + again.filename(), e.name);
            EXPECT_EQ(again.compressed_size(), e.compressed);
            EXPECT_EQ(again.relative_offset(), e.offset);
            auto expectedTags = ForeignTags(*archive, h);
            if (h.Zip64_Extended()) expectedTags.push_back(ZIP64_EXTRA_TAG);  // markers kept
            EXPECT_EQ(ExtraTags(resaved, again), expectedTags);

            // The local header names the same entry; its sizes are real unless they follow
            // the data in a descriptor.
            TZipHeaderInfo local;
            local.SetOEMConvert(oemFlexible);
            archive->SetPosition(static_cast<int64_t>(e.offset));
            ASSERT_TRUE(local.ReadLocalFromStream(*archive));
            EXPECT_EQ(local.directory() + local.filename(), e.name);
            EXPECT_EQ(local.relative_offset(), e.offset);
            EXPECT_EQ(local.compression_method(), e.method);
            EXPECT_EQ(local.last_mod_file_date_time(), h.last_mod_file_date_time());
            if (!local.HasDescriptor()) {
                EXPECT_EQ(local.crc32(), e.crc);
                EXPECT_EQ(local.compressed_size(), e.compressed);
                EXPECT_EQ(local.uncompressed_size(), e.uncompressed);
            }
        }
        if (std::string(peer.label) == "zip -fz") {
            // Every local header of a forced-Zip64 archive holds its sizes in a Zip64 block.
            TZipHeaderInfo local;
            archive->SetPosition(static_cast<int64_t>(expected.back().offset));
            ASSERT_TRUE(local.ReadLocalFromStream(*archive));
            ASSERT_NE(local.Zip64_Extended(), nullptr);
            EXPECT_EQ(local.version_needed_to_extract(), 45);
        }
    }
}

// An Info-ZIP Unicode path block replaces the stored name, unless its CRC shows that it
// belongs to another name (a rename by a tool that did not know the block).
TEST(ZipHeaderInfoPeers, UnicodePathBlockFromPythonWrittenArchive) {
    if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    WriteFile(dir / "upath.py", R"PY(
import struct, sys, zipfile, zlib
def upath(stored, real):
    data = b'\x01' + struct.pack('<I', zlib.crc32(stored)) + real.encode('utf-8')
    return struct.pack('<HH', 0x7075, len(data)) + data
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for stored, real, crc_of in [('cafe/u.txt', 'café/ü.txt', 'cafe/u.txt'),
                                 ('renamed.txt', 'old-ü.txt', 'old.txt')]:
        info = zipfile.ZipInfo(stored, (2020, 1, 2, 3, 4, 6))
        info.extra = struct.pack('<HH', 0x5455, 5) + b'\x01\x00\x00\x00\x00' + upath(crc_of.encode(), real)
        z.writestr(info, b'data')
)PY");
    ASSERT_EQ(
        RunCommand("python3 " + ShellQuote(dir / "upath.py") + " " + ShellQuote(dir / "u.zip"))
            .exitCode,
        0);
    auto archive = LoadArchive(dir / "u.zip");
    const auto headers =
        ReadCentralHeaders(*archive, FindCentralDirectory(ReadFile(dir / "u.zip")));
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0]->directory(), "caf\xC3\xA9/");
    EXPECT_EQ(headers[0]->filename(), "\xC3\xBC.txt");
    ASSERT_NE(headers[0]->UPATH_Extra(), nullptr);
    EXPECT_EQ(headers[0]->UPATH_Extra()->Version, 1);
    EXPECT_EQ(headers[0]->UPATH_Extra()->Size, 5 + 12);
    EXPECT_EQ(headers[1]->filename(), "renamed.txt");  // stale block ignored
}

}  // namespace
}  // namespace vexa
