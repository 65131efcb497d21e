/*
 * Checks how a TSortedZip orders, refuses and finds zip entry headers. A parameterised table
 * builds two headers from EntrySpec values, hands them to Compare under one sort mode and looks at
 * the sign of the answer. The later tests fill whole lists: one list owns its headers and sorts
 * them by place in the archive, and short-lived views borrow the same headers and sort them in
 * other ways. Where a test sets a mode, it does so before the first header is added.
 */
#include "engine/format/sorted_zip.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vexa {
namespace {

// Packs an MS-DOS date and time: years since 1980 from bit 25, month from 21, day from 16, hour
// from 11, minute from 5, with the seconds left at zero. Dos(1980, 1, 1) is 0x00216000, noon
// included. Nothing is range-checked, so month 13 still fits its four bits and the table can use
// it as an impossible date.
constexpr uint32_t Dos(int year, int month, int day, int hour = 12, int minute = 0) {
    return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
           (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
           (static_cast<uint32_t>(minute) << 5);
}

// The table and the tests fill this by position, so the order of the fields matters: {"", "a", 0,
// 0, 0, 2, 10} means disk 2, offset 10. Fields left out at the end keep their defaults.
struct EntrySpec {
    std::string dir;
    std::string name;
    uint32_t date = Dos(2020, 1, 1);
    uint64_t csize = 0;
    uint64_t usize = 0;
    uint32_t disk = 0;
    uint64_t offset = 0;
};

std::unique_ptr<TZipHeaderInfo> Entry(const EntrySpec& e) {
    auto h = std::make_unique<TZipHeaderInfo>();
    h->set_directory(e.dir);
    h->set_filename(e.name);
    h->set_last_mod_file_date_time(e.date);
    h->set_compressed_size(e.csize);
    h->set_uncompressed_size(e.usize);
    h->set_disk_number_start(e.disk);
    h->set_relative_offset(e.offset);
    return h;
}

// Reduces a comparison result to -1, 0 or 1, so the table does not depend on how large a number
// Compare returns.
int Sign(int v) {
    return (v > 0) - (v < 0);
}

struct CompareCase {
    const char* name;
    TZipSortMode mode;
    EntrySpec a;
    EntrySpec b;
    int sign;  // of Compare(a, b); negative puts a first
};

// GoogleTest finds this through the namespace of CompareCase; without it a failing case would be
// shown as raw bytes.
void PrintTo(const CompareCase& c, std::ostream* os) {
    *os << c.name;
}

class SortModeTable : public testing::TestWithParam<CompareCase> {};

TEST_P(SortModeTable, CompareOrdersAsTheModeSays) {
    const CompareCase& c = GetParam();
    // Nothing is added to this list. Compare gets the headers directly, and they stay owned by the
    // two pointers below.
    TSortedZip list(dupAccept, false);
    list.SetSortMode(c.mode);
    auto a = Entry(c.a);
    auto b = Entry(c.b);
    EXPECT_EQ(Sign(list.Compare(a.get(), b.get())), c.sign);
}

// Several rows pick values that a simpler comparison gets wrong. "a/z" sorts before "a0" because
// '/' is 0x2F and '0' is 0x30, while comparing folders first would reverse them. A size of
// 0x100000000 cut to 32 bits would be 0 and lose to 10. Rates are compressed over uncompressed
// size, largest first: 100 of 100 goes before 40 of 100, and 50 of 100 equals 1 of 2.
INSTANTIATE_TEST_SUITE_P(
    Modes, SortModeTable,
    testing::Values(
        CompareCase{
            "NameIgnoresAsciiCase", ByName, {"Docs/", "ReadMe.TXT"}, {"docs/", "readme.txt"}, 0},
        CompareCase{"NameUpperBBeforeLowerC", ByName, {"B/", "x"}, {"c/", "x"}, -1},
        CompareCase{"NameJoinsFolderAndFile", ByName, {"a/", "z"}, {"", "a0"}, -1},
        CompareCase{"NameNonAsciiCaseDiffers",
                    ByName,
                    {"", "\xC3\x89t\xC3\xA9"},
                    {"", "\xC3\xA9t\xC3\xA9"},
                    -1},
        CompareCase{"FileNameOnly", ByFileName, {"z/", "A"}, {"a/", "b"}, -1},
        CompareCase{"DirectoryOnly", ByDirectoryName, {"Z/", "a"}, {"z/", "b"}, 0},
        CompareCase{"DateNewestFirst",
                    ByDate,
                    {"", "old", Dos(2001, 5, 1)},
                    {"", "new", Dos(2020, 5, 1)},
                    1},
        CompareCase{"DateTieIsNeverEqual",
                    ByDate,
                    {"", "a", Dos(2020, 5, 1)},
                    {"", "b", Dos(2020, 5, 1)},
                    -1},
        CompareCase{"ImpossibleDateCountsAsZero",
                    ByDate,
                    {"", "bad", Dos(2020, 13, 1)},
                    {"", "ok", Dos(1980, 1, 1)},
                    1},
        CompareCase{"CompressedLargestFirst",
                    ByCompressedSize,
                    {"", "a", 0, 10},
                    {"", "b", 0, 0x100000000ULL},
                    1},
        CompareCase{"UncompressedLargestFirst",
                    ByUnCompressedSize,
                    {"", "a", 0, 0, 500},
                    {"", "b", 0, 0, 20},
                    -1},
        CompareCase{"RateStoredBeforeCompressed",
                    ByRate,
                    {"", "deflated", 0, 40, 100},
                    {"", "stored", 0, 100, 100},
                    1},
        CompareCase{
            "RateEmptyEntryCountsZero", ByRate, {"", "empty", 0, 0, 0}, {"", "packed", 0, 1, 8}, 1},
        CompareCase{"RateEqualPercentages", ByRate, {"", "a", 0, 50, 100}, {"", "b", 0, 1, 2}, 0},
        CompareCase{
            "NoneDiskFirst", ByNone, {"", "a", 0, 0, 0, 2, 10}, {"", "b", 0, 0, 0, 1, 99}, 1},
        CompareCase{
            "NoneThenOffset", ByNone, {"", "a", 0, 0, 0, 1, 10}, {"", "b", 0, 0, 0, 1, 99}, -1},
        CompareCase{"NoneSamePlaceIsEqual",
                    ByNone,
                    {"", "a", 0, 0, 0, 70000, 0x100000000ULL},
                    {"", "b", 0, 0, 0, 70000, 0x100000000ULL},
                    0},
        CompareCase{
            "UnknownModeAnswersMinusOne", static_cast<TZipSortMode>(9), {"", "a"}, {"", "a"}, -1}),
    [](const testing::TestParamInfo<CompareCase>& info) { return std::string(info.param.name); });

std::vector<std::string> NamesOf(const TSortedZip& list) {
    std::vector<std::string> names;
    list.ForEach([&names](const TZipHeaderInfo* h) { names.push_back(h->filename()); });
    return names;
}

TEST(SortedZip, ReaderListsOwnTheHeadersAndViewsSortThem) {
    TSortedZip files(dupError);
    files.SetSortMode(ByNone);
    const EntrySpec specs[] = {
        {"b/", "two", Dos(2020, 1, 1), 100, 100, 0, 300},
        {"A/", "one", Dos(2010, 1, 1), 40, 100, 0, 0},
        {"a/", "three", Dos(2010, 1, 1), 10, 100, 0, 100},
    };
    // The headers go in with offsets 300, 0 and 100, so the order expected next can only come from
    // sorting.
    for (const EntrySpec& s : specs) files.AddObject(Entry(s));
    EXPECT_EQ(NamesOf(files), (std::vector<std::string>{"one", "three", "two"}));

    // Same disk and offset as "three", which makes the two equal under ByNone although their names
    // differ.
    auto clash = Entry({"", "copy", Dos(2010, 1, 1), 0, 0, 0, 100});
    try {
        files.AddObject(std::move(clash));
        ADD_FAILURE() << "a second header at the same part and offset was accepted";
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "Duplicate Object index");
    }
    // std::move by itself empties nothing, so this holds only if AddObject leaves the pointer
    // alone until the header is accepted. A unique_ptr parameter taken by value would already have
    // emptied it.
    EXPECT_NE(clash, nullptr) << "the refused header stays with the caller";

    struct Expect {
        TZipSortMode mode;
        std::vector<std::string> names;
    };
    const Expect views[] = {
        {ByName, {"one", "three", "two"}},
        {ByDate, {"two", "one", "three"}},  // newest first; ties keep their adding order
        {ByRate, {"two", "one", "three"}},
        {ByUnCompressedSize, {"one", "three", "two"}},  // all tie, and dupError takes them
    };
    for (const Expect& v : views) {
        TSortedZip sortfiles(dupError, false);
        sortfiles.SetSortMode(v.mode);
        // Headers arrive in offset order: one, three, two. That is why the view in which all sizes
        // tie expects this order and not the order of specs.
        files.ForEach([&sortfiles](TZipHeaderInfo* h) { sortfiles.AddObject(h); });
        EXPECT_EQ(NamesOf(sortfiles), v.names) << "mode " << static_cast<int>(v.mode);
    }
    EXPECT_EQ(files.Count(), 3) << "the views freed nothing";

    TZipHeaderInfo key;
    // Under ByNone the place alone decides, so the key needs no name to match "three".
    key.set_relative_offset(100);
    int index = -1;
    EXPECT_TRUE(files.Search(&key, index));
    EXPECT_EQ(files.Get(index)->filename(), "three");
}

TEST(SortedZip, Zip64EntriesMarkTheList) {
    TSortedZip files(dupError);
    EXPECT_FALSE(files.isZip64());
    files.AddObject(Entry({"", "small", Dos(2020, 1, 1), 1, 1, 0, 0}));
    EXPECT_FALSE(files.isZip64());
    // 0x100000000 is one more than a 32-bit size field can hold.
    files.AddObject(Entry({"", "big", Dos(2020, 1, 1), 0x100000000ULL, 0x100000000ULL, 0, 50}));
    EXPECT_TRUE(files.isZip64());
    files.FreeAll();
    EXPECT_TRUE(files.isZip64()) << "the mark stays with the list";

    files.set_filesdate(45000.5);
    // 45000.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(files.filesdate(), 45000.5);
}

}  // namespace
}  // namespace vexa
