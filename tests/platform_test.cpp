/*
 * Checks the platform layer's text conversions, DOS timestamps, file searches, guarded opens and
 * path helpers against real files and fixed expected values. Each test that touches the disk
 * builds its own temporary folder, so tests share no files and can run in any order. The time zone
 * is the exception: one test changes TZ for the whole process and puts it back at the end.
 * Conversions are mostly tested as round trips, and refusals by the handle, the out-flag and the
 * OS error together.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "testlib/test_util.h"

namespace vexa {
namespace {

TEST(CodePages, RoundTripAndLoss) {
    struct Case {
        std::string utf8;
        bool oemExact;
        bool ansiExact;
    } cases[] = {
        {"plain.txt", true, true},
        {"\xC3\xA4"
         "rger \xC3\xA9"
         "t\xC3\xA9",
         true, true},  // äöé: both code pages
        {"\xE2\x95\x94"
         "box",
         true, false},                               // U+2554: CP437 only
        {"\xE2\x82\xAC", false, true},               // euro: Windows-1252 only
        {"\xE6\x97\xA5\xE6\x9C\xAC", false, false},  // CJK: neither
    };
    // The exact flag is the converter's own report of loss, so the way back is compared only when
    // it is set. The euro sign, for example, skips the OEM round trip but must pass the ANSI one.
    for (const auto& c : cases) {
        bool exact = false;
        const std::string oem = Utf8ToOem(c.utf8, &exact);
        EXPECT_EQ(exact, c.oemExact) << c.utf8;
        if (exact) {
            EXPECT_EQ(OemToUtf8(oem), c.utf8);
        }
        const std::string ansi = Utf8ToAnsi(c.utf8, &exact);
        EXPECT_EQ(exact, c.ansiExact) << c.utf8;
        if (exact) {
            EXPECT_EQ(AnsiToUtf8(ansi), c.utf8);
        }
    }
    // Every byte survives both code pages.
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // This holds only if all 256 bytes decode to distinct characters, including control bytes and
    // the values Windows-1252 leaves undefined. NUL is among them, so the converters must go by
    // length and not stop at a terminator.
    EXPECT_EQ(Utf8ToOem(OemToUtf8(all)), all);
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
}

TEST(Text, Utf8DecodingNeverFails) {
    // The literal is split because a hex escape takes every hex digit after it, and b is one.
    EXPECT_EQ(Utf8ToU32("a\xFF"
                        "b"),
              std::u32string(U"a\uFFFDb"));
    EXPECT_EQ(Utf8ToU32("\xC3"), std::u32string(U"\uFFFD"));            // truncated sequence
    // Each bad byte gives its own U+FFFD: C0 can never start a sequence, and AF is then a
    // continuation byte with no lead.
    EXPECT_EQ(Utf8ToU32("\xC0\xAF"), std::u32string(U"\uFFFD\uFFFD"));  // overlong
    EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));                          // surrogate
    EXPECT_EQ(LowerCase("\xC3\x84"
                        "RGER"),
              "\xC3\xA4"
              "rger");
    EXPECT_EQ(AsciiUpperCase("z\xC3\xA4"), "Z\xC3\xA4");
    // Without case folding 'a' (97) would sort after 'A' (65) and the result would be positive.
    // Folded, the third letter decides: c before d.
    EXPECT_LT(CompareTextAscii("abc", "ABD"), 0);
    EXPECT_EQ(CompareTextAscii("ABC", "abc"), 0);
}

TEST(Files, DosTimesAndReadOnlyCreate) {
    test::TempDir dir;
    const std::string f = dir / "a.txt";
    test::WriteFile(f, "x");
    // The date is in the high 16 bits (years since 1980, month, day), the time in the low ones
    // (hour, minute, seconds halved). Here that is 2020-06-15 13:45:20, the 10 standing for 20
    // seconds. An odd second could not survive the round trips below.
    const int32_t dos =
        (static_cast<int32_t>((2020 - 1980) << 9 | 6 << 5 | 15) << 16) | (13 << 11 | 45 << 5 | 10);
    ASSERT_TRUE(FileSetDate(f, dos));
    EXPECT_EQ(FileAge(f), dos);
    EXPECT_EQ(DateTimeToFileDate(FileDateToDateTime(dos)), dos);
    ASSERT_TRUE(FileSetAttr(f, faReadOnly));
    EXPECT_EQ(FileGetAttr(f) & faReadOnly, faReadOnly);
    // A read-only file must refuse creation over it as well as opening for writing, while plain
    // reading still works.
    EXPECT_EQ(FileCreate(f), InvalidHandle);
    EXPECT_EQ(FileOpen(f, fmOpenReadWrite), InvalidHandle);
    const THandle h = FileOpen(f, fmOpenRead);
    EXPECT_NE(h, InvalidHandle);
    FileClose(h);
    // With all bits set, -1 would mean month 15 and hour 31, so it cannot be mistaken for a real
    // DOS time.
    EXPECT_EQ(FileAge(dir / "missing"), -1);
}

// DOS times are local: in a zone with daylight saving they must agree with mktime, on both
// sides of each change of offset.
TEST(Files, DosTimesFollowTheLocalZoneAcrossDaylightSaving) {
    const char* old = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old
    // serves only to tell an unset TZ from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    struct TCase {
        int year, month, day, hour, minute;
    };
    // On 2021-03-28 clocks jump from 02:00 to 03:00, and on 2021-10-31 they fall from 03:00 back
    // to 02:00. The cases sit around the skipped and the repeated hour, never inside, where local
    // time has no single answer. The last two are the ends of the DOS range: seven year bits reach
    // 1980 + 127 = 2107.
    const TCase cases[] = {{2021, 1, 15, 12, 0}, {2021, 3, 28, 1, 58},  {2021, 3, 28, 3, 0},
                           {2021, 7, 1, 23, 58}, {2021, 10, 31, 1, 30}, {2021, 10, 31, 3, 0},
                           {1980, 1, 1, 0, 0},   {2107, 12, 31, 23, 58}};
    for (const TCase& c : cases) {
        // The shift is done unsigned because years from 2044 on set the top bit; 2107 gives a
        // negative int32_t, which must still convert correctly.
        const int32_t dos = static_cast<int32_t>(
            (static_cast<uint32_t>((c.year - 1980) << 9 | c.month << 5 | c.day) << 16) |
            static_cast<uint32_t>(c.hour << 11 | c.minute << 5));
        struct tm tm {};
        tm.tm_year = c.year - 1900, tm.tm_mon = c.month - 1, tm.tm_mday = c.day;
        // With tm_isdst at -1, mktime works out from the zone rules whether daylight saving
        // applies; 0 would put the July case an hour off.
        tm.tm_hour = c.hour, tm.tm_min = c.minute, tm.tm_isdst = -1;
        EXPECT_EQ(DosDateTimeToUnix(dos), static_cast<int64_t>(::mktime(&tm)))
            << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute;
        EXPECT_EQ(UnixToDosDateTime(DosDateTimeToUnix(dos)), dos);
    }
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(Files, FindFirstHonoursTheAttributeFilter) {
    test::TempDir dir;
    test::WriteFile(dir / "a.txt", "1");
    test::WriteFile(dir / ".hidden", "2");
    test::WriteFile(dir / "sub/b.txt", "3");
    auto list = [&](int attr) {
        std::vector<std::string> names;
        TSearchRec rec;
        for (int r = FindFirst(dir / "*.*", attr, rec); r == 0; r = FindNext(rec))
            if (rec.Name != "." && rec.Name != "..") names.push_back(rec.Name);
        FindClose(rec);
        // Directory order is not defined, so names are sorted before comparing.
        std::sort(names.begin(), names.end());
        return names;
    };
    // Without the hidden and folder bits in the filter, the dot file and sub drop out.
    EXPECT_EQ(list(faArchive | faReadOnly), std::vector<std::string>({"a.txt"}));
    // The mask *.* also matches names without a dot, such as sub. The search does not descend, so
    // b.txt is missing from the list.
    EXPECT_EQ(list(faAnyFile), std::vector<std::string>({".hidden", "a.txt", "sub"}));
    TSearchRec rec;
    EXPECT_NE(FindFirst(dir / "*.zip", faAnyFile, rec), 0);
}

// The names a search would list, without the filter: links and their dangling kin too.
TEST(Files, FindNamesListsWhatASearchFindsWithoutLookingAtIt) {
    test::TempDir dir;
    test::WriteFile(dir / "a.txt", "1");
    test::WriteFile(dir / ".hidden", "2");
    test::WriteFile(dir / "sub/b.txt", "3");
    ASSERT_EQ(::symlink("gone.txt", (dir / "dangling.txt").c_str()), 0);
    auto names = [](const std::string& path) {
        std::vector<std::string> found = FindNames(path);
        std::sort(found.begin(), found.end());
        return found;
    };
    using Names = std::vector<std::string>;
    // The dangling link is listed because its name exists, though following it would fail.
    EXPECT_EQ(names(dir / "*.*"), Names({".hidden", "a.txt", "dangling.txt", "sub"}));
    EXPECT_EQ(names(dir / "*.txt"), Names({"a.txt", "dangling.txt"}));
    EXPECT_EQ(names(dir / "a.txt"), Names({"a.txt"}));
    EXPECT_EQ(names(dir / "dangling.txt"), Names({"dangling.txt"}));
    EXPECT_EQ(names(dir / "missing.txt"), Names());
    // A missing folder yields an empty list, just as a mask without matches does.
    EXPECT_EQ(names(dir / "nofolder/*.*"), Names());
}

TEST(Files, OpeningARegularFileNeverWaitsOnAFifoOrOpensADevice) {
    test::TempDir dir;
    test::WriteFile(dir / "a.txt", "x");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("fifo", (dir / "to-fifo").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (dir / "to-a").c_str()), 0);
    test::WriteFile(dir / "ro.txt", "r");
    ASSERT_TRUE(FileSetMode(dir / "ro.txt", 0444));
    // Creating a device node usually needs privileges, so its case is added only if that worked.
    const bool device = test::MakeCharDevice(dir / "null", 3);
    struct Case {
        std::string name;
        uint16_t mode;
        bool opens;
        // Set for FIFOs and devices, also through a link. A folder or missing name leaves it false
        // and is told by the OS error instead.
        bool notRegular;
        int error;  // when it does not open
    };
    std::vector<Case> cases = {
        {dir / "a.txt", fmOpenRead, true, false, 0},
        {dir / "to-a", fmOpenReadWrite, true, false, 0},
        {dir / "fifo", fmOpenRead, false, true, 0},  // would wait for a writer
        {dir / "to-fifo", fmOpenReadWrite, false, true, 0},
        {dir.path(), fmOpenRead, false, false, EISDIR},
        {dir / "missing", fmOpenRead, false, false, ENOENT},
        {dir / "ro.txt", fmOpenReadWrite, false, false, EACCES},  // read-only, as FileOpen has it
        {"", fmOpenRead, false, false, ENOENT},
    };
    if (device) cases.push_back({dir / "null", fmOpenRead, false, true, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of what is expected, so the call must write the flag in every
        // case, also when it fails.
        bool notRegular = !c.notRegular;
        const THandle h = FileOpenRegular(c.name, c.mode, notRegular);
        EXPECT_EQ(h != InvalidHandle, c.opens);
        EXPECT_EQ(notRegular, c.notRegular);
        if (c.error != 0) {
            EXPECT_EQ(GetLastOSError(), c.error);
        }
        // The read-only file is the one case that fails to open yet exists as a regular file,
        // hence the EACCES term.
        EXPECT_EQ(RegularFileExists(c.name), c.opens || c.error == EACCES);
        FileClose(h);
    }
    // What was opened reads as FileOpen's handle does.
    bool notRegular = false;
    const THandle h = FileOpenRegular(dir / "a.txt", fmOpenRead, notRegular);
    char c = 0;
    EXPECT_EQ(FileRead(h, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    FileClose(h);
}

// A search's look stands for the opener's own: one look per file. What is opened is checked
// again, so a name swapped for a FIFO after the look still never makes the open wait.
TEST(Files, OpeningAFileASearchHasSeenChecksWhatItOpened) {
    test::TempDir dir;
    test::WriteFile(dir / "a.txt", "x");
    TSearchRec seen;
    ASSERT_EQ(FindFirst(dir / "a.txt", faAnyFile, seen), 0);
    FindClose(seen);
    bool notRegular = true;
    THandle h = FileOpenSeenRegular(dir / "a.txt", seen.Mode, fmOpenRead, notRegular);
    EXPECT_NE(h, InvalidHandle);
    EXPECT_FALSE(notRegular);
    FileClose(h);

    ASSERT_TRUE(DeleteFile(dir / "a.txt"));
    ASSERT_EQ(::mkfifo((dir / "a.txt").c_str(), 0644), 0);
    // seen.Mode still says regular file while the name is now a FIFO, so only a check of the
    // opened object can refuse it.
    h = FileOpenSeenRegular(dir / "a.txt", seen.Mode, fmOpenRead, notRegular);
    EXPECT_EQ(h, InvalidHandle);
    EXPECT_TRUE(notRegular);

    // A look that saw no regular file refuses without opening.
    h = FileOpenSeenRegular(dir / "null", S_IFCHR | 0666, fmOpenRead, notRegular);
    // No file named null was created here, so the refusal has to come from the mode passed in.
    EXPECT_EQ(h, InvalidHandle);
    EXPECT_TRUE(notRegular);
    h = FileOpenSeenRegular(dir.path(), S_IFDIR | 0755, fmOpenRead, notRegular);
    EXPECT_EQ(h, InvalidHandle);
    EXPECT_EQ(GetLastOSError(), EISDIR);
}

TEST(Files, FileFactsTellKindSizeAndIdentityInOneLook) {
    test::TempDir dir;
    test::WriteFile(dir / "a.txt", "hello");
    ASSERT_EQ(::link((dir / "a.txt").c_str(), (dir / "b.txt").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (dir / "to-a").c_str()), 0);
    const TFileFacts a = FileFactsOf(dir / "a.txt");
    EXPECT_EQ(a.Kind, TNameKind::File);
    EXPECT_EQ(a.Size, 5);
    EXPECT_TRUE(S_ISREG(a.Mode));
    // Hard links are two names for one file, so their identities must match.
    EXPECT_EQ(FileFactsOf(dir / "b.txt").Id, a.Id);
    EXPECT_EQ(FileFactsOf(dir / "to-a").Id, a.Id);  // links followed
    EXPECT_EQ(FileFactsOf(dir.path()).Kind, TNameKind::Folder);
    if (test::MakeCharDevice(dir / "null", 3)) {
        EXPECT_EQ(FileFactsOf(dir / "null").Kind, TNameKind::Other);
    }
    EXPECT_EQ(FileFactsOf(dir / "missing").Kind, TNameKind::Missing);
    EXPECT_EQ(FileFactsOf("").Kind, TNameKind::Missing);
}

TEST(Files, PathHelpers) {
    EXPECT_EQ(ExtractFilePath("/a/b/c.txt"), "/a/b/");
    EXPECT_EQ(ExtractFileDir("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(ExtractFileName("/a/b/c.txt"), "c.txt");
    // A dot in a folder name does not start an extension.
    EXPECT_EQ(ExtractFileExt("/a.d/b"), "");
    EXPECT_EQ(ChangeFileExt("/a/b.zip", ".z01"), "/a/b.z01");
    EXPECT_EQ(ExpandFileName("/a/./b/../c/"), "/a/c/");
    test::TempDir dir;
    EXPECT_TRUE(ForceDirectories(dir / "x/y/z"));
    EXPECT_TRUE(DirectoryExists(dir / "x/y/z"));
    EXPECT_FALSE(FileExists(dir / "x"));
}

}  // namespace
}  // namespace vexa
