// The console program's lines as scripts read them: names from archives and folders printed
// escaped, one entry one line; option values that look like options; declared sizes past
// 2^63 in LIST; usage errors in option values; an update of an archive with two entries of
// one name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/crc32.h"
#include "testlib/pack_fixtures.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::ReadFile;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

struct CliRun {
    int exitCode;
    std::string out;  // standard output as printed
    std::string err;
    std::vector<std::string> Lines() const { return Split(out); }
    std::vector<std::string> ErrLines() const { return Split(err); }
    // Lines ended by '\n' only: a stray '\r' stays part of its line.
    static std::vector<std::string> Split(const std::string& text) {
        std::vector<std::string> lines;
        size_t from = 0;
        for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
            lines.push_back(text.substr(from, at - from));
        if (from < text.size()) lines.push_back(text.substr(from));
        return lines;
    }
};

// tarnel with args (shell syntax) run in folder, so relative paths may start with '-'.
CliRun RunIn(const TempDir& dir, const std::string& args) {
    const std::string errFile = dir / "stderr.txt";
    const test::CommandResult r =
        test::RunCommand("cd " + ShellQuote(dir.path()) + " && timeout 120 " +
                         ShellQuote(test::TarnelExe()) + " " + args + " 2>" + ShellQuote(errFile));
    return {r.exitCode, r.out, ReadFile(errFile)};
}

std::string Q(const std::string& s) {
    return ShellQuote(s);
}

// ---- archives written byte by byte: names as stored, sizes as declared

constexpr uint64_t kActual = UINT64_MAX - 1;  // declare the real size

struct RawEntry {
    std::string name;  // stored as it is, marked UTF-8
    std::string data;  // stored, no compression
    bool badCrc = false;
    uint64_t declaredSize = kActual;        // in the central header, through Zip64 when given
    uint64_t declaredCompressed = kActual;  // likewise
};

void Put(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string Zip64Block(const RawEntry& e) {
    std::string sizes;
    if (e.declaredSize != kActual) Put(sizes, e.declaredSize, 8);
    if (e.declaredCompressed != kActual) Put(sizes, e.declaredCompressed, 8);
    if (sizes.empty()) return "";
    std::string block;
    Put(block, 1, 2);
    Put(block, sizes.size(), 2);
    return block + sizes;
}

std::string RawArchive(const std::vector<RawEntry>& entries) {
    constexpr uint32_t kDosTime = 0x5A210000;  // 2025-01-01 00:00
    constexpr uint16_t kUtf8 = 0x0800;
    std::string body;
    std::string central;
    for (const RawEntry& e : entries) {
        uint32_t crc = Crc32Of({reinterpret_cast<const uint8_t*>(e.data.data()), e.data.size()});
        if (e.badCrc) crc ^= 0x5A5A5A5A;
        const std::string zip64 = Zip64Block(e);
        const auto offset = body.size();
        Put(body, 0x04034b50, 4);
        for (const uint64_t v : {20, int(kUtf8), 0}) Put(body, v, 2);
        Put(body, kDosTime, 4);
        Put(body, crc, 4);
        Put(body, e.data.size(), 4);
        Put(body, e.data.size(), 4);
        Put(body, e.name.size(), 2);
        Put(body, 0, 2);
        body += e.name + e.data;
        Put(central, 0x02014b50, 4);
        for (const uint64_t v : {(3 << 8) | 45, 45, int(kUtf8), 0}) Put(central, v, 2);
        Put(central, kDosTime, 4);
        Put(central, crc, 4);
        Put(central, e.declaredCompressed != kActual ? 0xFFFFFFFF : e.data.size(), 4);
        Put(central, e.declaredSize != kActual ? 0xFFFFFFFF : e.data.size(), 4);
        for (const uint64_t v : {e.name.size(), zip64.size(), size_t{0}, size_t{0}, size_t{0}})
            Put(central, v, 2);
        Put(central, 0100644u << 16, 4);
        Put(central, offset, 4);
        central += e.name + zip64;
    }
    std::string end;
    Put(end, 0x06054b50, 4);
    for (const uint64_t v : {size_t{0}, size_t{0}, entries.size(), entries.size()}) Put(end, v, 2);
    Put(end, central.size(), 4);
    Put(end, body.size(), 4);
    Put(end, 0, 2);
    return body + central + end;
}

// A name stored with what a terminal or a line reader would act on, and how tarnel prints it.
struct HostileName {
    const char* what;
    std::string stored;
    std::string printed;
};

std::vector<HostileName> HostileNames() {
    return {
        {"ESC", "esc\x1b[1A\x1b[2K\rFinish:OK.txt", "esc\\x1b[1A\\x1b[2K\\rFinish:OK.txt"},
        {"newline", "nl\nFinish:OK.txt", "nl\\nFinish:OK.txt"},
        {"carriage return", "cr\rFinish:OK.txt", "cr\\rFinish:OK.txt"},
        {"DEL", "del\x7f.txt", "del\\x7f.txt"},
        {"C1 controls",
         "c1\xC2\x85\xC2\x9B"
         "2J.txt",
         "c1\\xc2\\x85\\xc2\\x9b2J.txt"},
        {"tab and NUL-free C0", "tab\t\x07.txt", "tab\\t\\x07.txt"},
        {"backslash", "back\\nslash.txt", "back\\\\nslash.txt"},
        {"UTF-8 letters",
         "gr\xC3\xBC\xC3\x9F"
         "e.txt",
         "gr\xC3\xBC\xC3\x9F"
         "e.txt"},
    };
}

// No byte of text can move a terminal's cursor or end a line: no C0 but the line ends, no
// DEL, no C1 as UTF-8.
void ExpectOnlyPrintable(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        EXPECT_TRUE((b >= 0x20 && b != 0x7F) || b == '\n') << "byte " << int(b) << " at " << i;
        if (b == 0xC2 && i + 1 < text.size()) {
            EXPECT_GT(static_cast<unsigned char>(text[i + 1]), 0x9F) << "C1 at " << i;
        }
    }
}

TEST(TarnelLines, ListPrintsEachEntryOnOneLineWithItsNameEscaped) {
    TempDir dir;
    std::vector<RawEntry> entries;
    for (const HostileName& n : HostileNames()) entries.push_back({n.stored, "data"});
    entries.push_back({"dir/plain.txt", "x"});
    entries.push_back({"bad\xFF\xFE.txt", "y"});  // claims UTF-8 and is none
    WriteFile(dir / "names.zip", RawArchive(entries));
    const CliRun r = RunIn(dir, "-Action LIST -i names.zip -ExitCode");
    EXPECT_EQ(r.exitCode, 0);
    ExpectOnlyPrintable(r.out);
    const std::vector<std::string> lines = r.Lines();
    ASSERT_EQ(lines.size(), entries.size() + 2) << r.out;  // the header and the total
    for (size_t i = 0; i < HostileNames().size(); ++i) {
        SCOPED_TRACE(HostileNames()[i].what);
        const size_t mark = lines[i + 1].find("  - ");  // the last column before the name
        ASSERT_NE(mark, std::string::npos) << lines[i + 1];
        EXPECT_EQ(lines[i + 1].substr(mark + 4), HostileNames()[i].printed);
    }
    EXPECT_NE(lines.back().find(std::to_string(entries.size()) + " entries"), std::string::npos);
}

// One entry with a name that tries to pass for the outcome, and a CRC that fails: TEST, FIX
// and -Verbose name it escaped, and the last line is the failure.
TEST(TarnelLines, TestAndFixNameAFailedEntryOnTheirOwnLines) {
    TempDir dir;
    for (const HostileName& n : HostileNames()) {
        SCOPED_TRACE(n.what);
        WriteFile(dir / "bad.zip", RawArchive({{"good.txt", "fine"}, {n.stored, "data", true}}));
        CliRun r = RunIn(dir, "-Action TEST -i bad.zip -ExitCode -Verbose");
        EXPECT_EQ(r.exitCode, 1);
        ExpectOnlyPrintable(r.out);
        ExpectOnlyPrintable(r.err);
        ASSERT_FALSE(r.Lines().empty());
        EXPECT_EQ(r.Lines().back(), "Failed:1 entry failed, first: " + n.printed + " (CRC error)");
        EXPECT_EQ(r.ErrLines(), std::vector<std::string>{"failed " + n.printed + ": CRC error"});

        r = RunIn(dir, "-Action FIX -i bad.zip -o fixed.zip -ExitCode -Quiet");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "Finish:OK\n");
        ExpectOnlyPrintable(r.err);
        EXPECT_EQ(r.ErrLines(),
                  std::vector<std::string>{"Left out 1 damaged entry, first: " + n.printed});
    }
}

TEST(TarnelLines, VerboseUnzipAndZipPrintNamesEscaped) {
    TempDir dir;
    std::vector<RawEntry> entries;
    for (const HostileName& n : HostileNames()) entries.push_back({n.stored, "data"});
    WriteFile(dir / "names.zip", RawArchive(entries));
    CliRun r = RunIn(dir, "-Action UNZIP -i names.zip -o out -ExitCode -Verbose -Quiet");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Finish:OK\n");
    ExpectOnlyPrintable(r.err);
    std::vector<std::string> expected;
    for (const HostileName& n : HostileNames()) expected.push_back("extracted out/" + n.printed);
    EXPECT_EQ(r.ErrLines(), expected);

    // Names on the file system are any bytes: the same names, one that is no UTF-8, and a
    // FIFO that -All leaves out with a line.
    const std::string invalid = "bad\xFF\xFE.txt";
    WriteFile(dir / ("out/" + invalid), "z");
    ASSERT_EQ(mkfifo((dir / "out/fifo\nFinish:OK").c_str(), 0600), 0);
    r = RunIn(dir, "-Action ZIP -i out -o again.zip -ExitCode -Verbose -Quiet -All");
    EXPECT_EQ(r.exitCode, 1);  // the FIFO is left out
    EXPECT_EQ(r.out, "");
    ExpectOnlyPrintable(r.err);
    const std::vector<std::string> err = r.ErrLines();
    EXPECT_EQ(err.size(), HostileNames().size() + 2) << r.err;
    for (const HostileName& n : HostileNames())
        EXPECT_NE(std::find(err.begin(), err.end(), "added out/" + n.printed), err.end()) << n.what;
    EXPECT_NE(std::find(err.begin(), err.end(), "added out/bad\\xff\\xfe.txt"), err.end()) << r.err;
    EXPECT_NE(r.err.find("Skipped out/fifo\\nFinish:OK: it is not a regular file\n"),
              std::string::npos)
        << r.err;
}

TEST(TarnelLines, AFailureThatQuotesAPathKeepsToOneLine) {
    TempDir dir;
    const std::string name = "fifo\nFinish:OK\x1b[1A\xFF";
    ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
    const CliRun r = RunIn(dir, "-Action COPYFILE -i " + Q(name) + " -o copy -ExitCode");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out,
              "EFOpenError: Cannot open file \"fifo\\nFinish:OK\\x1b[1A\\xff\". Not a regular "
              "file\n");
}

// ---- option values

TEST(TarnelLines, TheWordAfterAnOptionIsItsValue) {
    TempDir dir;
    WriteFile(dir / "tree/a.txt", "alpha\n");
    CliRun r = RunIn(dir, "-Action ZIP -i tree -o -o.zip -ExitCode -Quiet");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(std::filesystem::exists(dir / "-o.zip"));

    // -i's value looks like -o: the output is still out.
    r = RunIn(dir, "-Action UNZIP -i -o.zip -o out -ExitCode -Quiet");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(ReadFile(dir / "out/a.txt"), "alpha\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "-o"));

    // A password that starts like -o: the output is still y.zip, and it opens with it.
    r = RunIn(dir, "-Action ZIP -Password -ofoo -i tree -o y.zip -ExitCode -Quiet");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "-i"));
    EXPECT_EQ(RunIn(dir, "-Action TEST -i y.zip -Password -ofoo -Quiet").out, "Finish:OK\n");
    EXPECT_EQ(RunIn(dir, "-Action TEST -i y.zip -Password ofoo -Quiet -ExitCode").exitCode, 1);

    // -h as a value is a value: no help, an input of that name that does not exist.
    r = RunIn(dir, "-Action LIST -i -h -ExitCode");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "FInputPath not exitssssss~~~\n");
    EXPECT_EQ(r.err, "");
}

TEST(TarnelLines, AMissingOrBadOptionValueIsAUsageError) {
    TempDir dir;
    WriteFile(dir / "tree/a.txt", "alpha\n");
    struct Case {
        const char* what;
        std::string args;
        std::string out;  // standard output
    } cases[] = {
        {"-i last", "-Action LIST -i", ""},
        {"-o last", "-Action ZIP -i tree -o", ""},
        {"-Password last", "-Action ZIP -i tree -o x.zip -Password", ""},
        {"negative threads", "-Action ZIP -i tree -o x.zip -Threads -1",
         "EConvertError: Invalid thread count \"-1\" (-Threads 0 for one per core, or 1 to "
         "9999)\n"},
        {"threads of UNZIP", "-Action UNZIP -i x.zip -o out -Threads many",
         "EConvertError: Invalid thread count \"many\" (-Threads 0 for one per core, or 1 to "
         "9999)\n"},
        {"parts of no size", "-Action ZIP -i tree -o x.zip -Split 0",
         "EConvertError: Invalid part size \"0\" (-Split 100k, 10m, 2g or a number of bytes)\n"},
        {"unknown cipher", "-Action ZIP -i tree -o x.zip -Password p -Encrypt rot13",
         "EConvertError: Unknown encryption \"rot13\" (-Encrypt AES256|AES192|AES128|ZipCrypto)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliRun r = RunIn(dir, "-ExitCode " + c.args);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.out, c.out);
        if (c.out.empty()) {
            EXPECT_NE(r.err.find("needs a value"), std::string::npos) << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "x.zip"));
        EXPECT_EQ(RunIn(dir, c.args).exitCode, 0) << "only -ExitCode makes it count";
    }
}

// ---- sizes

TEST(TarnelLines, ListSizesAndTotalsAreUnsignedAndSaturate) {
    TempDir dir;
    constexpr uint64_t kHalf = 1ULL << 63;
    const std::vector<RawEntry> entries = {
        {"largest.bin", "a", false, UINT64_MAX, kActual},
        {"half1.bin", "bb", false, kHalf, kHalf - 1},
        {"half2.bin", "ccc", false, kHalf, kHalf - 1},
    };
    WriteFile(dir / "huge.zip", RawArchive(entries));
    const CliRun r = RunIn(dir, "-Action LIST -i huge.zip -ExitCode");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::vector<std::string> lines = r.Lines();
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[1].substr(0, 33), "18446744073709551615            1");
    EXPECT_EQ(lines[2].substr(0, 40), "9223372036854775808 9223372036854775807 ");
    EXPECT_EQ(lines[4], "18446744073709551615 18446744073709551615  3 entries");

    // Two halves make 2^64 exactly, which is past the largest too; the compressed side adds
    // up without reaching it.
    WriteFile(dir / "halves.zip", RawArchive({entries[1], entries[2]}));
    EXPECT_EQ(RunIn(dir, "-Action LIST -i halves.zip").Lines().back(),
              "18446744073709551615 18446744073709551614  2 entries");
}

// ---- updating an archive that holds two entries of one name

TEST(TarnelLines, UpdatingAnArchiveWithTwoEntriesOfOneNameSaysSoAndKeepsIt) {
    TempDir dir;
    const std::string archive = dir / "dup.zip";
    WriteFile(archive, RawArchive({{"a.txt", "one"}, {"b.txt", "bee"}, {"a.txt", "two"}}));
    const std::string before = ReadFile(archive);
    WriteFile(dir / "other/c.txt", "sea");
    WriteFile(dir / "same/a.txt", "new");  // would replace one of the two
    for (const char* folder : {"other", "same"}) {
        SCOPED_TRACE(folder);
        const CliRun r =
            RunIn(dir, std::string("-Action ZIP -i ") + folder + " -o dup.zip -ExitCode -Quiet");
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out,
                  "EListError: Cannot update \"dup.zip\": it holds more than one entry "
                  "named \"a.txt\"; it is left as it was\n");
        EXPECT_EQ(ReadFile(archive), before);
        EXPECT_TRUE(test::TemporaryFilesIn(dir.path()).empty());
    }
    // Reading it is no update: every entry comes out (the later one last).
    const CliRun r = RunIn(dir, "-Action TEST -i dup.zip -ExitCode -Quiet");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Finish:OK\n");
}

}  // namespace
}  // namespace vexa
