#include "testlib/reader_fixtures.h"

#include <algorithm>
#include <cmath>

#include "support/dos_date_time.h"

namespace vexa::test {

void MakeSourceTree(const std::string& root) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of a compressible text\n";
    WriteFile(root + "/a.txt", text);
    WriteFile(root + "/empty.txt", "");
    WriteFile(root + "/sub/b.bin", RandomBytesString(20000, 7));
    WriteFile(root + "/sub/deeper/c.txt", "c\n");
    // The literal is split because a hex escape takes in every hex digit that follows: joined,
    // "\x9F" and "e" would be read as one escape.
    WriteFile(root +
                  "/gr\xC3\xBC\xC3\x9F"
                  "e.txt",
              "umlaut\n");
    WriteFile(root + "/\xE6\x97\xA5\xE6\x9C\xAC.txt", "cjk\n");
}

void ExpectMatchesOracle(TVexaUnpack& z, const std::string& archive) {
    std::vector<OracleEntry> oracle = PythonInfoList(archive);
    ASSERT_FALSE(oracle.empty()) << "zipfile could not list " << archive;
    std::stable_sort(oracle.begin(), oracle.end(), [](const OracleEntry& a, const OracleEntry& b) {
        return a.headerOffset < b.headerOffset;
    });
    ASSERT_EQ(z.Count(), static_cast<int>(oracle.size()));
    for (int i = 0; i < z.Count(); ++i) {
        const OracleEntry& e = oracle[static_cast<size_t>(i)];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(z.FullName(i), e.name);
        EXPECT_EQ(z.Pathname(i) + z.Filename(i), e.name);
        if (!e.name.empty() && e.name.back() == '/') {
            EXPECT_EQ(z.Filename(i), "");
        }
        EXPECT_EQ(static_cast<uint64_t>(z.UnCompressedSize(i)), e.size);
        EXPECT_EQ(static_cast<uint64_t>(z.CompressedSize(i)), e.compressedSize);
        EXPECT_EQ(z.Crc(i), e.crc);
        EXPECT_EQ(z.CompressMethod(i), e.method);
        // zipfile gives the DOS time (two-second steps; Info-ZIP and 7-Zip round up), the reader
        // the exact time of a time block where there is one.
        const uint32_t dos =
            (static_cast<uint32_t>(e.year - 1980) << 25) | (static_cast<uint32_t>(e.month) << 21) |
            (static_cast<uint32_t>(e.day) << 16) | (static_cast<uint32_t>(e.hour) << 11) |
            (static_cast<uint32_t>(e.minute) << 5) | static_cast<uint32_t>(e.second / 2);
        TDateTime expected = 0;
        ASSERT_TRUE(TryDosDateTimeToDateTime(dos, expected));
        EXPECT_LE(std::abs(z.DateTime(i) - expected) * 86400.0, 2.001)
            << "listed " << z.DateTime(i) << ", DOS time " << expected;
        EXPECT_EQ(z.IsEncrypted(i), (e.flags & 1) != 0);
        EXPECT_EQ(z.FileHasComment(i), !e.comment.empty());
        EXPECT_EQ(z.FileComment(i), e.comment);
    }
}

uint32_t GetLE(const std::string& bytes, size_t at, int width) {
    uint32_t v = 0;
    // Starts at the highest byte and shifts it up: 50 4B 01 02 gives 0x02014B50. Widths above 4
    // would lose the upper bytes, and at() throws when the field runs past the end.
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(bytes.at(at + static_cast<size_t>(i)));
    return v;
}

void PutLE(std::string& bytes, size_t at, int width, uint64_t value) {
    // Lowest byte first: 0x1234 with width 2 is stored as 34 12. Bits beyond width are dropped,
    // and the string never grows.
    for (int i = 0; i < width; ++i)
        bytes.at(at + static_cast<size_t>(i)) = static_cast<char>(value >> (8 * i));
}

size_t FindEndRecord(const std::string& bytes) {
    return bytes.rfind(std::string("PK\x05\x06", 4));
}

std::vector<size_t> CentralHeaderOffsets(const std::string& bytes) {
    std::vector<size_t> offsets;
    const size_t end = FindEndRecord(bytes);
    // The directory's offset is a 4-byte field 16 bytes into the end record, so 20 bytes must be
    // present before it is read.
    if (end == std::string::npos || end + 20 > bytes.size()) return offsets;
    size_t at = GetLE(bytes, end + 16, 4);
    // The walk ignores the recorded entry count and ends at the first record without the
    // signature, normally the end record.
    while (at + 46 <= bytes.size() && GetLE(bytes, at, 4) == 0x02014b50) {
        offsets.push_back(at);
        // A header is 46 fixed bytes plus name, extra field and comment, whose lengths stand at
        // 28, 30 and 32. With the name "f0.txt" and nothing else, the next one starts 52 bytes on.
        at += 46 + GetLE(bytes, at + 28, 2) + GetLE(bytes, at + 30, 2) + GetLE(bytes, at + 32, 2);
    }
    return offsets;
}

bool MakePythonArchive(const std::string& path, int count, bool deflate) {
    // In Python, % and * bind equally from the left, so the formatted text is repeated: entry 0
    // holds "data 0 " 20 times, 140 bytes. The fixed time has an even second, which the two-second
    // DOS format stores exactly.
    return RunPython(R"PY(
import sys, zipfile
path, count, method = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with zipfile.ZipFile(path, 'w', method) as z:
    for i in range(count):
        info = zipfile.ZipInfo('f%d.txt' % i, (2020, 5, 17, 13, 45, 30))
        info.compress_type = method
        z.writestr(info, 'data %d ' % i * 20)
)PY",
                     {path, std::to_string(count), deflate ? "8" : "0"});
}

}  // namespace vexa::test
