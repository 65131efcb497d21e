// The writer's output, byte for byte: a small archive built by three runs (new files, an
// update that keeps, replaces and adds entries, then a buffer and a stream) must equal the
// archive kept in tests/fixtures. Any change in what the writer emits (headers, extra blocks,
// descriptors, order, compressed data) shows here; a deliberate change regenerates the
// fixture with VEXA_WRITE_PACK_FIXTURE=1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/vexa_pack.h"
#include "testlib/pack_fixtures.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr uint32_t kDosTime = 0x5A2B6B45;  // a fixed DOS date and time for every entry

std::string Lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "line " + std::to_string(i % 37) + " of the text\n";
    return text;
}

void PackInto(TVexaPack& pack, const std::string& root) {
    pack.SetRootDir(root + "/");
    pack.SetRelativePaths(true);
    pack.NoCompressList() = {"*.dat"};
    // Times and modes are pinned, so the bytes depend on the writer alone.
    pack.OnStartZip = [](TVexaPack*, const std::string&, TZipHeaderInfo& H, bool&) {
        H.set_last_mod_file_date_time(kDosTime);
    };
}

std::string BuildArchive(const TempDir& dir) {
    const std::string root = dir / "src";
    WriteFile(root + "/a.txt", Lines(400));
    WriteFile(root + "/sub/b.bin", test::RandomBytesString(3000, 7));
    WriteFile(root + "/c.dat", Lines(50));
    WriteFile(root + "/sub/empty.txt", "");
    WriteFile(root + "/sub/\xC3\xBC-name.txt", "umlaut\n");
    for (const char* f : {"a.txt", "sub/b.bin", "c.dat", "sub/empty.txt", "sub/\xC3\xBC-name.txt"})
        chmod((root + "/" + f).c_str(), 0644);
    chmod((root + "/sub").c_str(), 0755);
    const std::string archive = dir / "out.zip";

    {
        TVexaPack pack;
        pack.SetZipName(archive);
        PackInto(pack, root);
        pack.FilesList() = {root + "/a.txt", root + "/sub/b.bin", root + "/c.dat"};
        EXPECT_EQ(pack.Zip(), 3);
    }
    WriteFile(root + "/a.txt", Lines(500));
    chmod((root + "/a.txt").c_str(), 0644);
    {
        TVexaPack pack;
        pack.SetZipName(archive);
        PackInto(pack, root);
        pack.SetZipAction(zaReplace);
        pack.FilesList() = {root + "/sub/", root + "/sub/empty.txt", root + "/a.txt",
                            root + "/sub/\xC3\xBC-name.txt"};
        EXPECT_EQ(pack.Zip(), 4);
    }
    {
        TVexaPack pack;
        pack.SetZipName(archive);
        PackInto(pack, root);
        const std::string buffer = Lines(30);
        EXPECT_EQ(pack.ZipFromBuffer(reinterpret_cast<const uint8_t*>(buffer.data()),
                                     static_cast<int32_t>(buffer.size()), "mem.txt"),
                  1);
        auto stream = std::make_unique<TMemoryStream>();
        const std::string streamed = test::RandomBytesString(2000, 9) + Lines(20);
        stream->WriteBuffer(streamed.data(), static_cast<int64_t>(streamed.size()));
        EXPECT_EQ(pack.ZipFromStream(std::move(stream), "stream.bin"), 1);
    }
    return archive;
}

TEST(VexaPackBytes, ASmallMultiEntryArchiveIsTheKeptOneByteForByte) {
    TempDir dir;
    const std::string archive = BuildArchive(dir);
    const std::string fixture = test::SourceDir() + "/tests/fixtures/pack_small_multi_entry.zip";
    if (std::getenv("VEXA_WRITE_PACK_FIXTURE") != nullptr) WriteFile(fixture, ReadFile(archive));
    const std::string written = ReadFile(archive);
    const std::string expected = ReadFile(fixture);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "the writer's bytes differ from " << fixture;
    test::ExpectPeersAccept(archive);
}

}  // namespace
}  // namespace vexa
