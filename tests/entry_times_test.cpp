// Entry times as the peers keep them: the extended timestamp (UT) written beside the DOS time,
// the NTFS time, then UT, then DOS taken when reading, and a re-dated entry's time blocks.
// The packing machine and the unpacking one are in different zones throughout: a DOS time
// alone would come out shifted by the difference.
#include "engine/format/entry_times.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/vexa_pack.h"
#include "engine/vexa_unpack.h"
#include "platform/platform.h"
#include "support/stream.h"
#include "testlib/test_util.h"
#include "vexa/zip.hpp"

namespace vexa {
namespace {

using test::HaveTool;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// POSIX zone rules, so that no time-zone database is needed.
constexpr const char* kTokyo = "JST-9";
// A POSIX rule counts hours west of Greenwich as positive, so "JST-9" is nine hours ahead of UTC
// and this zone eight hours behind it. Its summer time runs from the second Sunday of March to the
// first Sunday of November.
constexpr const char* kLosAngeles = "PST8PDT,M3.2.0,M11.1.0";

// The zone of this process for the library's own calls, put back on every exit.
class ScopedTimeZone {
  public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be good once the variable is changed. tzset then makes the C library take up
    // the new rule for the local-time calls that follow.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) FOld = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was not set is removed again rather than set to an empty string, since the
    // two states are not the same to a child process or to tzset.
    ~ScopedTimeZone() {
        if (FOld)
            ::setenv("TZ", FOld->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would put the old zone back a second time, possibly while another scope still relies
    // on its own.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> FOld;
};

// Sets access and modification time alike, on a link itself rather than on what it points to. The
// ASSERT leaves only this helper: the calling test goes on with a failure recorded.
void SetTime(const std::string& path, int64_t seconds, long nanoseconds = 0) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(seconds);
    ts[0].tv_nsec = ts[1].tv_nsec = nanoseconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A path that cannot be read gives {-1, 0}, which equals none of the times expected here, so a
// file that was never extracted shows up as a wrong time instead of stopping the test.
TFileTime TimeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {-1, 0};
    return {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

// Quoted for the shell, so the result can be joined directly into a command line.
std::string Tarnel() {
    return ShellQuote(test::TarnelExe());
}

// What the peers write is in whole seconds for UT and in 100 ns for NTFS; odd seconds show
// what a DOS time alone would lose.
struct TreeFile {
    std::string name;  // a folder's ends in '/'
    int64_t seconds;
    long nanoseconds;
};
// The nanoseconds cover both outcomes of cutting to 100 ns: 123456789 loses its last two digits,
// while 500 comes through whole. The folders are entries in their own right, so their times are
// checked too.
const std::vector<TreeFile> kTree = {
    {"a.txt", 1700000001, 123456789},      // 2023-11-14 22:13:21 UTC
    {"sub/b.txt", 1600000003, 987654321},  // 2020-09-13
    {"sub/deeper/c.txt", 1000000007, 500}, {"sub/deeper/", 1100000009, 0},
    {"sub/", 1200000011, 250000000},
};

// The tree below root, dated once every file is written (folders last, deepest first).
void MakeTree(const std::string& root) {
    // Folders are passed over here because they come into being along with the files inside them.
    for (const TreeFile& f : kTree)
        if (f.name.back() != '/') WriteFile(root + "/" + f.name, "bytes of " + f.name + "\n");
    // This must be a second pass: creating a file changes the modification time of the folder
    // around it, so a folder dated earlier would lose its date again.
    for (const TreeFile& f : kTree) SetTime(root + "/" + f.name, f.seconds, f.nanoseconds);
}

// Every file and folder of the tree below root has its time, to the second or, where
// nanoseconds is set, to the 100 ns of NTFS times.
void ExpectTreeTimes(const std::string& root, const std::string& who, bool toTheTick = false) {
    // With toTheTick the fraction is cut, not rounded: 123456789 / 100 * 100 gives 123456700.
    // Without it the fraction is not looked at, since UT has no room for one.
    for (const TreeFile& f : kTree) {
        const TFileTime t = TimeOf(root + "/" + f.name);
        EXPECT_EQ(t.Seconds, f.seconds) << who << ": " << f.name;
        if (toTheTick) {
            EXPECT_EQ(t.Nanoseconds, static_cast<uint32_t>(f.nanoseconds / 100 * 100))
                << who << ": " << f.name;
        }
    }
}

// The time blocks of every entry, read by Python from the archive's bytes: name, then the
// central UT time, the local UT time, the central and the local NTFS modification time
// ("-" for none).
struct BlockTimes {
    // Kept as the decimal text the script prints, so that "-" can stand beside numbers; tests
    // compare with std::to_string of the expected value.
    std::string centralUt, localUt, centralNtfs, localNtfs;
};
// Writes the script into scratch, runs it and reads one row per entry from its output. If Python
// fails or cannot read the archive, the map comes back empty or short, so callers check its size
// or the name before using at(). Rows are split at white space, so entry names must not contain
// any.
std::map<std::string, BlockTimes> TimeBlocksOf(const std::string& archive,
                                               const std::string& scratch) {
    const std::string script = scratch + "/time_blocks.py";
    // The central blocks come from zipfile, the local ones straight from the bytes: the two
    // lengths at offset 26 of the 30-byte local header tell where the name ends and how long the
    // extra field is. A UT time counts only if flag bit 0 is set. In the NTFS block four reserved
    // bytes are skipped before its attributes are walked. Because none of this uses the library, a
    // mistake shared by its writer and its reader would still show.
    WriteFile(script, R"(import struct, sys, zipfile
def times(extra):
    ut, nt, i = '-', '-', 0
    while i + 4 <= len(extra):
        tag, size = struct.unpack_from('<HH', extra, i)
        d = extra[i + 4:i + 4 + size]
        if tag == 0x5455 and len(d) >= 5 and d[0] & 1:
            ut = str(struct.unpack_from('<I', d, 1)[0])
        if tag == 0x000a:
            j = 4
            while j + 4 <= len(d):
                t, s = struct.unpack_from('<HH', d, j)
                if t == 1 and s >= 24:
                    nt = str(struct.unpack_from('<Q', d, j + 4)[0])
                j += 4 + s
        i += 4 + size
    return ut, nt
f = open(sys.argv[1], 'rb')
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    f.seek(info.header_offset)
    n, m = struct.unpack_from('<HH', f.read(30), 26)
    f.seek(info.header_offset + 30 + n)
    cu, cn = times(info.extra)
    lu, ln = times(f.read(m))
    print(info.filename, cu, lu, cn, ln)
)");
    std::map<std::string, BlockTimes> blocks;
    std::istringstream lines(
        RunCommand("python3 " + ShellQuote(script) + " " + ShellQuote(archive)).out);
    std::string name;
    BlockTimes b;
    while (lines >> name >> b.centralUt >> b.localUt >> b.centralNtfs >> b.localNtfs)
        blocks[name] = b;
    return blocks;
}

// NTFS time counts 100 ns steps from 1601, and the constant is the distance from there to 1970.
// For 1700000001 s and 1234567 ns the fraction gives 12345 steps and the result is
// 133444736010012345; read back, that is 1234500 ns. Seconds before 1970 are negative and still
// give a positive result for the dates used here.
uint64_t FileTimeOf(int64_t seconds, long nanoseconds) {
    return static_cast<uint64_t>(seconds * 10000000 + nanoseconds / 100 + 116444736000000000);
}

// ---- the blocks themselves

std::vector<uint8_t> Block(uint16_t tag, const std::vector<uint8_t>& data) {
    // An extra-field block is a two-byte tag, a two-byte data length and the data, low bytes
    // first: tag 0x7875 with 11 bytes of data begins 75 78 0B 00. The length does not count the
    // four header bytes.
    std::vector<uint8_t> b;
    b.reserve(4 + data.size());
    for (const uint16_t v : {tag, static_cast<uint16_t>(data.size())}) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    for (const uint8_t byte : data) b.push_back(byte);
    return b;
}

std::vector<uint8_t> Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The flags are written as given and need not match the number of times. That is how the central
// form is built: Ut(3, {t}) announces an access time as well but holds only the modification time,
// as central headers do.
std::vector<uint8_t> Ut(uint8_t flags, std::vector<uint32_t> times) {
    std::vector<uint8_t> data = {flags};
    for (const uint32_t t : times)
        for (const uint8_t b : Le32(t)) data.push_back(b);
    return Block(EXTENDED_TIME_EXTRA_TAG, data);
}

// The data start with four reserved bytes, then attribute 1 with its size of 24, which is the
// three eight-byte times that follow.
std::vector<uint8_t> Ntfs(uint64_t modified, uint64_t accessed, uint64_t created) {
    std::vector<uint8_t> data = {0, 0, 0, 0, 1, 0, 24, 0};
    for (const uint64_t t : {modified, accessed, created})
        for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(t >> (8 * i)));
    return Block(NTFS_EXTRA_TAG, data);
}

std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> blocks) {
    std::vector<uint8_t> all;
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Every block of the field goes into the same TStoredTimes, in field order. Which time wins is
// decided afterwards by ExactModificationTime, so the order of the blocks can be varied in the
// cases.
TStoredTimes Parsed(std::span<const uint8_t> field) {
    TStoredTimes times;
    for (const ExtraBlock& block : SplitExtraField(field)) ParseTimeBlock(block, times);
    return times;
}

// A DOS date keeps the year since 1980 from bit 25 up, the month from bit 21 and the day from bit
// 16. 43, 11 and 14 make 2023-11-14; the time of day below bit 16 stays zero, midnight.
constexpr uint32_t kDos2023 = (43u << 25) | (11u << 21) | (14u << 16);
constexpr uint32_t kDos2100 = (120u << 25) | (3u << 21) | (1u << 16);
constexpr uint32_t kDos1980 = (0u << 25) | (1u << 21) | (1u << 16);

// The last argument of each case is what must come out; nullopt means the blocks give no exact
// time and only the DOS time is left. Flag 2 alone marks an access time, so its value 5 must not
// be taken for a modification time. The NTFS case puts UT first in the field to show that rank
// decides, not position. The bytes 0xF0000000 mean 4026531840, in 2097, or -268435456, in 1961,
// and only the DOS date beside them tells which.
TEST(EntryTimes, ReadingPrefersNtfsThenUtAndTakesUtsSignFromTheDosDate) {
    // A block that carries no times. It must neither yield a time nor keep the blocks after it
    // from being read.
    const std::vector<uint8_t> unknown = Block(0x7875, {1, 4, 0, 0, 0, 0, 4, 0, 0, 0, 0});
    struct Case {
        const char* what;
        std::vector<uint8_t> field;
        uint32_t dos;
        std::optional<TFileTime> expected;
    } cases[] = {
        {"no time block", unknown, kDos2023, std::nullopt},
        {"UT, local form", Joined({unknown, Ut(3, {1700000001, 5})}), kDos2023,
         TFileTime{1700000001, 0}},
        {"UT, central form", Ut(3, {1700000001}), kDos2023, TFileTime{1700000001, 0}},
        {"UT without its time", Ut(2, {5}), kDos2023, std::nullopt},
        {"UT cut short", Block(EXTENDED_TIME_EXTRA_TAG, {1, 2, 3}), kDos2023, std::nullopt},
        {"NTFS before UT", Joined({Ut(1, {1}), Ntfs(FileTimeOf(1700000001, 1234567), 0, 0)}),
         kDos2023, TFileTime{1700000001, 1234500}},
        {"NTFS time not set", Joined({Ntfs(0, 0, 0), Ut(1, {7})}), kDos2023, TFileTime{7, 0}},
        {"top bit, DOS 2100: no sign", Ut(1, {0xF0000000u}), kDos2100, TFileTime{0xF0000000ll, 0}},
        {"top bit, DOS 1980: sign", Ut(1, {0xF0000000u}), kDos1980,
         TFileTime{static_cast<int32_t>(0xF0000000u), 0}},
        {"before 1970 in NTFS", Ntfs(FileTimeOf(-86400, 0), 0, 0), kDos1980, TFileTime{-86400, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExactModificationTime(Parsed(c.field), c.dos), c.expected) << c.what;
}

// The room is the limit for the whole field, not for the addition. A UT block with one time takes
// 4 + 1 + 4 = 9 bytes, so unknown.size() + 8 is one byte short and the field must come back
// unchanged. 0x80000000 is the first second past the signed 32-bit range; there the UT block goes
// away instead of keeping a stale or wrapped time.
TEST(EntryTimes, RetimingChangesTheTimesInPlaceAndAddsUtWhereMissing) {
    const std::vector<uint8_t> unknown = Block(0x7875, {1, 4, 0, 0, 0, 0, 4, 0, 0, 0, 0});
    // Must stay constexpr: inside the braces of Ut(1, {t}) a 64-bit value may become a uint32_t
    // only when the compiler can see that it fits.
    constexpr int64_t t = 1234567891;
    // The most that the two-byte length of an extra field can state, so these cases are never
    // short of room.
    constexpr size_t room = 0xFFFF;
    struct Case {
        const char* what;
        std::vector<uint8_t> before;
        int64_t time;
        size_t room;
        std::vector<uint8_t> after;
    } cases[] = {
        {"nothing: a UT block", {}, t, room, Ut(1, {t})},
        {"local UT keeps its access time", Joined({unknown, Ut(3, {5, 6})}), t, room,
         Joined({unknown, Ut(3, {t, 6})})},
        {"UT without modification time gets one", Ut(2, {6}), t, room, Ut(3, {t, 6})},
        {"NTFS keeps access and creation", Ntfs(1, 2, 3), t, room,
         Joined({Ntfs(FileTimeOf(t, 0), 2, 3), Ut(1, {t})})},
        {"no room for a UT block", unknown, t, unknown.size() + 8, unknown},
        {"a time UT cannot hold drops UT", Joined({Ut(1, {5}), unknown}), 0x80000000ll, room,
         unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(Retimed(c.before, c.time, c.room), c.after) << c.what;
}

// The second field holds an NTFS time, which would outrank UT if both stood in one field. That the
// result does not move shows that a later local field is ignored altogether, not merged.
TEST(EntryTimes, LocalTimeBlocksCountOnlyWhenTheDirectoryHasNone) {
    TZipHeaderInfo h;
    h.set_last_mod_file_date_time(kDos2023);
    h.TakeLocalTimes(Ut(1, {1700000001}));
    EXPECT_EQ(h.ModificationTime(), (TFileTime{1700000001, 0}));
    h.TakeLocalTimes(Ntfs(FileTimeOf(5, 0), 0, 0));  // the first times found stand
    EXPECT_EQ(h.ModificationTime(), (TFileTime{1700000001, 0}));
}

// A header read from an archive and given a new time writes its kept central blocks with it.
TEST(EntryTimes, AHeaderGivenANewTimeRetimesTheCentralBlocksItCarries) {
    const std::vector<uint8_t> unknown = Block(0x7875, {1, 4, 0, 0, 0, 0, 4, 0, 0, 0, 0});
    // The NTFS time carries 5000 ns that UT cannot hold, so the first check below can tell which
    // block was read. The block with no times sits in the middle to show that order and foreign
    // bytes survive the rewrite.
    const std::vector<uint8_t> extra =
        Joined({Ut(3, {1700000001}), unknown, Ntfs(FileTimeOf(1700000001, 5000), 2, 3)});
    central_file_header rec;
    rec.version_made_by = VERSION_MADE_BY_DEFAULT;
    rec.last_mod_file_date_time = kDos2023;
    // Both lengths must match what is appended after the fixed part, because the reader uses them
    // to find the name and the extra field.
    rec.filename_length = 5;
    rec.extra_field_length = static_cast<uint16_t>(extra.size());
    le::Writer raw;
    rec.Encode(raw);
    raw.Bytes(std::string_view("a.txt"));
    raw.Bytes(extra);
    TMemoryStream old;
    old.WriteBuffer(raw.data().data(), static_cast<int64_t>(raw.size()));
    // Writing left the position at the end; the record has to be read from its start.
    old.SetPosition(0);

    TZipHeaderInfo h;
    ASSERT_TRUE(h.ReadCentralFromStream(old));
    EXPECT_EQ(h.ModificationTime(), (TFileTime{1700000001, 5000}));
    constexpr int64_t kNew = 1234567891;
    h.SetModificationTime(kNew);
    // The new time is given in whole seconds, so the 5000 ns of the old one must be gone as well.
    EXPECT_EQ(h.ModificationTime(), (TFileTime{kNew, 0}));
    TMemoryStream out;
    h.SaveCentralToStream(out, &old, true);
    const std::span<const uint8_t> saved(out.Data());
    // The comparison starts past the fixed part and the five bytes of "a.txt" and runs to the end
    // of the output, so anything written after the extra field would fail it too. The access and
    // creation times 2 and 3 must be untouched.
    EXPECT_EQ(std::vector<uint8_t>(saved.begin() + central_file_header::SIZE + 5, saved.end()),
              Joined({Ut(3, {kNew}), unknown, Ntfs(FileTimeOf(kNew, 0), 2, 3)}));
}

// ---- writing

bool HavePackPeers() {
    return HaveTool("python3") && HaveTool("unzip") && HaveTool("7zz") && HaveTool("bsdtar");
}

// The archive is packed under UTC, so the DOS time of a.txt reads 22:13:20. Taken as Tokyo time
// that would be a moment nine hours too early, and even in the right zone it would lack the odd
// second. Either error fails the check to the second.
TEST(EntryTimes, PeersRestoreTarnelsTimesToTheSecondInOtherZones) {
    if (!HavePackPeers()) GTEST_SKIP() << "python3, unzip, 7zz or bsdtar missing";
    TempDir dir;
    MakeTree(dir / "in");
    const std::string archive = dir / "a.zip";
    ASSERT_EQ(RunCommand("TZ=UTC " + Tarnel() + " -Action ZIP -All -Quiet -i " +
                         ShellQuote(dir / "in") + " -o " + ShellQuote(archive))
                  .exitCode,
              0);
    const std::map<std::string, std::string> unpackers = {
        {"unzip", "unzip -q -o %a -d %o"},
        {"7zz", "7zz x -bd -y -o%o %a"},
        {"bsdtar", "mkdir -p %o && bsdtar -xf %a -C %o"},
    };
    for (const char* zone : {kTokyo, kLosAngeles}) {
        for (const auto& [peer, pattern] : unpackers) {
            // The first letter of the zone goes in as its character code, 74 for J and 80 for P,
            // which gives each peer a separate folder per zone, such as unzip74.
            const std::string out = dir / (peer + std::to_string(zone[0]));
            std::string command = pattern;
            // One pattern names the output folder twice, the others once, hence the second
            // replacement only where a %o is left.
            command.replace(command.find("%o"), 2, ShellQuote(out));
            if (command.find("%o") != std::string::npos)
                command.replace(command.find("%o"), 2, ShellQuote(out));
            command.replace(command.find("%a"), 2, ShellQuote(archive));
            ASSERT_EQ(RunCommand(std::string("TZ='") + zone + "' " + command).exitCode, 0)
                << command;
            ExpectTreeTimes(out, peer + " under " + zone);
        }
    }
}

// Every way the writer makes an entry puts the same UT time in the local and the central
// header: one thread, files read and deflated ahead, AES entries sealed ahead, traditional
// encryption, split sets, folders.
TEST(EntryTimes, EveryWriterPathWritesTheTimeInBothHeaders) {
    if (!HaveTool("python3") || !HaveTool("zip")) GTEST_SKIP() << "python3 or zip missing";
    TempDir dir;
    MakeTree(dir / "in");
    // Random bytes hardly shrink when deflated, so this file alone carries the archive past the
    // 200k split size and the set really has more than one part.
    WriteFile(dir / "in/big.bin", test::RandomBytesString(300000, 9));
    SetTime(dir / "in/big.bin", 1500000013);
    const char* options[] = {"-Threads 1", "-Threads 4", "-Threads 4 -Password pw",
                             "-Threads 1 -Password pw -Encrypt ZipCrypto", "-Split 200k"};
    int run = 0;
    for (const char* option : options) {
        SCOPED_TRACE(option);
        const std::string archive = dir / ("run" + std::to_string(++run) + ".zip");
        ASSERT_EQ(RunCommand("TZ=UTC " + Tarnel() + " -Action ZIP -All -Quiet " + option + " -i " +
                             ShellQuote(dir / "in") + " -o " + ShellQuote(archive))
                      .exitCode,
                  0);
        // Python's zipfile does not read split sets, and the offsets used by the script need a
        // single file, so such a set is first joined with zip -s 0.
        std::string whole = archive;
        if (std::string(option).starts_with("-Split")) {
            whole = dir / ("joined" + std::to_string(run) + ".zip");
            ASSERT_EQ(
                RunCommand("zip -q -s 0 " + ShellQuote(archive) + " --out " + ShellQuote(whole))
                    .exitCode,
                0);
        }
        const auto blocks = TimeBlocksOf(whole, dir.path());
        // The five tree items, folders among them, and big.bin make six. The check also comes
        // before any at(), which would throw for a missing name.
        ASSERT_EQ(blocks.size(), kTree.size() + 1);
        for (const TreeFile& f : kTree) {
            ASSERT_TRUE(blocks.count(f.name)) << f.name;
            EXPECT_EQ(blocks.at(f.name).centralUt, std::to_string(f.seconds)) << f.name;
            EXPECT_EQ(blocks.at(f.name).localUt, std::to_string(f.seconds)) << f.name;
        }
        EXPECT_EQ(blocks.at("big.bin").localUt, "1500000013");
    }
}

// A buffer has no file to take a time from, so its entry gets the current time. The exact second
// cannot be known in advance; it is bracketed by the clock read before and after, both ends
// included.
TEST(EntryTimes, TheFaceWritesTheFilesTimeAndABuffersMoment) {
    if (!HaveTool("python3")) GTEST_SKIP() << "python3 missing";
    TempDir dir;
    WriteFile(dir / "f.txt", "file");
    SetTime(dir / "f.txt", 1600000003);
    const int64_t before = UnixNow();
    const std::string archive = dir / "face.zip";
    zip_writer(archive)
        .add_file(dir / "f.txt", "f.txt")
        .add_buffer("m.txt", std::as_bytes(std::span("memory", 6)))
        .commit();
    const int64_t after = UnixNow();
    const auto blocks = TimeBlocksOf(archive, dir.path());
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks.at("f.txt").centralUt, "1600000003");
    EXPECT_EQ(blocks.at("f.txt").localUt, "1600000003");
    const int64_t buffered = std::stoll(blocks.at("m.txt").localUt);
    EXPECT_GE(buffered, before);
    EXPECT_LE(buffered, after);
    EXPECT_EQ(blocks.at("m.txt").centralUt, blocks.at("m.txt").localUt);

    // Read back in another zone: the exact time, not the DOS time read as local.
    const ScopedTimeZone tokyo(kTokyo);
    // Opened only after the zone has changed, so that any conversion from local time would happen
    // under Tokyo time and be seen as a shift of nine hours.
    const zip_reader reader(archive);
    ASSERT_NE(reader.find("f.txt"), nullptr);
    EXPECT_EQ(reader.find("f.txt")->modified, std::chrono::system_clock::from_time_t(1600000003));
}

// ---- reading

struct PeerArchive {
    // Both the tool looked for and the label in failure messages.
    const char* maker;
    const char* command;  // run in the folder of the tree; %a is the archive
    bool toTheTick;       // NTFS times: 100 ns
};
const PeerArchive kPeerArchives[] = {
    {"zip", "zip -q -r %a .", false},
    {"7zz", "7zz a -bd -tzip -mtc=on %a .", true},
};

// The same archive is read in three ways: extracted by the program, listed by it, and extracted by
// the component inside this process. Each runs in a zone other than the UTC it was packed in.
TEST(EntryTimes, TarnelRestoresThePeersTimesInAnotherZone) {
    for (const PeerArchive& peer : kPeerArchives) {
        if (!HaveTool(peer.maker)) GTEST_SKIP() << peer.maker << " missing";
        SCOPED_TRACE(peer.maker);
        TempDir dir;
        MakeTree(dir / "in");
        const std::string archive = dir / "peer.zip";
        std::string command = peer.command;
        command.replace(command.find("%a"), 2, ShellQuote(archive));
        ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "in") + " && TZ=UTC " + command).exitCode, 0);
        const std::string out = dir / "out";
        const auto lines = test::SplitLines(
            RunCommand("TZ='" + std::string(kTokyo) + "' " + Tarnel() +
                       " -Action UNZIP -Quiet -i " + ShellQuote(archive) + " -o " + ShellQuote(out))
                .out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Finish:OK");
        ExpectTreeTimes(out, peer.maker, peer.toTheTick);

        // LIST shows the same moment in the zone it runs in.
        const std::string listed = RunCommand("TZ='" + std::string(kTokyo) + "' " + Tarnel() +
                                              " -Action LIST -i " + ShellQuote(archive))
                                       .out;
        // 22:13:21 UTC plus nine hours is 07:13:21 on the next day. The odd second shows that the
        // listing uses the exact time, as a DOS time would give 20.
        EXPECT_NE(listed.find("2023-11-15 07:13:21"), std::string::npos) << listed;

        // And the component in this process, extracting under Los Angeles time.
        const ScopedTimeZone losAngeles(kLosAngeles);
        // The zone object above lives until the end of the loop body, so it covers the whole
        // extraction and is undone before the next peer.
        TVexaUnpack unpack;
        unpack.SetZipName(archive);
        unpack.SetDestDir(dir / "in-process");
        unpack.SetRecreateDirs(true);
        unpack.SetDoAll(true);
        unpack.UnZip();
        ExpectTreeTimes(dir / "in-process", std::string(peer.maker) + " in process",
                        peer.toTheTick);
    }
}

// The DOS year field reaches 2107; past January 2038 UT values are read without sign.
TEST(EntryTimes, YearsTo2107ComeOutWhole) {
    TempDir dir;
    WriteFile(dir / "in/late.txt", "late");
    // Greater than 4294967295, so not even an unsigned 32-bit UT value could hold it. Only the DOS
    // time can carry this date.
    constexpr int64_t k2107 = 4337582400;  // 2107-06-15 12:00:00 UTC
    SetTime(dir / "in/late.txt", k2107);
    WriteFile(dir / "in/later.txt", "later");
    // Fits in 32 bits without sign but not with one: read as signed it would be -187424895, a
    // moment in 1964.
    constexpr int64_t k2100 = 4107542401;  // 2100-03-01 00:00:01 UTC
    SetTime(dir / "in/later.txt", k2100);
    const std::string archive = dir / "late.zip";
    ASSERT_EQ(RunCommand("TZ=UTC " + Tarnel() + " -Action ZIP -Quiet -i " + ShellQuote(dir / "in") +
                         " -o " + ShellQuote(archive))
                  .exitCode,
              0);
    const std::string listed =
        RunCommand("TZ=UTC " + Tarnel() + " -Action LIST -i " + ShellQuote(archive)).out;
    EXPECT_NE(listed.find("2107-06-15 12:00:00"), std::string::npos) << listed;
    // Packing and unpacking must share a zone here, since with no UT block the DOS time is all
    // there is and it is read as local time.
    ASSERT_EQ(RunCommand("TZ=UTC " + Tarnel() + " -Action UNZIP -Quiet -i " + ShellQuote(archive) +
                         " -o " + ShellQuote(dir / "out"))
                  .exitCode,
              0);
    EXPECT_EQ(TimeOf(dir / "out/late.txt").Seconds, k2107);
    EXPECT_EQ(TimeOf(dir / "out/later.txt").Seconds, k2100 - 1);  // DOS grain: 00:00:00

    // Info-ZIP writes the low 32 bits of such a time into UT: read as 2100, to the second.
    if (!HaveTool("zip")) return;
    const std::string info = dir / "info.zip";
    ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "in") + " && TZ=UTC zip -q " + ShellQuote(info) +
                         " later.txt")
                  .exitCode,
              0);
    // Another zone can be used this time because UT carries the moment. The DOS date in 2100 is
    // what makes the value be read without sign.
    ASSERT_EQ(
        RunCommand("TZ='" + std::string(kTokyo) + "' " + Tarnel() + " -Action UNZIP -Quiet -i " +
                   ShellQuote(info) + " -o " + ShellQuote(dir / "info"))
            .exitCode,
        0);
    EXPECT_EQ(TimeOf(dir / "info/later.txt").Seconds, k2100);
}

// ---- re-dating

// A new date reaches the UT and NTFS blocks of both headers (a UT block is added where there
// was none), so that readers which prefer them see it; the other entries keep theirs.
TEST(EntryTimes, AReDatedEntryHasItsTimeBlocksChanged) {
    if (!HaveTool("python3") || !HaveTool("unzip")) GTEST_SKIP() << "python3 or unzip missing";
    constexpr int64_t kNew = 1234567891;  // 2009-02-13 23:31:31 UTC
    // The makers give three starting points: UT blocks, NTFS blocks and, from Python, no time
    // block at all.
    const PeerArchive makers[] = {
        {"zip", "zip -q -r %a .", false},
        {"7zz", "7zz a -bd -tzip -mtc=on %a .", true},
        {"python3",
         "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
         "[z.write(n) for n in ('a.txt','sub/b.txt')]\" %a",
         false},
    };
    for (const PeerArchive& maker : makers) {
        // A missing maker is passed over and the rest are still tried, whereas python3 and unzip
        // serve every round and are checked before the loop.
        if (!HaveTool(maker.maker)) continue;
        SCOPED_TRACE(maker.maker);
        TempDir dir;
        MakeTree(dir / "in");
        const std::string archive = dir / "peer.zip";
        std::string command = maker.command;
        command.replace(command.find("%a"), 2, ShellQuote(archive));
        ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "in") + " && TZ=UTC " + command).exitCode, 0);
        {
            // The inner block ends the component's life before Python and unzip open the archive
            // it has rewritten.
            TVexaPack pack;
            pack.SetZipName(archive);
            pack.ReadZip();
            // Stays -1 if the entry is not listed, which the check below catches before the index
            // is used.
            int index = -1;
            for (int i = 0; i < pack.Count(); ++i)
                if (pack.FullName(i) == "a.txt") index = i;
            ASSERT_GE(index, 0);
            pack.SetDateTime(index, UnixToDateTime(kNew));
            pack.SaveModifiedZipFile();
        }
        const auto blocks = TimeBlocksOf(archive, dir.path());
        ASSERT_TRUE(blocks.count("a.txt"));
        const BlockTimes& a = blocks.at("a.txt");
        EXPECT_EQ(a.centralUt, std::to_string(kNew));
        // Holds for every maker, so a local UT block has to appear even where the archive had
        // none.
        EXPECT_EQ(a.localUt, std::to_string(kNew));
        // The rewrite keeps the central NTFS block (7-Zip writes none locally), with the new
        // time in it.
        if (maker.toTheTick) {
            EXPECT_EQ(a.centralNtfs, std::to_string(FileTimeOf(kNew, 0)));
        }
        const std::string out = dir / "out";
        ASSERT_EQ(RunCommand("TZ='" + std::string(kLosAngeles) + "' unzip -q -o " +
                             ShellQuote(archive) + " -d " + ShellQuote(out))
                      .exitCode,
                  0);
        EXPECT_EQ(TimeOf(out + "/a.txt").Seconds, kNew);
        // The Python archive is left out as well: its entry has only a DOS time written under UTC,
        // which would come out shifted in this zone.
        if (std::string(maker.maker) == "zip") {  // unzip reads no NTFS times on Unix
            EXPECT_EQ(TimeOf(out + "/sub/b.txt").Seconds, 1600000003);
        }
        const std::string ours = dir / "ours";
        ASSERT_EQ(RunCommand("TZ='" + std::string(kTokyo) + "' " + Tarnel() +
                             " -Action UNZIP -Quiet -i " + ShellQuote(archive) + " -o " +
                             ShellQuote(ours))
                      .exitCode,
                  0);
        EXPECT_EQ(TimeOf(ours + "/a.txt").Seconds, kNew);
        if (std::string(maker.maker) == "zip") {  // from its central or else its local UT
            EXPECT_EQ(TimeOf(ours + "/sub/b.txt").Seconds, 1600000003);
        }
    }
}

}  // namespace
}  // namespace vexa
