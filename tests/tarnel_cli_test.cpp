// The console program for people and scripts, run through the built tarnel: usage, LIST,
// TEST, the exit codes of -ExitCode, -Quiet and -Verbose, and jobs that outlive a reader who
// stopped reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testlib/pack_fixtures.h"
#include "testlib/peer_archives.h"
#include "testlib/split_sets.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"

namespace vexa {
namespace {

using test::ReadFile;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

struct CliRun {
    int exitCode;
    std::vector<std::string> out;
    std::string err;
};

// tarnel with args (shell syntax) and whatever follows them on the command line; a run
// that hangs is stopped after two minutes (124).
CliRun RunCli(const TempDir& dir, const std::string& args, const std::string& tail = "") {
    const std::string errFile = dir / "stderr.txt";
    const test::CommandResult r = test::RunCommand("timeout 120 " + ShellQuote(test::TarnelExe()) +
                                                   " " + args + " 2>" + ShellQuote(errFile) + tail);
    return {r.exitCode, test::SplitLines(r.out), ReadFile(errFile)};
}

std::string Q(const std::string& s) {
    return ShellQuote(s);
}

// A small tree and an archive of it made by tarnel.
std::string PackedTree(const TempDir& dir) {
    WriteFile(dir / "tree/a.txt", "alpha\n");
    WriteFile(dir / "tree/sub/b.txt", std::string(5000, 'b'));
    const std::string archive = dir / "tree.zip";
    RunCli(dir, "-Action ZIP -i " + Q(dir / "tree") + " -o " + Q(archive));
    return archive;
}

TEST(TarnelCli, UsageGoesToStandardErrorAndOnlyExitCodeMakesItCount) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string args;
        int exitCode;  // under -ExitCode
    } cases[] = {
        {"no arguments", "", 0},  // -ExitCode alone is an argument: see below
        {"-h", "-h", 0},
        {"--help", "--help", 0},
        {"-?", "'-?'", 0},
        {"no action", "-i x -o y", 3},
        {"unknown action", "-Action MOVE -i x -o y", 3},
        {"unknown option", "-Action ZIP -i x -o y -Bogus 1", 3},
        {"stray argument", "-Action ZIP -i x -o y extra", 3},
        {"level above 9", "-Action ZIP -i x -o y -Level 10", 3},
        {"level not a number", "-Action ZIP -i x -o y -Level fast", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliRun r = RunCli(dir, c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("Usage: tarnel -Action"), std::string::npos) << r.err;
        if (std::string(c.what) == "no arguments") continue;
        r = RunCli(dir, c.args + " -ExitCode");
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(r.out.empty());
    }
    const CliRun version = RunCli(dir, "--version");
    ASSERT_EQ(version.out.size(), 1u);
    EXPECT_EQ(version.out[0].rfind("tarnel ", 0), 0u) << version.out[0];
}

// LIST of archives made by every peer tells the names, sizes and CRCs the oracle reads.
TEST(TarnelCli, ListShowsWhatThePeersWrote) {
    TempDir dir;
    WriteFile(dir / "tree/a.txt", "alpha\n");
    WriteFile(dir / "tree/sub/b.txt", std::string(5000, 'b'));
    WriteFile(dir / "tree/sub/c.bin", test::RandomBytesString(3000, 1));
    const std::string tree = Q(dir / "tree");
    struct Maker {
        const char* tool;
        std::string command;
    } makers[] = {
        {"zip", "cd " + tree + " && zip -qr " + Q(dir / "zip.zip") + " ."},
        {"7zz", "cd " + tree + " && 7zz a -tzip -bso0 -bsp0 " + Q(dir / "7zz.zip") + " ."},
        {"bsdtar", "cd " + tree + " && bsdtar --format zip -cf " + Q(dir / "bsdtar.zip") + " ."},
        {"python3", "cd " + tree + " && python3 -c \"import zipfile,os\nwith zipfile.ZipFile(" +
                        "'" + dir / "python3.zip" +
                        "','w',zipfile.ZIP_DEFLATED) as z:\n for r,ds,fs in os.walk('.'):\n"
                        "  for f in fs: z.write(os.path.join(r,f))\""},
    };
    int checked = 0;
    for (const Maker& m : makers) {
        if (!test::HaveTool(m.tool)) continue;
        SCOPED_TRACE(m.tool);
        const std::string archive = dir / (std::string(m.tool) + ".zip");
        ASSERT_EQ(test::RunCommand(m.command).exitCode, 0) << m.command;
        const CliRun r = RunCli(dir, "-Action LIST -i " + Q(archive) + " -ExitCode");
        EXPECT_EQ(r.exitCode, 0);
        std::map<std::string, std::string> listed;  // name -> "size crc"
        for (size_t i = 1; i + 1 < r.out.size(); ++i) {
            char method[16], date[16], time[16], crc[16], mark[4];
            long long size = 0, packed = 0;
            int used = 0;
            ASSERT_EQ(std::sscanf(r.out[i].c_str(), "%lld %lld %15s %15s %15s %15s %3s %n", &size,
                                  &packed, method, date, time, crc, mark, &used),
                      7)
                << r.out[i];
            listed[r.out[i].substr(static_cast<size_t>(used))] = std::to_string(size) + " " + crc;
        }
        std::map<std::string, std::string> expected;
        for (const test::OracleEntry& e : test::PythonInfoList(archive)) {
            char crc[16];
            std::snprintf(crc, sizeof crc, "%08x", e.crc);
            expected[e.name] = std::to_string(e.size) + " " + crc;
        }
        EXPECT_EQ(listed, expected);
        EXPECT_NE(r.out.back().find(std::to_string(expected.size()) + " entries"),
                  std::string::npos)
            << r.out.back();
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no peer to make archives";
}

TEST(TarnelCli, TestChecksEveryEntryAndNamesTheBadOnes) {
    TempDir dir;
    const std::string archive = PackedTree(dir);
    CliRun r = RunCli(dir, "-Action TEST -i " + Q(archive) + " -ExitCode");
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), "Finish:OK");

    // One byte of a.txt's data changed: its CRC fails, the other entry still passes.
    std::string bytes = ReadFile(archive);
    const size_t at = bytes.find("alpha");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'A';
    WriteFile(dir / "bad.zip", bytes);
    r = RunCli(dir, "-Action TEST -i " + Q(dir / "bad.zip") + " -ExitCode -Verbose -Quiet");
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(r.out.size(), 1u);  // -Quiet: no percentages
    EXPECT_EQ(r.out[0], "Failed:1 entry failed, first: a.txt (CRC error)");
    EXPECT_NE(r.err.find("failed a.txt: CRC error"), std::string::npos) << r.err;
}

TEST(TarnelCli, ExitCodesSayWhatHappened) {
    TempDir dir;
    const std::string archive = PackedTree(dir);
    WriteFile(dir / "not.zip", "this is no archive");
    struct Case {
        const char* what;
        std::string args;
        int exitCode;
    } cases[] = {
        {"ZIP done", "-Action ZIP -i " + Q(dir / "tree") + " -o " + Q(dir / "new.zip"), 0},
        {"UNZIP done", "-Action UNZIP -i " + Q(archive) + " -o " + Q(dir / "out"), 0},
        {"COPYFILE done", "-Action COPYFILE -i " + Q(archive) + " -o " + Q(dir / "copy"), 0},
        {"missing input", "-Action UNZIP -i " + Q(dir / "none.zip") + " -o " + Q(dir / "o"), 2},
        {"not an archive", "-Action UNZIP -i " + Q(dir / "not.zip") + " -o " + Q(dir / "o"), 2},
        {"LIST of no archive", "-Action LIST -i " + Q(dir / "not.zip"), 2},
        {"no output", "-Action COPYFILE -i " + Q(archive), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RunCli(dir, c.args + " -ExitCode").exitCode, c.exitCode);
        EXPECT_EQ(RunCli(dir, c.args).exitCode, 0);
    }
}

TEST(TarnelCli, VerboseTellsEachEntryOnStandardError) {
    TempDir dir;
    const std::string archive = PackedTree(dir);
    CliRun r = RunCli(
        dir, "-Action UNZIP -i " + Q(archive) + " -o " + Q(dir / "out") + " -Verbose -Quiet");
    EXPECT_EQ(r.out, std::vector<std::string>{"Finish:OK"});
    EXPECT_NE(r.err.find("extracted "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b.txt"), std::string::npos) << r.err;
    r = RunCli(dir, "-Action ZIP -i " + Q(dir / "tree") + " -o " + Q(dir / "v.zip") + " -Verbose");
    EXPECT_NE(r.err.find("added "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a.txt"), std::string::npos) << r.err;
}

// -Level chooses the deflate level (0 stores everything); whatever the level, data deflate
// would not make smaller are stored.
TEST(TarnelCli, LevelChoosesTheDeflateLevelAndZeroStores) {
    TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 400000; ++i)
        text += "row " + std::to_string(i * 7919 % 100003) + " of a table\n";
    WriteFile(dir / "tree/text.txt", text);
    WriteFile(dir / "tree/noise.bin", test::RandomBytesString(200000, 3));
    std::map<std::string, uint64_t> textSize;
    for (const char* level : {"0", "1", "9", ""}) {
        SCOPED_TRACE(level);
        const std::string archive = dir / ("l" + std::string(level) + ".zip");
        const std::string option = level[0] == '\0' ? "" : " -Level " + std::string(level);
        CliRun r = RunCli(
            dir, "-Action ZIP -i " + Q(dir / "tree") + " -o " + Q(archive) + option + " -ExitCode");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto entries = test::PythonInfoList(archive);
        ASSERT_EQ(entries.size(), 2u);
        for (const test::OracleEntry& e : entries) {
            const bool deflated = level != std::string("0") && e.name == "text.txt";
            EXPECT_EQ(e.method, deflated ? 8 : 0) << e.name;
            if (e.name == "text.txt") textSize[level] = e.compressedSize;
            // The flags tell the fastest and the strongest level, as zip's do.
            EXPECT_EQ(e.flags & 0x6, level == std::string("9")            ? 0x2
                                     : level[0] == '1' || level[0] == '0' ? 0x4
                                                                          : 0)
                << e.name;
        }
        test::ExpectPeersAccept(archive);
    }
    EXPECT_EQ(textSize["0"], text.size());
    EXPECT_LT(textSize["9"], textSize["1"]);
    EXPECT_LT(textSize[""], textSize["1"]);
}

// A reader who stops after the first line (head -1) never cuts the job short.
TEST(TarnelCli, AClosedStandardOutputNeverStopsAJob) {
    TempDir dir;
    const std::string big = test::RandomBytesString(24 << 20, 3);
    WriteFile(dir / "big.bin", big);
    CliRun r =
        RunCli(dir, "-Action COPYFILE -i " + Q(dir / "big.bin") + " -o " + Q(dir / "copy.bin"),
               " | head -1");
    EXPECT_EQ(r.out.size(), 1u);
    EXPECT_TRUE(ReadFile(dir / "copy.bin") == big);

    for (int i = 0; i < 300; ++i)
        WriteFile(dir / "many/f" + std::to_string(i) + ".txt", std::string(2000, 'x'));
    RunCli(dir, "-Action ZIP -i " + Q(dir / "many") + " -o " + Q(dir / "many.zip"));
    r = RunCli(dir, "-Action UNZIP -i " + Q(dir / "many.zip") + " -o " + Q(dir / "out"),
               " | head -1");
    EXPECT_EQ(r.out.size(), 1u);
    EXPECT_EQ(test::ListFiles(dir / "out").size(), 300u);
}

// The copy takes the destination's name only when it is whole: a copy that fails (here:
// the file-size limit kills it) leaves the old destination as it was, and the next run
// clears what the killed one left.
TEST(TarnelCli, AFailedCopyKeepsTheOldDestination) {
    TempDir dir;
    const std::string data = test::RandomBytesString(1 << 20, 4);
    WriteFile(dir / "in.bin", data);
    WriteFile(dir / "out.bin", "the old one");
    const std::string copy =
        "-Action COPYFILE -i " + Q(dir / "in.bin") + " -o " + Q(dir / "out.bin");
    test::RunCommand("ulimit -f 100; " + ShellQuote(test::TarnelExe()) + " " + copy);
    EXPECT_EQ(ReadFile(dir / "out.bin"), "the old one");
    RunCli(dir, copy);
    EXPECT_TRUE(ReadFile(dir / "out.bin") == data);
    EXPECT_EQ(test::ListFiles(dir.path()).size(), 3u);  // in.bin, out.bin, stderr.txt

    // Through a link: the link stays and leads to the copy.
    WriteFile(dir / "real.bin", "old");
    ASSERT_EQ(::symlink("real.bin", (dir / "link.bin").c_str()), 0);
    RunCli(dir, "-Action COPYFILE -i " + Q(dir / "in.bin") + " -o " + Q(dir / "link.bin"));
    EXPECT_TRUE(ReadFile(dir / "real.bin") == data);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
}

// What find(1) says of a tree: type, permission bits, path, link text; one line each.
std::string Listing(const std::string& root) {
    return test::RunCommand("cd " + Q(root) +
                            " && find . -mindepth 1 -printf '%y %m %p %l\\n' | sort")
        .out;
}

// -All packs the tree as it is, and every peer that restores modes and links gives the same
// tree back: dotless and hidden files, empty folders, links as links, execute bits.
TEST(TarnelCli, AllPacksTheWholeTreeForThePeersToRestore) {
    TempDir dir;
    const std::string tree = dir / "tree";
    WriteFile(tree + "/Makefile", "all:\n");
    WriteFile(tree + "/.hidden", "h");
    WriteFile(tree + "/.config/settings", "s");
    WriteFile(tree + "/sub/x.txt", "x");
    WriteFile(tree + "/run", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((tree + "/run").c_str(), 0755), 0);
    ASSERT_TRUE(ForceDirectories(tree + "/empty/deeper"));
    ASSERT_EQ(::symlink("sub/x.txt", (tree + "/file-link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (tree + "/folder-link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (tree + "/dangling").c_str()), 0);
    const std::string archive = dir / "all.zip";
    const CliRun r =
        RunCli(dir, "-Action ZIP -i " + Q(tree) + " -o " + Q(archive) + " -All -ExitCode");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string expected = Listing(tree);
    for (const test::PeerUnpack& p : test::UnpackWithModePeers(archive, dir / "by")) {
        SCOPED_TRACE(p.tool);
        ASSERT_TRUE(p.ok) << p.command;
        EXPECT_EQ(Listing(p.folder), expected);
    }
    // Python sets no modes and makes no links: the same files, a link as a file of its text.
    if (test::HavePython()) {
        ASSERT_TRUE(test::RunPython(
            "import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n",
            {archive, dir / "by-python"}));
        EXPECT_EQ(ReadFile(dir / "by-python/Makefile"), "all:\n");
        EXPECT_EQ(ReadFile(dir / "by-python/.config/settings"), "s");
        EXPECT_EQ(ReadFile(dir / "by-python/file-link"), "sub/x.txt");
        EXPECT_TRUE(DirectoryExists(dir / "by-python/empty/deeper"));
    }
    // Without -All the dot rule holds: Makefile and run are no files to it, and sub is walked
    // once (through the link or by its name, whichever comes first).
    const std::string plain = dir / "plain.zip";
    RunCli(dir, "-Action ZIP -i " + Q(tree) + " -o " + Q(plain));
    std::vector<std::string> names;
    for (const test::OracleEntry& e : test::PythonInfoList(plain)) names.push_back(e.name);
    ASSERT_EQ(names.size(), 1u) << "dot rule";
    EXPECT_TRUE(names[0] == "sub/x.txt" || names[0] == "folder-link/x.txt") << names[0];
}

TEST(TarnelCli, SplitWritesASetThatUnzipAndThePeersRead) {
    TempDir dir;
    const std::string tree = dir / "tree";
    // Every file fits a part, so that zip -s 0 can join the set (see split_sets.h).
    WriteFile(tree + "/big.bin", test::RandomBytesString(100000, 1));
    for (int i = 0; i < 20; ++i)
        WriteFile(tree + "/sub/t" + std::to_string(i) + ".txt",
                  test::RandomBytesString(30000, 2 + i));
    WriteFile(dir / "out/set.zip", "the old archive");
    const CliRun r = RunCli(dir, "-Action ZIP -i " + Q(tree) + " -o " + Q(dir / "out/set.zip") +
                                     " -Split 128k -ExitCode -Quiet");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> parts = test::StandardSetParts(dir / "out/set");
    ASSERT_GE(parts.size(), 3u);
    EXPECT_EQ(test::ListFiles(dir / "out").size(), parts.size());
    for (const std::string& part : parts) EXPECT_LE(std::filesystem::file_size(part), 131072u);
    const CliRun back = RunCli(
        dir, "-Action UNZIP -i " + Q(parts.back()) + " -o " + Q(dir / "back") + " -ExitCode");
    EXPECT_EQ(back.exitCode, 0) << back.err;
    ASSERT_FALSE(back.out.empty());
    EXPECT_EQ(back.out.back(), "Finish:OK");
    const auto packed = test::ReadTree(tree);
    EXPECT_EQ(test::ReadTree(dir / "back"), packed);
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : packed)
        if (name.back() != '/') files[name] = bytes;
    test::ExpectPeersAcceptSet(parts.back(), dir.path(), files);

    // Sizes as zip -s takes them; anything else is refused, as a usage error, before anything
    // is written.
    for (const char* size : {"12q", "0", "k", "99999999999999999g"}) {
        SCOPED_TRACE(size);
        const CliRun bad = RunCli(dir, "-Action ZIP -i " + Q(tree) + " -o " + Q(dir / "bad.zip") +
                                           " -Split " + size + " -ExitCode");
        EXPECT_EQ(bad.exitCode, 3);
        ASSERT_FALSE(bad.out.empty());
        EXPECT_EQ(bad.out.back().rfind("EConvertError: Invalid part size", 0), 0u)
            << bad.out.back();
        EXPECT_TRUE(test::ListFiles(dir.path() + "/out").size() == parts.size());
        EXPECT_FALSE(FileExists(dir / "bad.zip"));
    }
}

}  // namespace
}  // namespace vexa
