/*
 * Checks the support helpers mostly by tables of input and expected result, with the edge cases in
 * the rows: clamped DOS dates, percentages and size sums at the 64-bit limits, text cut by
 * characters, and the zip checksum. The helpers that touch the disk work in a temporary folder of
 * the test's own. PackDos builds the date stamps for both the clamping test and the file time
 * test; each test stands alone, so their order does not matter.
 */
#include "support/utils.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "support/crc32.h"
#include "support/scope_exit.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

// Packs the DOS layout: the date in the high 16 bits (7 bits year since 1980, 4 month, 5 day), the
// time in the low 16 (5 hour, 6 minute, 5 for seconds halved). 1 January 1980 at midnight gives
// 0x00210000. Nothing is range-checked, on purpose for the tables: month 13, hour 24 and minute 60
// still fit their fields and reach the tested function unchanged. An odd second is rounded down.
constexpr uint32_t PackDos(int year, int month, int day, int hour, int minute, int second) {
    const uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) |
                          (static_cast<uint32_t>(month) << 5) | static_cast<uint32_t>(day);
    const uint32_t time = (static_cast<uint32_t>(hour) << 11) |
                          (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
    return (date << 16) | time;
}

// Each field is clamped alone, without a look at the calendar, which is why 31 February passes.
// With all bits set the fields read year 2107, month 15, day 31, hour 31, minute 63 and second 62;
// the month and the time fields are pulled back to 12 and 23:59:58, while year and day are already
// in range.
TEST(FixDosDateTime, ClampsImpossibleFieldsAndKeepsValidValues) {
    struct Case {
        uint32_t in;
        uint32_t expected;
    } cases[] = {
        {0, PackDos(1980, 1, 1, 0, 0, 0)},                // day 0, month 0
        {0xFFFFFFFF, PackDos(2107, 12, 31, 23, 59, 58)},  // every field too large
        {PackDos(2020, 2, 30, 13, 45, 10), PackDos(2020, 2, 30, 13, 45, 10)},  // 30 February stays
        {PackDos(2020, 2, 31, 0, 0, 0), PackDos(2020, 2, 31, 0, 0, 0)},
        {PackDos(2099, 12, 31, 23, 59, 58), PackDos(2099, 12, 31, 23, 59, 58)},
        {PackDos(2010, 0, 15, 8, 0, 0), PackDos(2010, 1, 15, 8, 0, 0)},    // month 0
        {PackDos(2010, 13, 15, 8, 0, 0), PackDos(2010, 12, 15, 8, 0, 0)},  // month 13
        {PackDos(2010, 5, 15, 8, 0, 60), PackDos(2010, 5, 15, 8, 0, 58)},  // 60 seconds
        {PackDos(2010, 5, 15, 8, 60, 0), PackDos(2010, 5, 15, 8, 59, 0)},
        {PackDos(2010, 5, 15, 24, 0, 0), PackDos(2010, 5, 15, 23, 0, 0)},
        {PackDos(2100, 5, 15, 8, 0, 0), PackDos(2100, 5, 15, 8, 0, 0)},  // the field reaches 2107
        {PackDos(2107, 12, 31, 23, 59, 58), PackDos(2107, 12, 31, 23, 59, 58)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FixDosDateTime(c.in), c.expected) << std::hex << c.in;
    }
}

// Both 12.5 (1 of 8) and 37.5 (3 of 8) lie halfway and go to the even neighbour, 12 and 38. A part
// above the whole is capped at 100, and a whole of zero or less gives 0. For 2^61 of 2^62,
// multiplying the part by 100 first would leave the 64-bit range.
TEST(PercentOf, RoundsHalvesToEvenCapsAndGuardsZero) {
    struct Case {
        int64_t part, whole;
        int expected;
    } cases[] = {
        {150, 100, 100},    {1, 0, 0},
        {0, 0, 0},          {7, -3, 0},
        {1, 8, 12},  // 12.5 -> 12
        {3, 8, 38},         {1, 3, 33},
        {2, 3, 67},         {0, 10, 0},
        {10, 10, 100},      {8194, 20000, 41},
        {16388, 20000, 82}, {int64_t{1} << 61, int64_t{1} << 62, 50},  // no 64-bit overflow
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PercentOf(c.part, c.whole), c.expected) << c.part << "/" << c.whole;
    }
}

// Declared sizes reach it unchecked (a listing's ratio, a run's total), so every pair of
// 64-bit values must give a defined 0..100; sizes of 2^63 and more arrive as negative values.
TEST(PercentOf, DefinedForEveryPairOfSizes) {
    constexpr int64_t kMax = INT64_MAX;
    constexpr int64_t kMin = INT64_MIN;
    // Reinterprets an unsigned size as signed: UINT64_MAX becomes -1 and 2^63 becomes INT64_MIN.
    const auto above63 = [](uint64_t v) { return static_cast<int64_t>(v); };
    // A negative value on either side gives 0, even when both are equal as in -1 of -1. Among
    // positive values the result is rounded, so one byte short of kMax already shows 100 and a
    // single byte of it shows 0.
    struct Case {
        int64_t part, whole;
        int expected;
    } cases[] = {
        {kMax, kMax, 100},
        {kMax - 1, kMax, 100},
        {kMax / 2, kMax, 50},
        {1, kMax, 0},
        {kMax, 1, 100},
        {kMax, 0, 0},
        {0, kMax, 0},
        {kMin, 1, 0},
        {kMin, kMax, 0},
        {kMax, kMin, 0},
        {kMin, kMin, 0},
        {-1, -1, 0},
        {above63(UINT64_MAX), 10, 0},
        {10, above63(UINT64_MAX), 0},
        {above63(uint64_t{1} << 63), kMax, 0},
        {kMax, above63((uint64_t{1} << 63) + 5), 0},
        {3, 2, 100},
        {kMax, kMax - 1, 100},
        {1, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PercentOf(c.part, c.whole), c.expected) << c.part << "/" << c.whole;
    }
}

// The total is signed and may be negative, the size is unsigned. INT64_MIN plus 2^63 is exactly 0,
// although 2^63 itself does not fit a signed value, and INT64_MIN plus UINT64_MAX is exactly kMax.
// By contrast, -10 plus UINT64_MAX would be 2^64 - 11 and is held at kMax.
TEST(AddSize, SaturatesInsteadOfOverflowing) {
    constexpr int64_t kMax = INT64_MAX;
    struct Case {
        int64_t total;
        uint64_t size;
        int64_t expected;
    } cases[] = {
        {0, 0, 0},
        {5, 7, 12},
        {0, static_cast<uint64_t>(kMax), kMax},
        {kMax, static_cast<uint64_t>(kMax), kMax},  // two entries of 2^63-1
        {1, static_cast<uint64_t>(kMax), kMax},
        {kMax - 1, 1, kMax},
        {0, UINT64_MAX, kMax},
        {-10, 3, -7},
        {-10, 10, 0},
        {-10, UINT64_MAX, kMax},
        {INT64_MIN, uint64_t{1} << 63, 0},
        {INT64_MIN, UINT64_MAX, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddSize(c.total, c.size), c.expected) << c.total << " + " << c.size;
    }
}

// A size larger than the total gives 0, as 5 - 7 does. A total that is already negative comes back
// unchanged: -4 - 3 stays -4 and is not raised to 0.
TEST(SubtractSize, NeverGoesBelowZeroOrOverflows) {
    constexpr int64_t kMax = INT64_MAX;
    struct Case {
        int64_t total;
        uint64_t size;
        int64_t expected;
    } cases[] = {
        {12, 7, 5},
        {12, 12, 0},
        {5, 7, 0},
        {kMax, UINT64_MAX, 0},  // a declared size past 2^63
        {kMax, static_cast<uint64_t>(kMax), 0},
        {0, 3, 0},
        {-4, 3, -4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SubtractSize(c.total, c.size), c.expected) << c.total << " - " << c.size;
    }
}

// Read as unsigned, -1 would be the larger value; cut to 32 bits, 2^40 would be 0. The pair shows
// either mistake.
TEST(Min64Max64, CompareSigned64BitValues) {
    EXPECT_EQ(Min64(-1, int64_t{1} << 40), -1);
    EXPECT_EQ(Max64(-1, int64_t{1} << 40), int64_t{1} << 40);
}

// The five are * ? | < and >. Square brackets do not count, so a[1].txt is a plain name.
TEST(IsWildcard, RecognisesTheFiveCharacters) {
    struct Case {
        const char* s;
        bool expected;
    } cases[] = {{"*.txt", true}, {"a?c", true},         {"name|x", true}, {"<a", true},
                 {"a>", true},    {"plain.name", false}, {"", false},      {"a[1].txt", false}};
    for (const auto& c : cases) EXPECT_EQ(IsWildcard(c.s), c.expected) << c.s;
}

TEST(LeftRightString, CountCharactersNotBytes) {
    EXPECT_EQ(RightString("ab", 5), "ab");
    EXPECT_EQ(RightString("hello", 3), "llo");
    EXPECT_EQ(RightString("hello", 0), "");
    EXPECT_EQ(LeftString("hello", 2), "he");
    EXPECT_EQ(LeftString("hello", 9), "hello");
    // A cut by bytes would leave half of the two-byte character. The literal is split because a
    // hex escape takes in every hex digit that follows, and b and c are hex digits.
    EXPECT_EQ(LeftString("\xC3\xA4"
                         "bc",
                         1),
              "\xC3\xA4");  // "ä" is two bytes
    EXPECT_EQ(RightString("ab\xC3\xA4", 1), "\xC3\xA4");
}

TEST(SlashConversion, ReplacesInPlace) {
    std::string s = "a\\b\\c/d";
    EXPECT_EQ(BackslashToSlash(s), "a/b/c/d");
    EXPECT_EQ(s, "a/b/c/d");
    // The way back does not restore the first text: the slash that stood before d from the start
    // is turned as well.
    EXPECT_EQ(SlashToBackslash(s), "a\\b\\c\\d");
}

TEST(Crc32, MatchesTheZipChecksum) {
    EXPECT_EQ(CRCTable[0], 0u);
    EXPECT_EQ(CRCTable[1], 0x77073096u);
    EXPECT_EQ(CRCTable[255], 0x2D02EF8Du);
    const std::string check = "123456789";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(check.data()),
                                         check.size());
    // This is the well-known check value of CRC-32 for these nine digits.
    EXPECT_EQ(Crc32Of(bytes), 0xCBF43926u);
    EXPECT_EQ(Crc32Of({}), 0u);

    // The table step, whole-buffer update and piecewise updates agree.
    const std::string data = test::RandomBytesString(100000, 7);
    const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    uint32_t stepped = CrcSeed;
    for (uint8_t b : all) stepped = CrcStep(stepped, b);
    EXPECT_EQ(CrcUpdate(CrcSeed, all), stepped);
    // The raw running value is handed from one piece to the next. The cut at 12345 is odd, so
    // neither piece is a multiple of a machine word long.
    EXPECT_EQ(CrcUpdate(CrcUpdate(CrcSeed, all.first(12345)), all.subspan(12345)), stepped);
}

TEST(GetFileDateTime, GivesTheFileTimeOrNowWhenMissing) {
    test::TempDir dir;
    const std::string file = dir / "f.txt";
    test::WriteFile(file, "x");
    // DOS time counts in steps of two seconds, so the even 10 comes back without loss.
    const uint32_t stamp = PackDos(2004, 6, 7, 8, 9, 10);
    ASSERT_TRUE(FileSetDate(file, static_cast<int32_t>(stamp)));
    EXPECT_DOUBLE_EQ(GetFileDateTime(file), FileDateToDateTime(static_cast<int32_t>(stamp)));
    EXPECT_DOUBLE_EQ(GetFileDateTime(dir.path() + "/"), GetFileDateTime(dir.path()));

    const TDateTime before = Now();
    const TDateTime missing = GetFileDateTime(dir / "missing");
    // TDateTime counts days, so 1.0 / 86400 is one second of tolerance on each side of the call.
    EXPECT_GE(missing, before - 1.0 / 86400);
    EXPECT_LE(missing, Now() + 1.0 / 86400);
}

// The two modes must agree on every row. The one change to a path is that a doubled separator
// becomes single; a trailing one stays.
TEST(ConvertPathNames, GivesComponentsBackAsWrittenInBothModes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"/usr/lib", "/usr/lib"},
                 {"/usr/lib/", "/usr/lib/"},
                 {"a/b.txt", "a/b.txt"},
                 {"a//b", "a/b"},
                 {"/", "/"},
                 {"", ""},
                 {"Long Name.text", "Long Name.text"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ConvertPathNames(c.in, cpnShortNames), c.out) << c.in;
        EXPECT_EQ(ConvertPathNames(c.in, cpnLongNames), c.out) << c.in;
    }
}

TEST(MakeTempFileName, CreatesAnEmptyFileWithThePrefixInTheFolder) {
    test::TempDir dir;
    const std::string a = MakeTempFileName(dir.path());
    // The first file still exists at this point, so the second call has to find another name.
    const std::string b = MakeTempFileName(dir.path());
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(ExtractFilePath(a), dir.path() + "/");
    EXPECT_EQ(ExtractFileName(a).substr(0, 3), "QVZ");
    EXPECT_TRUE(FileExists(a));
    EXPECT_EQ(test::ReadFile(a), "");
    // A folder that does not exist gives an empty name, not an exception.
    EXPECT_EQ(MakeTempFileName(dir / "missing"), "");
}

TEST(AesHelpers, SaltLengthAndEntropy) {
    EXPECT_EQ(AESSaltLength(1), 8);
    EXPECT_EQ(AESSaltLength(2), 12);
    EXPECT_EQ(AESSaltLength(3), 16);

    std::array<uint8_t, 12> buf{};
    EXPECT_EQ(FillEntropy(std::span(buf).first(5)), 5);
    EXPECT_EQ(buf[5], 0);  // nothing beyond the given length
    // One call fills at most 8 bytes and returns how many it wrote, so a 12-byte buffer keeps its
    // last four zeros. A caller that needs more has to call again for the rest.
    EXPECT_EQ(FillEntropy(buf), 8);
    EXPECT_EQ(buf[8] | buf[9] | buf[10] | buf[11], 0);
    std::array<uint8_t, 8> other{};
    FillEntropy(other);
    EXPECT_NE(std::vector<uint8_t>(buf.begin(), buf.begin() + 8),
              std::vector<uint8_t>(other.begin(), other.end()));
}

TEST(Volumes, NoLabelsOnThisHost) {
    EXPECT_FALSE(ChangeVolumeLabel("/", "PKBACK# 001"));
    EXPECT_EQ(GetVolumeLabel("/"), "");
}

TEST(ScopeExit, RunsOnEveryExitUnlessReleased) {
    int runs = 0;
    bool flag = false;
    try {
        TScopeExit count([&] { ++runs; });
        // The guard needs a name: an unnamed temporary would restore the flag at the end of this
        // statement. On the throw both guards end before the handler runs, this one first.
        const auto during = ScopedValue(flag, true);
        EXPECT_TRUE(flag);
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(flag);
    {
        TScopeExit count([&] { ++runs; });
        // After Release the end of the block must not run the action, so the count stays at 1 from
        // the first part.
        count.Release();
    }
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vexa
