#include "engine/reader/spanned_archive.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/format/le_bytes.h"
#include "engine/format/zip_header_info.h"
#include "support/exceptions.h"

namespace vexa {
namespace {

// A set of parts in memory, opened on request as the reader does: one part open at a time,
// a missing part raises its open error.
struct MemoryParts {
    std::vector<std::string> bytes;
    std::unique_ptr<TMemoryStream> open;
    std::vector<uint32_t> opened;

    TStream& Open(uint32_t part) {
        opened.push_back(part);
        if (part >= bytes.size()) throw EFOpenError("Cannot open part " + std::to_string(part));
        open = std::make_unique<TMemoryStream>();
        open->Write(bytes[part].data(), static_cast<int64_t>(bytes[part].size()));
        open->SetPosition(0);
        return *open;
    }
    TSpannedArchive Archive() {
        return TSpannedArchive(Open(0), 0, [this](uint32_t part) { return &Open(part); });
    }
};

std::string ReadString(TStream& s, int64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    out.resize(static_cast<size_t>(s.Read(out.data(), n)));
    return out;
}

TEST(SpannedArchive, ReadsAndSkipsGoOnInTheNextPart) {
    MemoryParts parts{{"abc", "", "defg", "hij"}};
    TSpannedArchive a = parts.Archive();
    EXPECT_EQ(ReadString(a, 5), "abcde");  // over an empty part
    EXPECT_EQ(a.Part(), 2u);
    EXPECT_EQ(a.Position(), 2);
    EXPECT_EQ(a.Seek(3, soCurrent), 1);  // a skip too
    EXPECT_EQ(a.Part(), 3u);
    EXPECT_EQ(ReadString(a, 2), "ij");
    // Past the last part: the next one is asked for and its open error stands.
    EXPECT_THROW(ReadString(a, 1), EFOpenError);
    EXPECT_EQ(parts.opened, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST(SpannedArchive, PositionsByPartAndOffset) {
    MemoryParts parts{{"abc", "defg", "hij"}};
    TSpannedArchive a = parts.Archive();
    a.SeekPart(2, 1);
    EXPECT_EQ(ReadString(a, 2), "ij");
    a.SeekPart(2, 0);  // the part already open is not opened again
    EXPECT_EQ(ReadString(a, 1), "h");
    a.SeekPart(1, 3);
    EXPECT_EQ(ReadString(a, 2), "gh");
    EXPECT_EQ(parts.opened, (std::vector<uint32_t>{0, 2, 1, 2}));
    // A step back before the start of a part returns into the part just left.
    EXPECT_EQ(a.Seek(-3, soCurrent), 2);
    EXPECT_EQ(a.Part(), 1u);
    EXPECT_EQ(ReadString(a, 3), "fgh");

    // A missing part is its open error; an opener that finds none ends the reads.
    EXPECT_THROW(a.SeekPart(7, 0), EFOpenError);
    MemoryParts two{{"ab", "cd"}};
    TSpannedArchive ends(two.Open(0), 0,
                         [&](uint32_t part) { return part < 2 ? &two.Open(part) : nullptr; });
    EXPECT_EQ(ReadString(ends, 9), "abcd");
    EXPECT_EQ(ends.Part(), 1u);
}

TEST(SpannedArchive, SinglePartPassesEverythingThrough) {
    TMemoryStream s;
    s.Write("abcdef", 6);
    TSpannedArchive a(s);
    a.SeekPart(5, 2);  // one part: the number does not matter
    EXPECT_EQ(ReadString(a, 9), "cdef");
    EXPECT_EQ(a.Seek(-2, soCurrent), 4);
    EXPECT_EQ(a.Size(), 6);
    EXPECT_EQ(a.Part(), 0u);
}

// A central header that the end of a part cuts anywhere (in its fixed part, its name or its
// extra field) is read whole, and leaves the archive at the start of its extra field.
TEST(SpannedArchive, CentralHeaderCutByThePartEnd) {
    central_file_header rec;
    rec.crc32 = 0xABCDEF01;
    rec.filename_length = 12;
    rec.extra_field_length = 8;
    le::Writer w;
    rec.Encode(w);
    w.Bytes(std::string_view("dir/file.txt"));
    w.Bytes(std::string_view("\x66\x66\x04\x00WXYZ", 8));
    const std::string whole(w.data().begin(), w.data().end());
    for (size_t cut : {size_t{0}, size_t{2}, size_t{45}, size_t{50}, size_t{62}}) {
        SCOPED_TRACE(cut);
        MemoryParts parts{{whole.substr(0, cut), whole.substr(cut)}};
        TSpannedArchive a = parts.Archive();
        TZipHeaderInfo h;
        ASSERT_TRUE(h.ReadCentralFromStream(a));
        EXPECT_EQ(h.crc32(), 0xABCDEF01u);
        EXPECT_EQ(h.directory() + h.filename(), "dir/file.txt");
        EXPECT_EQ(ReadString(a, 8), whole.substr(58));
    }
    // With no next part a cut header is not there, and the archive is back where it was.
    MemoryParts cutOnly{{whole.substr(0, 20)}};
    TSpannedArchive a(cutOnly.Open(0), 0, [](uint32_t) { return nullptr; });
    TZipHeaderInfo h;
    EXPECT_FALSE(h.ReadCentralFromStream(a));
    EXPECT_EQ(a.Position(), 0);
}

}  // namespace
}  // namespace vexa
