// Writing archives in parts: split sets (mmBlocks), spanned parts through the disk events
// (mmSpan) and Split of an existing archive, judged by the peers, the reader and the bytes.
//
// Info-ZIP's zip -s 0 (3.0) cannot join an entry that crosses more than one part boundary,
// not even in a set zip itself wrote; sets that it is asked to join keep every entry within
// two parts, and 7-Zip checks the entries that run over several parts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/message_box.h"
#include "engine/vexa_pack.h"
#include "support/stream.h"
#include "testlib/bounded_child.h"
#include "testlib/pack_fixtures.h"
#include "testlib/peer_archives.h"
#include "testlib/reader_fixtures.h"
#include "testlib/split_sets.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::RandomBytesString;
using test::ReadFile;
using test::ReadSetEntries;
using test::StandardSetParts;
using test::TempDir;
using test::TemporaryFilesIn;
using test::WriteFile;

constexpr int64_t kPart = 64 * 1024;

using TTree = std::vector<std::pair<std::string, std::string>>;  // in packing order

int64_t SizeOf(const std::string& path) {
    return static_cast<int64_t>(std::filesystem::file_size(path));
}

// Writes the tree under dir/src; the names to pack, in its order.
std::vector<std::string> WriteTree(const TempDir& dir, const TTree& tree) {
    std::vector<std::string> list;
    for (const auto& [name, bytes] : tree) {
        WriteFile(dir / ("src/" + name), bytes);
        list.push_back(dir / ("src/" + name));
    }
    return list;
}

std::map<std::string, std::string> AsMap(const TTree& tree) {
    return {tree.begin(), tree.end()};
}

// Text that deflates to about a quarter.
std::string Text(size_t n, int seed) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += std::to_string(seed * 7919 + i * i) + " line\n";
    s.resize(n);
    return s;
}

// A writer of a split set out/set.z01 ... out/set.zip of the files under dir/src.
void SetUpSplit(TVexaPack& z, const TempDir& dir, int64_t blockSize) {
    ForceDirectories(dir / "out");
    z.SetZipName(dir / "out/set.zip");
    z.SetRootDir(dir / "src/");
    z.SetRelativePaths(true);
    z.SetMultiMode(mmBlocks);
    z.MultiZipInfo().SetBlockSize(blockSize);
}

// No part is larger than its limit, and each but the last is filled up to the few bytes of a
// header that did not fit any more.
void ExpectPartsFilled(const std::vector<std::string>& parts, int64_t firstLimit, int64_t limit) {
    for (size_t i = 0; i < parts.size(); ++i) {
        const int64_t size = SizeOf(parts[i]);
        const int64_t bound = i == 0 ? firstLimit : limit;
        EXPECT_LE(size, bound) << parts[i];
        if (i + 1 < parts.size()) {
            EXPECT_GE(size, bound - 1024) << parts[i];
        }
    }
}

void ExpectHeadersWhole(const std::vector<std::string>& parts, size_t entries) {
    const auto found = ReadSetEntries(parts);
    if (!test::HaveTool("python3")) return;
    EXPECT_EQ(found.size(), entries);
    for (const auto& [name, e] : found)
        EXPECT_TRUE(e.headerInPart) << name << " on part " << e.disk << " at " << e.offset;
}

// The reader unpacks the set, opened at lastPart, into dir/back: exactly the tree.
void ExpectReaderUnpacks(const TempDir& dir, const std::string& lastPart,
                         const std::map<std::string, std::string>& tree,
                         const std::string& password = "", TBlockMode mode = bmStandard) {
    TVexaUnpack reader;
    reader.SetBlockMode(mode);
    reader.SetZipName(lastPart);
    reader.SetPassword(password);
    reader.SetDestDir(dir / "back");
    reader.SetRecreateDirs(true);
    reader.SetDoAll(true);
    reader.SetOverwriteMode(Always);
    reader.UnZip();
    EXPECT_EQ(reader.FailedEntryCount(), 0);
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : test::ReadTree(dir / "back"))
        if (name.back() != '/') files[name] = bytes;
    EXPECT_EQ(files, tree);
}

// ---- split sets

TEST(SplitSet, PeersAndTheReaderReadEverySetBackByteForByte) {
    struct Case {
        const char* label;
        int level;
        std::string password;
        TEncryptStrength strength;
        int64_t blockSize;
        std::string big;  // packed first
    };
    const Case cases[] = {
        // The first entry is larger than a part but stays within two.
        {"stored", 0, "", esPKStandard, 2 * kPart, RandomBytesString(150000, 1)},
        {"deflated", 6, "", esPKStandard, 2 * kPart, RandomBytesString(150000, 2)},
        {"traditional encryption", 6, "secret", esPKStandard, 2 * kPart,
         RandomBytesString(150000, 3)},
        {"AES-256", 6, "secret", esAES256, 2 * kPart, RandomBytesString(150000, 4)},
        // One entry over five parts: for 7-Zip and the reader.
        {"entry over several parts, AES-128", 9, "pw", esAES128, kPart,
         RandomBytesString(300000, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        TTree tree = {{"big.bin", c.big}, {"empty.txt", ""}};
        for (int i = 0; i < 30; ++i)
            tree.push_back({"sub/t" + std::to_string(i) + ".txt", Text(20000 + 97 * i, i)});
        std::vector<std::string> list = WriteTree(dir, tree);
        list.push_back(dir / "src/sub/");  // a folder entry
        TVexaPack z;
        SetUpSplit(z, dir, c.blockSize);
        z.SetPackLevel(c.level);
        z.SetPassword(c.password);
        z.SetEncryptStrength(c.strength);
        z.FilesList() = list;
        ASSERT_EQ(z.Zip(), static_cast<int>(list.size()));

        const std::vector<std::string> parts = StandardSetParts(dir / "out/set");
        ASSERT_GE(parts.size(), 3u);
        EXPECT_EQ(test::ListFiles(dir / "out").size(), parts.size());  // no leftovers
        EXPECT_EQ(z.ZipName(), dir / "out/set.zip");
        EXPECT_EQ(z.NumDisks(), static_cast<int>(parts.size()));
        EXPECT_EQ(z.Count(), static_cast<int>(list.size()));
        EXPECT_EQ(ReadFile(parts[0]).substr(0, 4), std::string("PK\x07\x08", 4));
        ExpectPartsFilled(parts, c.blockSize, c.blockSize);
        ExpectHeadersWhole(parts, list.size());
        ExpectReaderUnpacks(dir, parts.back(), AsMap(tree), c.password);
        TempDir scratch;
        if (c.blockSize == kPart) {
            if (test::HaveTool("7zz")) {
                const std::string pw = " -p" + test::ShellQuote(c.password);
                EXPECT_EQ(test::RunCommand("7zz t -bd" + pw + " " + test::ShellQuote(parts.back()))
                              .exitCode,
                          0);
            }
        } else {
            test::ExpectPeersAcceptSet(parts.back(), scratch.path(), AsMap(tree), c.password,
                                       c.password.empty() || c.strength == esPKStandard);
        }
    }
}

TEST(SplitSet, SeventyThousandEntriesSpreadTheDirectoryOverParts) {
    TempDir dir;
    constexpr int kEntries = 70000;
    std::vector<std::unique_ptr<TMemoryStream>> streams;
    int next = 0;
    const auto streamFor = [&](int i) {
        auto s = std::make_unique<TMemoryStream>();
        const std::string bytes = std::to_string(i);
        s->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        streams.push_back(std::move(s));
        return streams.back().get();
    };
    TVexaPack z;
    SetUpSplit(z, dir, kPart);
    z.SetPackLevel(0);
    z.OnGetNextStream = [&](TVexaPack*, TStream*& stream, std::string& name) {
        if (++next >= kEntries) return;
        stream = streamFor(next);
        name = Format("d/e%05d.txt", next);
    };
    ASSERT_EQ(z.ZipFromStream(streamFor(0), "d/e00000.txt"), kEntries);

    const std::vector<std::string> parts = StandardSetParts(dir / "out/set");
    ExpectPartsFilled(parts, kPart, kPart);
    const auto entries = ReadSetEntries(parts);
    if (test::HaveTool("python3")) {
        ASSERT_EQ(entries.size(), static_cast<size_t>(kEntries));
        // The directory (about 4 MB) comes after the last local header and fills many parts.
        EXPECT_GT(parts.size(), entries.at("d/e69999.txt").disk + 30u);
    }
    TVexaUnpack reader;
    reader.SetZipName(parts.back());
    reader.ReadZip();
    EXPECT_EQ(reader.Count(), kEntries);
    TMemoryStream out;
    EXPECT_EQ(reader.UnZipToStream(&out, "d/e54321.txt"), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), out.Size()), "54321");
    if (test::HaveTool("7zz")) {
        EXPECT_EQ(test::RunCommand("7zz t -bd " + test::ShellQuote(parts.back())).exitCode, 0);
    }
    if (test::HaveTool("zip") && test::HaveTool("unzip")) {
        const std::string joined = dir / "joined.zip";
        ASSERT_EQ(test::RunCommand("zip -q -s 0 " + test::ShellQuote(parts.back()) + " --out " +
                                   test::ShellQuote(joined))
                      .exitCode,
                  0);
        EXPECT_EQ(test::RunCommand("unzip -tqq " + test::ShellQuote(joined)).exitCode, 0);
    }
}

TEST(SplitSet, NamesFollowTheBlockModeAndTheBaseName) {
    struct Case {
        const char* label;
        std::string zipName;
        TBlockMode mode;
        std::vector<std::string> names;  // of the parts, in order
    };
    const Case cases[] = {
        {"standard", "set.zip", bmStandard, {"set.z01", "set.z02", "set.zip"}},
        {"classic: the last part numbered too",
         "set.zip",
         bmClassic,
         {"set.001", "set.002", "set.003"}},
        {"the base ends at the first dot",
         "my.set.zip",
         bmStandard,
         {"my.z01", "my.z02", "my.zip"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const TTree tree = {{"a.bin", RandomBytesString(150000, 7)},
                            {"b.bin", RandomBytesString(30000, 8)}};
        TVexaPack z;
        SetUpSplit(z, dir, kPart);
        z.SetZipName(dir / ("out/" + c.zipName));
        z.SetBlockMode(c.mode);
        z.SetPackLevel(0);
        z.FilesList() = WriteTree(dir, tree);
        ASSERT_EQ(z.Zip(), 2);
        EXPECT_EQ(test::ListFiles(dir / "out"), c.names);
        EXPECT_EQ(z.ZipName(), dir / ("out/" + c.names.back()));
        ExpectReaderUnpacks(dir, dir / ("out/" + c.names.back()), AsMap(tree), "", c.mode);
    }
}

TEST(SplitSet, TheFirstPartKeepsItsReserveAndASetOfOnePartIsAnArchive) {
    struct Case {
        const char* label;
        int64_t firstBlockSize;
        int64_t saveOnFirstDisk;
        int64_t firstLimit;
    };
    const Case cases[] = {
        {"first part as large as the others", 0, 0, kPart},
        {"first block size", 30000, 0, 30000},
        {"room saved on the first part", 0, 20000, kPart - 20000},
        {"both", 50000, 20000, 30000},
    };
    const TTree tree = {{"a.bin", RandomBytesString(200000, 9)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        TVexaPack z;
        SetUpSplit(z, dir, kPart);
        z.SetPackLevel(0);
        z.MultiZipInfo().SetFirstBlockSize(c.firstBlockSize);
        z.MultiZipInfo().SetSaveOnFirstDisk(c.saveOnFirstDisk);
        z.FilesList() = WriteTree(dir, tree);
        ASSERT_EQ(z.Zip(), 1);
        const std::vector<std::string> parts = StandardSetParts(dir / "out/set");
        ExpectPartsFilled(parts, c.firstLimit, kPart);
        // The setting is what the caller set: a second run would not reserve twice.
        EXPECT_EQ(z.MultiZipInfo().SaveOnFirstDisk(), c.saveOnFirstDisk);
        ExpectReaderUnpacks(dir, parts.back(), AsMap(tree));
    }

    // What fits one part is an ordinary archive marked "PK00", with no configuration file.
    TempDir dir;
    const TTree small = {{"a.txt", Text(5000, 1)}, {"b.txt", Text(7000, 2)}};
    TVexaPack z;
    SetUpSplit(z, dir, kPart);
    z.MultiZipInfo().SetSaveZipInfoOnFirstDisk(true);
    z.FilesList() = WriteTree(dir, small);
    ASSERT_EQ(z.Zip(), 2);
    EXPECT_EQ(test::ListFiles(dir / "out"), std::vector<std::string>{"set.zip"});
    EXPECT_EQ(ReadFile(dir / "out/set.zip").substr(0, 4), "PK00");
    EXPECT_EQ(z.NumDisks(), 1);
    test::ExpectPeersAccept(dir / "out/set.zip");
    ExpectReaderUnpacks(dir, dir / "out/set.zip", AsMap(small));
}

TEST(SplitSet, TheConfigurationFileIsTheDirectoryAndTheEndRecord) {
    TempDir dir;
    TTree tree;
    for (int i = 0; i < 40; ++i)
        tree.push_back({"f" + std::to_string(i) + ".bin", RandomBytesString(5000, 20 + i)});
    TVexaPack z;
    SetUpSplit(z, dir, kPart);
    z.SetPackLevel(0);
    z.MultiZipInfo().SetSaveZipInfoOnFirstDisk(true);
    z.FilesList() = WriteTree(dir, tree);
    ASSERT_EQ(z.Zip(), 40);
    const std::vector<std::string> parts = StandardSetParts(dir / "out/set");
    ASSERT_GE(parts.size(), 3u);
    // Room for the directory's copy: per file its listed name and a central header, the end
    // record and 2048 bytes.
    int64_t reserve = 22 + 2048;
    for (const auto& [name, bytes] : tree)
        reserve += static_cast<int64_t>((dir / ("src/" + name)).size()) + 46;
    ExpectPartsFilled(parts, kPart - reserve, kPart);

    // In one piece there, the directory and the end record that close the set across its
    // parts: the parts' bytes one after another end in the same bytes.
    const std::string config = ReadFile(dir / "out/set.zfc");
    std::string joined;
    for (const std::string& part : parts) joined += ReadFile(part);
    ASSERT_GT(config.size(), 40u * 46);
    ASSERT_GT(joined.size(), config.size());
    EXPECT_EQ(config.substr(0, 4), "PK\x01\x02");
    EXPECT_TRUE(joined.substr(joined.size() - config.size()) == config);
}

TEST(SplitSet, EachEntryIsHalfReadAndHalfCopiedInThePercentages) {
    TempDir dir;
    const TTree tree = {{"a.bin", RandomBytesString(150000, 21)}, {"b.txt", Text(200000, 5)}};
    TVexaPack z;
    SetUpSplit(z, dir, kPart);
    z.SetPackLevel(0);  // the total stays as it was counted
    z.FilesList() = WriteTree(dir, tree);
    std::vector<int> file, total;
    std::vector<std::string> copies;
    z.OnFilePercentDone = [&](TVexaUnpack*, int p) { file.push_back(p); };
    z.OnTotalPercentDone = [&](TVexaUnpack*, int p) { total.push_back(p); };
    z.OnStartSpanCopy = [&](TVexaPack*, const std::string& name, int64_t) {
        copies.push_back(name);
        // Reading the entry took it to half way.
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(file.back(), 50);
    };
    ASSERT_EQ(z.Zip(), 2);
    EXPECT_EQ(copies, (std::vector<std::string>{"a.bin", "b.txt"}));
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), 100);
    ASSERT_GE(total.size(), 2u);
    EXPECT_TRUE(std::is_sorted(total.begin(), total.end()));
    // The copies end the count at 100 before the run's closing report.
    EXPECT_EQ(total[total.size() - 2], 100);
}

// ---- failures

TEST(SplitSet, AFailedRunLeavesNoPartAndTheOldArchive) {
    struct Case {
        const char* label;
        uint64_t fileLimit;  // 0: none
        int64_t blockSize;
        std::function<void(TVexaPack&)> setup;
        const char* error;
    };
    const Case cases[] = {
        // Files may not grow past 100 kB, as on a nearly full disk: each entry's data fit
        // the spill file, the first part does not fit.
        {"a part cannot be written", 100000, 1 << 20, [](TVexaPack&) {},
         "ENotEnoughRoom: Not enough room to write archive"},
        {"cancelled while data cross parts", 0, kPart,
         [](TVexaPack& z) {
             z.OnStartSpanCopy = [&z](TVexaPack*, const std::string& name, int64_t) {
                 if (name == "f3.bin") z.CancelTheOperation();
             };
         },
         "EUserCanceled: User Aborted Operation"},
        {"a record larger than a part", 0, 1000,
         [](TVexaPack& z) {
             z.OnStartZip = [](TVexaPack*, const std::string&, TZipHeaderInfo& h, bool&) {
                 h.set_filename(std::string(2000, 'n'));
             };
         },
         "ENotEnoughRoom: Not enough room to write archive: a record of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        TempDir temps;
        TTree tree;
        for (int i = 0; i < 8; ++i)
            tree.push_back({"f" + std::to_string(i) + ".bin", RandomBytesString(60000, 11 + i)});
        const std::vector<std::string> list = WriteTree(dir, tree);
        WriteFile(dir / "out/set.zip", "the old archive");
        test::ChildLimits limits;
        if (c.fileLimit != 0) limits.maxFileBytes = c.fileLimit;
        const test::ChildResult result = test::RunInBoundedChild(
            [&]() -> std::string {
                try {
                    TVexaPack z;
                    SetUpSplit(z, dir, c.blockSize);
                    z.SetTempPath(temps.path());
                    z.SetPackLevel(0);
                    z.FilesList() = list;
                    c.setup(z);
                    z.Zip();
                    return "no exception";
                } catch (const Exception& e) {
                    return std::string(e.ClassName()) + ": " + e.Message();
                }
            },
            limits);
        EXPECT_EQ(result.out.rfind(c.error, 0), 0u) << result.out;
        EXPECT_EQ(test::ListFiles(dir / "out"), std::vector<std::string>{"set.zip"});
        EXPECT_EQ(ReadFile(dir / "out/set.zip"), "the old archive");
        EXPECT_TRUE(test::ListFiles(temps.path()).empty());
    }
}

TEST(SplitSet, AnOldArchiveOfTheSameNameIsReplacedOnlyByTheCompleteSet) {
    TempDir dir;
    const TTree tree = {{"a.bin", RandomBytesString(150000, 14)}};
    WriteFile(dir / "out/set.zip", "the old archive");
    TVexaPack z;
    SetUpSplit(z, dir, kPart);
    z.SetPackLevel(0);
    z.FilesList() = WriteTree(dir, tree);
    bool oldSeenAtTheEnd = false;
    z.OnEndZip = [&](TVexaPack*, const std::string&, int64_t, int64_t, int64_t) {
        oldSeenAtTheEnd =
            ReadFile(dir / "out/set.zip") == "the old archive" && !FileExists(dir / "out/set.z01");
    };
    ASSERT_EQ(z.Zip(), 1);
    EXPECT_TRUE(oldSeenAtTheEnd);
    ExpectReaderUnpacks(dir, dir / "out/set.zip", AsMap(tree));
}

// ---- spanned parts

// Spanned parts go to the folders disk1, disk2 ... as to changed media; a disk's room is
// what the writer is told is free on it.
class SpanPack : public TVexaPack {
  public:
    int64_t FreeSpace = 100000;

  protected:
    int64_t DriveFreeSpace(const std::string&) override { return FreeSpace; }
};

TEST(SpanSet, EachDiskComesThroughTheEventsAndIsCompleteWhenTheNextIsAskedFor) {
    TempDir dir;
    const TTree tree = {{"a.bin", RandomBytesString(150000, 15)},
                        {"b.txt", Text(90000, 3)},
                        {"c.bin", RandomBytesString(80000, 16)}};
    const std::string disk = "set.zip";
    SpanPack z;
    z.SetZipName(dir / disk);
    z.SetRootDir(dir / "src/");
    z.SetRelativePaths(true);
    z.SetMultiMode(mmSpan);
    z.FilesList() = WriteTree(dir, tree);
    std::vector<int> asked, prepared;
    z.OnGetNextDisk = [&](TVexaUnpack*, int n, std::string& name) {
        asked.push_back(n);
        // The disk before is whole under its name by now.
        if (n > 1) {
            EXPECT_TRUE(FileExists(dir / ("disk" + std::to_string(n - 1) + "/" + disk)));
        }
        ForceDirectories(dir / ("disk" + std::to_string(n)));
        name = dir / ("disk" + std::to_string(n) + "/" + disk);
    };
    z.OnPrepareNextDisk = [&](TVexaPack*, int n) { prepared.push_back(n); };
    ASSERT_EQ(z.Zip(), 3);

    ASSERT_GE(prepared.size(), 3u);
    EXPECT_EQ(asked, prepared);
    for (size_t i = 0; i < prepared.size(); ++i) EXPECT_EQ(prepared[i], static_cast<int>(i) + 1);
    // The bytes of a spanned set are those of a split set: named so, peers read them.
    TempDir set;
    std::vector<std::string> parts;
    for (size_t i = 1; i <= prepared.size(); ++i) {
        const std::string from = dir / ("disk" + std::to_string(i) + "/" + disk);
        EXPECT_LE(SizeOf(from), 100000) << from;
        EXPECT_EQ(test::ListFiles(dir / ("disk" + std::to_string(i))),
                  std::vector<std::string>{disk});
        parts.push_back(i == prepared.size() ? set / "set.zip"
                                             : set / Format("set.z%2.2d", static_cast<int>(i)));
        WriteFile(parts.back(), ReadFile(from));
    }
    ExpectHeadersWhole(parts, tree.size());
    ExpectReaderUnpacks(dir, parts.back(), AsMap(tree));
    if (test::HaveTool("7zz")) {
        EXPECT_EQ(test::RunCommand("7zz t -bd " + test::ShellQuote(parts.back())).exitCode, 0);
    }
}

TEST(SpanSet, ADiskRequestWithoutAnAnswerCancelsAndLeavesNoTemporaryFile) {
    TempDir dir;
    TempDir temps;
    SpanPack z;
    z.SetZipName(dir / "disk1/set.zip");
    ForceDirectories(dir / "disk1");
    z.SetRootDir(dir / "src/");
    z.SetTempPath(temps.path());
    z.SetMultiMode(mmSpan);
    z.FilesList() = WriteTree(dir, {{"a.bin", RandomBytesString(150000, 17)}});
    // The first disk is taken as it is; nobody answers for the second.
    int questions = 0;
    z.OnHandleMessage = [&](TVexaUnpack*, int id, const std::string&, const std::string&, uint32_t,
                            int& answer) {
        EXPECT_EQ(id, 184);
        answer = ++questions == 1 ? IDOK : IDCANCEL;
    };
    try {
        z.Zip();
        ADD_FAILURE() << "no exception";
    } catch (const EUserCanceled& e) {
        EXPECT_EQ(e.Message(), "User canceled Zip operation");
    }
    // The first disk was handed over whole; it holds no end record, so it is no archive.
    EXPECT_EQ(test::ListFiles(dir / "disk1"), std::vector<std::string>{"set.zip"});
    TVexaUnpack reader;
    reader.SetZipName(dir / "disk1/set.zip");
    EXPECT_THROW(reader.ReadZip(), EIncompleteZip);
    EXPECT_EQ(reader.Count(), 0);
    EXPECT_TRUE(test::ListFiles(temps.path()).empty());
}

// ---- Split

// Archives of a dozen entries of 40 kB each: every entry fits a part, so zip -s 0 can join.
struct PeerArchive {
    const char* maker;
    const char* command;  // run in the tree's folder, making ../orig.zip
};

TEST(SplitOfAnArchive, SetsOfPeerArchivesKeepEveryEntrysBytes) {
    const PeerArchive makers[] = {
        {"zip", "zip -q -r ../orig.zip ."},
        {"7zz", "7zz a -bd -tzip -mx=5 ../orig.zip . >/dev/null"},
        // bsdtar writes data descriptors, which the set's headers take over.
        {"bsdtar", "bsdtar --format zip -cf ../orig.zip ."},
        {"tarnel", nullptr},
    };
    int checked = 0;
    for (const PeerArchive& m : makers) {
        SCOPED_TRACE(m.maker);
        if (m.command != nullptr && !test::HaveTool(m.maker)) continue;
        ++checked;
        TempDir dir;
        TTree tree;
        for (int i = 0; i < 12; ++i)
            tree.push_back({"t/f" + std::to_string(i) + ".dat",
                            i % 2 ? RandomBytesString(40000, 30 + i) : Text(40000, i)});
        const std::vector<std::string> list = WriteTree(dir, tree);
        if (m.command != nullptr) {
            ASSERT_EQ(test::RunCommand("cd " + test::ShellQuote(dir / "src") + " && " + m.command)
                          .exitCode,
                      0);
        } else {
            TVexaPack maker;
            maker.SetZipName(dir / "orig.zip");
            maker.SetRootDir(dir / "src/");
            maker.SetRelativePaths(true);
            maker.FilesList() = list;
            ASSERT_EQ(maker.Zip(), 12);
        }
        const std::string before = ReadFile(dir / "orig.zip");
        const auto original = ReadSetEntries({dir / "orig.zip"});

        TVexaPack z;
        z.SetZipName(dir / "orig.zip");
        z.SetDestDir(dir / "set/inner");  // made when missing
        z.MultiZipInfo().SetBlockSize(kPart);
        int kept = 0;
        z.OnUpdate = [&](TVexaPack*, TUpdateAction action, int) { kept += action == uaKeeping; };
        ASSERT_TRUE(z.Split(false));
        EXPECT_EQ(kept, static_cast<int>(original.size()));
        EXPECT_EQ(z.MultiMode(), mmNone);  // the writer's setting is back
        EXPECT_EQ(ReadFile(dir / "orig.zip"), before);

        const std::vector<std::string> parts = StandardSetParts(dir / "set/inner/orig");
        ASSERT_GE(parts.size(), 4u);
        EXPECT_EQ(z.ZipName(), parts.back());
        EXPECT_EQ(z.NumDisks(), static_cast<int>(parts.size()));
        ExpectPartsFilled(parts, kPart, kPart);
        const auto split = ReadSetEntries(parts);
        EXPECT_EQ(split.size(), original.size());
        for (const auto& [name, e] : original) {
            ASSERT_TRUE(split.count(name)) << name;
            EXPECT_EQ(split.at(name).rawSha, e.rawSha) << name;
            EXPECT_TRUE(split.at(name).headerInPart) << name;
            EXPECT_EQ(split.at(name).flags & 8, 0) << name;
        }
        TempDir scratch;
        test::ExpectPeersAcceptSet(parts.back(), scratch.path(), AsMap(tree));
        // The component reads the set it wrote, part after part.
        z.SetDestDir(dir / "back");
        z.SetRecreateDirs(true);
        z.SetDoAll(true);
        z.UnZip();
        EXPECT_EQ(z.FailedEntryCount(), 0)
            << z.FirstFailedEntry().Name << ": " << z.FirstFailedEntry().Reason;
        for (const auto& [name, bytes] : tree) EXPECT_EQ(ReadFile(dir / ("back/" + name)), bytes);
    }
    EXPECT_GT(checked, 0);
}

// An archive of the tree's files, stored, as dir/name.
void MakeStoredArchive(const TempDir& dir, const TTree& tree,
                       const std::string& name = "orig.zip") {
    TVexaPack maker;
    maker.SetZipName(dir / name);
    maker.SetRootDir(dir / "src/");
    maker.SetRelativePaths(true);
    maker.SetPackLevel(0);
    maker.FilesList() = WriteTree(dir, tree);
    ASSERT_EQ(maker.Zip(), static_cast<int>(tree.size()));
}

// Each entry of an archive (or of a set, opened at its last part) as a fresh reader extracts
// it: why it failed, empty when it extracts.
std::map<std::string, std::string> EntryVerdicts(const std::string& archive) {
    TVexaUnpack reader;
    reader.SetZipName(archive);
    reader.ReadZip();
    std::map<std::string, std::string> verdicts;
    for (int i = 0; i < reader.Count(); ++i) {
        uint8_t* buffer = nullptr;
        const bool ok =
            reader.UnZipToBufferByIndex(buffer, i) == 1 && reader.FailedEntryCount() == 0;
        std::free(buffer);
        verdicts[reader.FullName(i)] = ok ? "" : reader.FirstFailedEntry().Reason;
        reader.ClearSelected();
    }
    return verdicts;
}

TEST(SplitOfAnArchive, TheSetIsNamedByItsLastPartWhereverTheDirectoryLies) {
    // Parts from the end record's room up to the whole archive put the central headers on
    // the first, a middle or the last part, and the end record after them or on a part of its
    // own.
    TempDir dir;
    const TTree tree = {{"zero_crc.txt", "data"}, {"empty.txt", ""}};
    MakeStoredArchive(dir, tree);
    const int64_t size = SizeOf(dir / "orig.zip");
    bool endRecordAlone = false;
    for (int64_t block = 100; block <= size + 22; ++block) {
        SCOPED_TRACE("parts of " + std::to_string(block));
        TempDir out;
        TVexaPack z;
        z.SetZipName(dir / "orig.zip");
        z.SetDestDir(out / "set");
        z.MultiZipInfo().SetBlockSize(block);
        ASSERT_TRUE(z.Split(false));
        const std::vector<std::string> parts = StandardSetParts(out / "set/orig");
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(z.ZipName(), parts.back());
        EXPECT_EQ(z.NumDisks(), static_cast<int>(parts.size()));
        EXPECT_EQ(z.Count(), 2);
        endRecordAlone |= parts.size() > 2 && SizeOf(parts.back()) == 22;
        const std::map<std::string, std::string> passed = {{"zero_crc.txt", ""}, {"empty.txt", ""}};
        EXPECT_EQ(EntryVerdicts(z.ZipName()), passed);
        // The component goes on from that name with the set's directory.
        z.SetDestDir(out / "back");
        z.SetDoAll(true);
        z.UnZip();
        EXPECT_EQ(z.FailedEntryCount(), 0);
        EXPECT_EQ(ReadFile(out / "back/zero_crc.txt"), "data");
    }
    EXPECT_TRUE(endRecordAlone);
}

// Damaged archives: an entry that fails in the archive fails in the set, its bytes, sizes and
// CRC copied as they are, unless the archive does not tell where its data end; then nothing
// is cut.
struct DamagedArchive {
    const char* name;
    void (*make)(const TempDir& dir);
    const char* refusedFor;  // the entry named in the refusal, or nullptr
};

void MakeEntryCutShort(const TempDir& dir) {
    // Its last entry, streamed with a data descriptor, ends inside its data; the directory
    // after them is lost, so the reader finds the entries from their local headers.
    const std::string saved =
        test::SourceDir() + "/tests/fuzz/regressions/archives/descriptor-entry-cut-short.zip";
    WriteFile(dir / "orig.zip", ReadFile(saved));
}

void MakeWrongCrc(const TempDir& dir) {
    MakeStoredArchive(dir, {{"zero_crc.txt", "data"}, {"empty.txt", ""}});
    std::string bytes = ReadFile(dir / "orig.zip");
    const size_t central = test::CentralHeaderOffsets(bytes).at(0);
    test::PutLE(bytes, 14, 4, 0);
    test::PutLE(bytes, central + 16, 4, 0);
    WriteFile(dir / "orig.zip", bytes);
}

void MakeMethod99WithoutAesField(const TempDir& dir) {
    // Method 99 with no AES block names no real method: no copy may give it one.
    MakeStoredArchive(dir, {{"packed.txt", "not really AES"}, {"plain.txt", "plain"}});
    std::string bytes = ReadFile(dir / "orig.zip");
    test::PutLE(bytes, 8, 2, 99);
    test::PutLE(bytes, test::CentralHeaderOffsets(bytes).at(0) + 10, 2, 99);
    WriteFile(dir / "orig.zip", bytes);
}

void MakeSharedData(const TempDir& dir) {
    // The first entry stores the second's local header and data, and the directory leads
    // there for the second entry: its data lie inside the first's.
    MakeStoredArchive(dir, {{"second.txt", "own bytes"}}, "inner.zip");
    const std::string inner = ReadFile(dir / "inner.zip");
    const std::string record = inner.substr(0, test::CentralHeaderOffsets(inner).at(0));
    MakeStoredArchive(dir, {{"first.txt", record}, {"second.txt", "own bytes"}});
    std::string bytes = ReadFile(dir / "orig.zip");
    const uint32_t firstData = 30 + test::GetLE(bytes, 26, 2) + test::GetLE(bytes, 28, 2);
    test::PutLE(bytes, test::CentralHeaderOffsets(bytes).at(1) + 42, 4, firstData);
    WriteFile(dir / "orig.zip", bytes);
}

TEST(SplitOfAnArchive, AnEntryThatFailsInTheArchiveNeverPassesInTheSet) {
    const DamagedArchive cases[] = {
        {"descriptor entry cut short", MakeEntryCutShort, "three.txt"},
        {"declared CRC wrong", MakeWrongCrc, nullptr},
        {"method 99 without an AES block", MakeMethod99WithoutAesField, nullptr},
        {"data shared by two entries", MakeSharedData, "first.txt"},
    };
    for (const DamagedArchive& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir);
        const std::string before = ReadFile(dir / "orig.zip");
        const std::map<std::string, std::string> verdicts = EntryVerdicts(dir / "orig.zip");
        ASSERT_GE(verdicts.size(), 2u);
        TVexaPack z;
        z.SetZipName(dir / "orig.zip");
        z.SetDestDir(dir / "set");
        z.MultiZipInfo().SetBlockSize(100);
        if (c.refusedFor != nullptr) {
            EXPECT_FALSE(verdicts.at(c.refusedFor).empty());
            try {
                z.Split(false);
                ADD_FAILURE() << "the archive was cut";
            } catch (const EVexaPackException& e) {
                EXPECT_NE(e.Message().find(c.refusedFor), std::string::npos) << e.Message();
            }
            EXPECT_FALSE(DirectoryExists(dir / "set"));
            EXPECT_TRUE(TemporaryFilesIn(dir.path()).empty());
        } else {
            ASSERT_TRUE(z.Split(false));
            EXPECT_EQ(EntryVerdicts(z.ZipName()), verdicts);
            EXPECT_EQ(z.ZipName(), dir / "set/orig.zip");
            // Nor does any header of the set gain an AES block the archive did not have.
            std::string set;
            for (const std::string& part : StandardSetParts(dir / "set/orig"))
                set += ReadFile(part);
            const std::string aesBlock("\x01\x99\x07\x00", 4);
            EXPECT_EQ(set.find(aesBlock), std::string::npos);
        }
        EXPECT_EQ(ReadFile(dir / "orig.zip"), before);
    }
}

TEST(SplitOfAnArchive, ASetInTheArchivesPlaceOnlyWhenItMayGo) {
    TempDir dir;
    TTree tree;
    for (int i = 0; i < 6; ++i)
        tree.push_back({"f" + std::to_string(i), RandomBytesString(40000, i)});
    TVexaPack maker;
    maker.SetZipName(dir / "orig.zip");
    maker.SetRootDir(dir / "src/");
    maker.FilesList() = WriteTree(dir, tree);
    ASSERT_EQ(maker.Zip(), 6);
    const std::string before = ReadFile(dir / "orig.zip");

    // orig.z01 ... orig.zip beside it would replace it.
    TVexaPack z;
    z.SetZipName(dir / "orig.zip");
    z.MultiZipInfo().SetBlockSize(kPart);
    EXPECT_THROW(z.Split(false), EVexaPackException);
    EXPECT_EQ(ReadFile(dir / "orig.zip"), before);
    EXPECT_FALSE(FileExists(dir / "orig.z01"));
    EXPECT_TRUE(TemporaryFilesIn(dir.path()).empty());

    ASSERT_TRUE(z.Split(true));
    const std::vector<std::string> parts = StandardSetParts(dir / "orig");
    ASSERT_GE(parts.size(), 3u);
    EXPECT_EQ(parts.back(), dir / "orig.zip");
    EXPECT_TRUE(TemporaryFilesIn(dir.path()).empty());
    ExpectReaderUnpacks(dir, parts.back(), AsMap(tree));
}

}  // namespace
}  // namespace vexa
