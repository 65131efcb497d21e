// Extraction into memory and into a caller's stream, the choice of entries (names,
// patterns, selection, everything) and the run's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "engine/vexa_unpack.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::TempDir;

// Entries of the archive every test here reads, in physical order.
const std::vector<std::pair<std::string, std::string>>& Entries() {
    // Built once, at the first call. The tests use the positions as entry indexes (2 is "src/a.c",
    // 4 is "data.bin"), so adding or moving an item changes their expected counts and indexes.
    static const std::vector<std::pair<std::string, std::string>> entries = [] {
        std::vector<std::pair<std::string, std::string>> e{
            {"docs/readme.txt", "docs readme"},
            {"readme.txt", "top readme"},
            {"src/a.c", "int a;"},
            {"src/b.h", "int b;"},
            {"data.bin", test::RandomBytesString(2500, 9)},
        };
        return e;
    }();
    return entries;
}

// googletest builds a new fixture object for each test, so handlers, selections and settings left
// on the reader by one test do not reach the next.
class ExtractMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string script =
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
            "for i in range(2, len(sys.argv), 2):\n"
            "    z.writestr(sys.argv[i], open(sys.argv[i + 1], 'rb').read())\n"
            "z.close()\n";
        // The script takes the archive path first and then pairs of entry name and payload file,
        // which is why it steps through argv by two from index 2.
        std::vector<std::string> args{FDir / "m.zip"};
        int n = 0;
        for (const auto& [name, data] : Entries()) {
            // Payload files are numbered, not named after the entries: entry names hold folders,
            // and two of them end in "readme.txt".
            const std::string file = FDir / ("payload" + std::to_string(n++));
            test::WriteFile(file, data);
            args.push_back(name);
            args.push_back(file);
        }
        ASSERT_TRUE(test::RunPythonIn(FDir.path(), script, args));
        FUnpack.SetZipName(FDir / "m.zip");
        FUnpack.ReadZip();
        ASSERT_EQ(FUnpack.Count(), 5);
    }

    // Declared before the reader, so it is destroyed after it: the folder with the archive
    // outlives the object reading from it.
    TempDir FDir;
    TVexaUnpack FUnpack;
};

TEST_F(ExtractMemory, IntoMemoryTheExtractionAllocatesOrUsesTheCallersBuffer) {
    uint8_t* buffer = nullptr;
    ASSERT_EQ(FUnpack.UnZipToBuffer(buffer, "data.bin"), 1);
    ASSERT_NE(buffer, nullptr);
    const std::string& data = Entries()[4].second;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), data.size()), data);
    // The byte at index 2500 belongs to the block, so an allocated block is at least one byte
    // larger than the entry.
    EXPECT_EQ(buffer[data.size()], 0);  // one zero byte after the data
    std::free(buffer);

    // The 0xEE filling shows how far the extraction writes. Entry 2 is six bytes long, so bytes 0
    // to 5 change and byte 6 must stay: a caller's buffer gets no closing zero.
    std::vector<uint8_t> mine(100, 0xEE);
    uint8_t* given = mine.data();
    ASSERT_EQ(FUnpack.UnZipToBufferByIndex(given, 2), 1);
    EXPECT_EQ(given, mine.data());
    EXPECT_EQ(std::string(mine.begin(), mine.begin() + 6), "int a;");
    EXPECT_EQ(mine[6], 0xEE);
    EXPECT_EQ(FUnpack.NumSelected(), 0);  // the selection mark was consumed

    // A blank name and a name that matches nothing both give 0 and leave the pointer null, so the
    // caller has nothing to free.
    uint8_t* none = nullptr;
    EXPECT_EQ(FUnpack.UnZipToBuffer(none, "   "), 0);
    EXPECT_EQ(FUnpack.UnZipToBuffer(none, "missing.txt"), 0);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ExtractMemory, BufferedExtractionHandsOverEachFullBuffer) {
    struct Call {
        int amountUsed;
        int bufferNum;
        // The value of Quit on entry to the handler; it is true for the last part of the entry.
        bool quitPreset;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    std::string collected;
    std::vector<uint8_t> chunk(1000);
    // 2500 bytes in buffers of 1000 make three calls: two full ones and a last one with 500 bytes.
    FUnpack.SetBufferLength(1000);
    FUnpack.OnGetNextBuffer = [&](TVexaUnpack*, uint8_t*& Buffer, const std::string& FName,
                                  int AmountUsed, int BufferNum, bool& Quit) {
        EXPECT_EQ(FName, "data.bin");
        // Quit is recorded as it arrives, before a handler could change it.
        calls.push_back({AmountUsed, BufferNum, Quit});
        collected.append(reinterpret_cast<char*>(Buffer), static_cast<size_t>(AmountUsed));
        // The handler names the buffer for the next part. The same one can serve again because its
        // bytes have just been appended to collected.
        Buffer = chunk.data();
    };
    uint8_t* buffer = chunk.data();
    EXPECT_EQ(FUnpack.UnZipToBuffer(buffer, "data.bin"), 1);
    EXPECT_EQ(calls, (std::vector<Call>{{1000, 1, false}, {1000, 2, false}, {500, 3, true}}));
    EXPECT_EQ(collected, Entries()[4].second);

    // A handler that quits early ends the entry; it still counts as extracted.
    calls.clear();
    FUnpack.OnGetNextBuffer = [&](TVexaUnpack*, uint8_t*&, const std::string&, int AmountUsed,
                                  int BufferNum, bool& Quit) {
        calls.push_back({AmountUsed, BufferNum, Quit});
        Quit = true;
    };
    buffer = chunk.data();
    // The handler quits after the first 1000 bytes, so the remaining 1500 are not handed over, yet
    // the result is 1 and not a failure.
    EXPECT_EQ(FUnpack.UnZipToBuffer(buffer, "data.bin"), 1);
    EXPECT_EQ(calls, (std::vector<Call>{{1000, 1, false}}));

    // Without a handler a full buffer is never overrun.
    FUnpack.OnGetNextBuffer = nullptr;
    // The chunk holds 1000 bytes and nobody empties it, so the first 1000 of the 2500 bytes stay
    // in it.
    buffer = chunk.data();
    EXPECT_EQ(FUnpack.UnZipToBuffer(buffer, "data.bin"), 1);
    EXPECT_EQ(std::string(chunk.begin(), chunk.end()), Entries()[4].second.substr(0, 1000));
}

TEST_F(ExtractMemory, IntoACallersStream) {
    TMemoryStream stream;
    EXPECT_EQ(FUnpack.UnZipToStream(&stream, "readme.txt"), 1);
    EXPECT_EQ(std::string(stream.Data().begin(), stream.Data().end()), "top readme");

    // Several matching entries follow one another.
    TMemoryStream both;
    // The pattern matches entries 2 and 3. Their bytes are joined in archive order with nothing
    // between them, so the caller has to know the sizes to part them.
    EXPECT_EQ(FUnpack.UnZipToStream(&both, "src/*"), 2);
    EXPECT_EQ(std::string(both.Data().begin(), both.Data().end()), "int a;int b;");

    TMemoryStream byIndex;
    EXPECT_EQ(FUnpack.UnZipToStreamByIndex(&byIndex, 0), 1);
    EXPECT_EQ(std::string(byIndex.Data().begin(), byIndex.Data().end()), "docs readme");
    // A null stream or an empty name gives 0, while an index past the end throws: with five
    // entries the last valid index is 4.
    EXPECT_EQ(FUnpack.UnZipToStream(nullptr, "readme.txt"), 0);
    EXPECT_EQ(FUnpack.UnZipToStream(&stream, ""), 0);
    EXPECT_THROW(FUnpack.UnZipToStreamByIndex(&stream, 5), EListError);
}

TEST_F(ExtractMemory, FilesListChoosesByFullNameAndIsEmptiedAfterEveryRun) {
    // The cases fix the matching rules. Case is ignored; "readme.txt" does not match
    // "docs/readme.txt", as the whole stored name is compared; '*' runs across '/'; "<a-b>" stands
    // for one character of a range and '?' for any one; a line without a match does no harm; an
    // empty list chooses nothing.
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> chosen;
    } cases[] = {
        {{"DOCS/README.TXT"}, {"docs/readme.txt"}},     {{"readme.txt"}, {"readme.txt"}},
        {{"*.txt"}, {"docs/readme.txt", "readme.txt"}}, {{"src/<a-b>.?"}, {"src/a.c", "src/b.h"}},
        {{"nothing", "*.bin"}, {"data.bin"}},           {{}, {}},
    };
    for (const Case& c : cases) {
        TempDir out;
        FUnpack.SetDestDir(out.path());
        FUnpack.SetRecreateDirs(true);
        FUnpack.SetFilesList(c.lines);
        // Starts at -1 so that an event reporting 0 can be told from an event that was not raised;
        // the empty list expects both events with 0.
        int infoFiles = -1;
        FUnpack.OnStartUnZipInfo = [&](TVexaUnpack*, int NumFiles, int64_t, bool&) {
            infoFiles = NumFiles;
        };
        int completed = -1;
        FUnpack.OnUnZipComplete = [&](TVexaUnpack*, int FileCount) { completed = FileCount; };
        EXPECT_EQ(FUnpack.UnZip(), static_cast<int>(c.chosen.size()));
        EXPECT_EQ(infoFiles, static_cast<int>(c.chosen.size()));
        EXPECT_EQ(completed, static_cast<int>(c.chosen.size()));
        std::vector<std::string> files;
        for (const auto& [name, bytes] : test::ReadTree(out.path())) {
            if (name.back() != '/') files.push_back(name);
        }
        // ReadTree yields names in sorted order, while the table lists them in archive order.
        std::vector<std::string> expected = c.chosen;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
        EXPECT_TRUE(FUnpack.FilesList().empty());
    }
}

TEST_F(ExtractMemory, SelectionAndEverything) {
    TempDir out;
    FUnpack.SetDestDir(out.path());
    FUnpack.SetRecreateDirs(true);
    FUnpack.SetSelected(1, true);
    FUnpack.SetSelected(4, true);
    // Counts the two marked entries and clears their marks, so the next run would find nothing
    // selected without DoAll.
    EXPECT_EQ(FUnpack.UnZipSelected(), 2);
    EXPECT_EQ(FUnpack.NumSelected(), 0);
    EXPECT_EQ(test::ReadTree(out.path()).size(), 2u);

    // Entries 1 and 4 already lie in the folder from the run above; with Always they are written
    // again and count towards the five.
    FUnpack.SetOverwriteMode(Always);
    FUnpack.SetDoAll(true);
    EXPECT_EQ(FUnpack.UnZipSelected(), 5);  // with DoAll the selection does not matter

    bool stopped = false;
    FUnpack.OnStartUnZipInfo = [&](TVexaUnpack*, int, int64_t, bool& StopNow) {
        // Stopping here ends the run before its first entry. The result is 0, and the completion
        // event still comes, with 0.
        StopNow = stopped = true;
    };
    int completed = -1;
    FUnpack.OnUnZipComplete = [&](TVexaUnpack*, int FileCount) { completed = FileCount; };
    EXPECT_EQ(FUnpack.UnZip(), 0);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(completed, 0);
}

TEST_F(ExtractMemory, ExceptionsAndCancelStillCompleteTheRun) {
    TempDir out;
    FUnpack.SetDestDir(out.path());
    FUnpack.SetRecreateDirs(true);
    FUnpack.SetDoAll(true);
    // DoAll outweighs this list: the run reaches index 2 with two entries done, while the list
    // alone would have given one. The list is emptied even though the run ends in an exception.
    FUnpack.SetFilesList({"readme.txt"});
    int completed = -1;
    FUnpack.OnUnZipComplete = [&](TVexaUnpack*, int FileCount) { completed = FileCount; };
    FUnpack.OnStartUnZip = [](TVexaUnpack*, int FileIndex, std::string&, bool&) {
        if (FileIndex == 2) throw EUserCanceled("stop at the third");
    };
    EXPECT_THROW(FUnpack.UnZip(), EUserCanceled);
    EXPECT_EQ(completed, 2);
    EXPECT_TRUE(FUnpack.FilesList().empty());
    EXPECT_FALSE(FUnpack.Busy());
    EXPECT_EQ(FUnpack.Count(), 5);  // the directory stays

    // A cancel is honoured at the next block read, and the run still completes.
    FUnpack.OnStartUnZip = nullptr;
    // The call only asks for the stop; the exception comes later, out of UnZip, when one entry has
    // already been counted.
    FUnpack.OnFilePercentDone = [](TVexaUnpack* Sender, int) { Sender->CancelTheOperation(); };
    FUnpack.SetOverwriteMode(Always);
    try {
        FUnpack.UnZip();
        ADD_FAILURE() << "the cancel was not honoured";
    } catch (const EUserCanceled& e) {
        EXPECT_EQ(e.Message(), "User Aborted Operation");
    }
    EXPECT_EQ(completed, 1);
    // Left in place, this handler would cancel the next run as well.
    FUnpack.OnFilePercentDone = nullptr;

    // Skipping in OnStartUnZip leaves no trace and no count.
    FUnpack.OnStartUnZip = [](TVexaUnpack*, int FileIndex, std::string&, bool& Skip) {
        // Indexes 0, 2 and 4 are skipped, which leaves entries 1 and 3 and a count of two.
        Skip = FileIndex % 2 == 0;
    };
    EXPECT_EQ(FUnpack.UnZip(), 2);
    EXPECT_EQ(completed, 2);
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// A declared size is a claim: memory and a caller's stream get only what the data hold, and
// an entry that falls short of its claim is not delivered.
TEST(ExtractMemoryClaims, AHugeClaimOnFortyFourBytesAllocatesNothingLikeIt) {
    TempDir dir;
    // Offset 24 of a central header is the uncompressed size. 0xFFFFFFF0 stays below 0xFFFFFFFF,
    // the value that refers to a Zip64 block, so it is read as a plain size of almost 4 GiB.
    ASSERT_TRUE(test::RunPythonIn(dir.path(), R"(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('big.txt', b'x' * 44)
raw = bytearray(open(sys.argv[1], 'rb').read())
cd = raw.find(b'PK\x01\x02')
struct.pack_into('<I', raw, cd + 24, 0xFFFFFFF0)  # ~4 GiB claimed
open(sys.argv[1], 'wb').write(raw)
)",
                                  {dir / "claim.zip"}));
    TVexaUnpack unpack;
    unpack.SetZipName(dir / "claim.zip");
    unpack.ReadZip();
    uint8_t* block = nullptr;
    EXPECT_EQ(unpack.UnZipToBuffer(block, "big.txt"), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(unpack.FailedEntryCount(), 1);
    EXPECT_EQ(unpack.FirstFailedEntry().Reason, "data shorter than declared");
    TMemoryStream stream;
    EXPECT_EQ(unpack.UnZipToStream(&stream, "big.txt"), 0);
    // A stream cannot take bytes back: the 44 bytes that did arrive stay in it although the entry
    // counts as failed, so callers must look at the result and not at the stream's size.
    EXPECT_EQ(stream.Size(), 44);
}

}  // namespace
}  // namespace vexa
