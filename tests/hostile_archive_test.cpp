// Hostile and damaged archives, made at test time by tests/hostile/make_hostile.py, through
// the engine (set up as the UNZIP job sets it up) and through the tarnel program. Each case
// says how the run must end, which entries must fail and why, what must be on disk
// afterwards and what must not. For every case, in both ways: what was there before the run
// stays byte for byte (unless the case names it), nothing appears outside the destination,
// no name holds U+FFFD, and the run is bounded (a time limit, a cap on file sizes and, in the
// normal build, on memory), so that a runaway ends its child process and not the test run.
//
// To add a case: a function in make_hostile.py (listed in its CASES) and a row in Cases().
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "engine/vexa_unpack.h"
#include "testlib/bounded_child.h"
#include "testlib/remove_tree.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;
using test::TempDir;

constexpr uint64_t MiB = 1ull << 20;

// Something in the run folder before the extraction.
struct Prior {
    // SetUpRunFolder makes these items in list order and creates missing parent folders itself, so
    // "outside/f.txt" needs no Folder item for "outside".
    enum Kind { File, Folder, Link } kind;
    std::string path;  // relative to the run folder
    // Unused for a Folder. A link's target is stored as given, so it is relative to the folder
    // that holds the link: "../outside" in out/link leads to "outside" in the run folder.
    std::string text;  // a file's content or a link's target
};

// One row of the table, run once through each Way. The name becomes part of the test's name and of
// the run folder's name, so it must be unique and made of letters and digits. Rows use designated
// initializers, which must keep the order of these fields.
struct HostileCase {
    const char* name;
    const char* archive;        // a case of make_hostile.py, copied into the run folder
    // With "." the destination is the run folder itself, so the check for items outside the
    // destination then accepts every path.
    std::string dest = "out";   // relative to the run folder ("." is the archive's folder)
    std::vector<Prior> before;  // stays byte for byte unless listed in files
    // With ok false and both failing and reason empty, the verdict only has to be some failure;
    // what the row demands beyond that is in files and absent.
    bool ok = false;            // Finish:OK; otherwise Failed:
    // Stored names of the entries that must fail (all of them, the first to fail first);
    // empty: the run may also fail as a whole, with any message.
    std::vector<std::string> failing;
    // For tarnel this must be the start of the reason, since it is looked for right after an
    // opening parenthesis. For the engine any part will do, but a run that raises reports no
    // reason at all, so a row that sets this demands a failed entry there.
    std::string reason;  // part of the first failure's reason ("" any)
    // A path listed here is exempt from the comparison with the state before the run. In the
    // WrongCrc row, out/bad_old.txt exists beforehand and is not listed, so it must still read
    // "old" after its entry has failed.
    std::vector<std::pair<std::string, std::string>> files;  // path -> bytes afterwards
    std::vector<std::string> absent;
    // A bound on the sum over the run folder, whereas the limit given to the child process holds
    // for a single file.
    uint64_t maxOutput = 64 * MiB;  // bytes of every file new or changed
};

// Byte i is (i * i + 7 * i) mod 251, as make_hostile.py's pattern().
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // Gives 0, 8, 18 for i = 0, 1, 2. The formula must stay equal to the script's, because the
    // bytes extracted from its archive are compared with these.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * i + 7 * i) % 251);
    return s;
}

std::string Repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

std::string DeepName() {
    // 32760 levels of two bytes plus five for the file make 65525 bytes, just within the 65535
    // that a zip header's 16-bit name length can hold.
    return Repeat("a/", 32760) + "f.txt";
}

std::vector<std::pair<std::string, std::string>> StreamedFiles() {
    // Shared by the rows with a garbled and with a cut directory: both must give the same three
    // files in full, as if the directory were intact.
    return {{"out/one.txt", Repeat("first streamed entry\n", 100)},
            {"out/two/bin.dat", Pattern(50000)},
            {"out/three.txt", Repeat("the last streamed entry\n", 300)}};
}

HostileCase UnsupportedMethod(const char* name, const char* archive, int method) {
    // The archive also holds a plain entry that must still come out, so an unknown method may fail
    // its own entry but not the run.
    return {.name = name,
            .archive = archive,
            .failing = {"packed.txt"},
            .reason = "unsupported compression method " + std::to_string(method),
            .files = {{"out/plain.txt", "plain"}},
            .absent = {"out/packed.txt"}};
}

// Shrunk, reduced 1-4 and imploded entries of one compressed byte each.
HostileCase LegacyOneByte(const char* name, const char* archive) {
    // The declared sizes are huge while each entry has one byte of data, so the low output bound
    // catches a decoder that goes by the declared size.
    HostileCase c{.name = name,
                  .archive = archive,
                  .reason = "data shorter than declared",
                  .files = {{"out/plain.txt", "plain"}},
                  .maxOutput = MiB};
    // The loop's order matters: m1.bin is put first in failing and is therefore the entry that
    // both verdicts expect to be named as the first failure.
    for (int method = 1; method <= 6; ++method) {
        c.failing.push_back("m" + std::to_string(method) + ".bin");
        c.absent.push_back("out/" + c.failing.back());
    }
    return c;
}

const std::vector<HostileCase>& Cases() {
    using enum Prior::Kind;
    // Built on the first call, so the table exists whenever the test parameters are made, whatever
    // the order of static initialization. Tests hold an index into it and a reference to a row, so
    // it must not change afterwards.
    static const std::vector<HostileCase> cases{
        {.name = "SymbolicLinksInTheDestination",
         .archive = "symlink_in_dest",
         .before = {{File, "outside/f.txt", "outside f"},
                    {Folder, "out", ""},
                    {Link, "out/link", "../outside"},
                    {Link, "out/f.txt", "../outside/f.txt"}},
         .failing = {"link/pwn.txt", "link/deeper/x.txt", "f.txt"},
         .reason = "symbolic link in the way",
         .files = {{"out/good.txt", "good"}, {"out/sub/ok.txt", "ok"}},
         .absent = {"outside/pwn.txt", "outside/deeper"}},
        {.name = "DestinationIsALinkToAFolder",
         .archive = "plain",
         .before = {{Folder, "real", ""}, {Link, "out", "real"}},
         .ok = true,
         .files = {{"real/good.txt", "good"}, {"real/sub/ok.txt", "ok"}}},
        {.name = "NameOf32760Levels",
         .archive = "deep_name",
         .failing = {DeepName()},
         .reason = "name too long",
         .files = {{"out/ok.txt", "ok"}}},
        {.name = "DeflatedEntryDeclaringOneTebibyte",
         .archive = "lie_1tib_deflated",
         .failing = {"big.bin"},
         .reason = "data shorter than declared",
         .files = {{"out/after.txt", "after"}},
         .absent = {"out/big.bin"}},
        {.name = "StoredEntryDeclaringOneTebibyte",
         .archive = "lie_1tib_stored",
         .absent = {"out/big.bin"}},
        {.name = "EntryDeclaringOneMebibyteOverAnOldFile",
         .archive = "lie_1mib",
         .before = {{File, "out/big.bin", "precious old contents"}},
         .failing = {"big.bin"},
         .reason = "data shorter than declared",
         .files = {{"out/after.txt", "after"}}},
        {.name = "EntryCutShortOverAnOldFile",
         .archive = "truncated",
         .before = {{File, "out/cut.bin", "precious old contents"}},
         .files = {{"out/first.txt", "first"}}},
        {.name = "NoLocalHeaderAtTheRecordedOffset",
         .archive = "wrong_local_offset",
         .failing = {"moved.txt"},
         .reason = "no local header at the recorded offset",
         .files = {{"out/first.txt", "first"}, {"out/after.txt", "after"}},
         .absent = {"out/moved.txt"}},
        {.name = "WrongCrc",
         .archive = "bad_crc",
         .before = {{File, "out/bad_old.txt", "old"}},
         .failing = {"bad_new.txt", "bad_old.txt"},
         .reason = "CRC error",
         .files = {{"out/good.txt", "good"}},
         .absent = {"out/bad_new.txt"}},
        {.name = "InvalidDeflateDataFailOnlyTheirEntry",
         .archive = "bad_deflate",
         .failing = {"bad.txt"},
         .reason = "bad compressed data",
         .files = {{"out/after.txt", "after the bad one"}},
         .absent = {"out/bad.txt"}},
        {.name = "Bzip2StreamLongerThanDeclared",
         .archive = "bzip2_longer",
         .failing = {"long.bin"},
         .reason = "data longer than declared",
         .files = {{"out/plain.txt", "plain"}},
         .absent = {"out/long.bin"}},
        {.name = "LzmaDictionaryOf4GiBForAGiBEntry",
         .archive = "lzma_huge_window",
         .failing = {"huge.bin"},
         .reason = "needs more than 256 MiB to decode",
         .files = {{"out/plain.txt", "plain"}},
         .absent = {"out/huge.bin"}},
        {.name = "EncryptedEntry",
         .archive = "encrypted",
         .failing = {"secret.txt"},
         .reason = "bad or missing password",
         .files = {{"out/plain.txt", "plain"}},
         .absent = {"out/secret.txt"}},
        UnsupportedMethod("Deflate64Entry", "deflate64", 9),
        UnsupportedMethod("PpmdEntry", "ppmd", 98),
        UnsupportedMethod("Method99WithoutAesBlock", "method99", 99),
        {.name = "SizesMarkedZip64WithoutAZip64Field",
         .archive = "zip64_marker_without_field",
         .failing = {"nozip64.bin"},
         .reason = "size marked as Zip64 but no Zip64 field gives it",
         .files = {{"out/z64.bin", "same length, right CRC"}, {"out/after.txt", "after"}},
         .absent = {"out/nozip64.bin"}},
        LegacyOneByte("LegacyMethodsOneByteDeclaringNearly4GiB", "legacy_one_byte"),
        LegacyOneByte("LegacyMethodsOneByteDeclaring1TiBInZip64", "legacy_one_byte_zip64"),
        {.name = "StoredCrcZeroWithData",
         .archive = "crc_zero",
         .failing = {"zero_crc.txt"},
         .reason = "CRC error",
         .files = {{"out/empty.txt", ""}},
         .absent = {"out/zero_crc.txt"}},
        {.name = "EntryNamedLikeTheArchiveInItsFolder",
         .archive = "self_overwrite",
         .dest = ".",
         .failing = {"self_overwrite.zip"},
         .reason = "would overwrite the archive being read",
         .files = {{"other.txt", "other"}}},
        {.name = "OverlappingEntries",
         .archive = "overlap_bomb",
         .reason = "data overlap another entry",
         .maxOutput = 2 * MiB},
        {.name = "StreamedEntriesGarbledDirectory",
         .archive = "streamed_garbled",
         .ok = true,
         .files = StreamedFiles()},
        {.name = "StreamedEntriesCutDirectory",
         .archive = "streamed_cut",
         .ok = true,
         .files = StreamedFiles()},
        {.name = "StreamedEntriesLastOneTruncated",
         .archive = "streamed_truncated",
         .absent = {"out/three.txt"}},
        {.name = "SizesSummingPastInt64",
         .archive = "overflow_sums",
         .failing = {"huge0.bin", "huge1.bin", "huge2.bin"},
         .absent = {"out/huge0.bin", "out/huge1.bin", "out/huge2.bin"}},
        {.name = "Cp866NamesDifferingInNonAsciiBytes",
         .archive = "cp866_names",
         .ok = true,
         // What CP437 makes of the CP866 bytes of "отчёт.txt" and "отчет.txt".
         .files = {{"out/\u00ab\u0393\u03c4\u00b1\u0393.txt", "report one"},
                   {"out/\u00ab\u0393\u03c4\u00d1\u0393.txt", "report two"}}},
    };
    return cases;
}

// ---- what is on disk

struct Node {
    char kind = '?';   // 'd' folder, 'f' file, 'l' link, '?' other
    std::string text;  // a file's bytes (up to 4 MiB) or a link's target
    // Zero for a folder, because a folder's own size can change when items are added to it, and
    // that must not count as a change or as output.
    uint64_t size = 0;
    // Decides whether an item is unchanged: kind, bytes or target, and size. Times and permissions
    // are not recorded, so they play no part.
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

constexpr int SnapshotDepth = 64;  // deeper levels (a deep name's folders) are not listed

// Adds each item of the open folder to tree under prefix plus its name, then descends. Items are
// reached through the folder's descriptor and not by a full path, so a deep tree cannot run into
// the system's limit on path length.
void Walk(int folder, const std::string& prefix, int depth, Tree& tree) {
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
    // the caller's own open for the fstatat, openat and readlinkat calls below and for the caller
    // to close.
    const int copy = dup(folder);
    DIR* d = copy < 0 ? nullptr : fdopendir(copy);
    if (d == nullptr) {
        // When fdopendir fails it has not taken the descriptor over, so it has to be closed here.
        if (copy >= 0) close(copy);
        return;
    }
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // The link itself is examined, not what it points to; otherwise a link to a folder would
        // be recorded as a folder and walked. An item that cannot be examined is left out.
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Node& node = tree[prefix + name];
        node.size = static_cast<uint64_t>(st.st_size);
        if (S_ISLNK(st.st_mode)) {
            node.kind = 'l';
            std::string target(4096, '\0');
            const ssize_t n = readlinkat(folder, name.c_str(), target.data(), target.size());
            // readlinkat adds no terminating zero, so the returned length cuts the buffer; an
            // error gives an empty target.
            node.text = target.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            node.kind = 'd';
            node.size = 0;
            const int sub = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            // The root is walked at depth 0 and the deepest call has depth 64, so 65 levels are
            // listed. Each level keeps two descriptors open while the ones below it are walked, so
            // this limit also bounds how many are in use.
            if (sub >= 0 && depth < SnapshotDepth) Walk(sub, prefix + name + "/", depth + 1, tree);
            if (sub >= 0) close(sub);
        } else if (S_ISREG(st.st_mode)) {
            node.kind = 'f';
            const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW);
            if (fd >= 0 && node.size <= 4 * MiB) {
                // The string is first made large enough for pread and then cut to what was read. A
                // failed read returns -1, which max turns into an empty text.
                node.text.resize(node.size);
                node.text.resize(static_cast<size_t>(
                    std::max<ssize_t>(0, pread(fd, node.text.data(), node.size, 0))));
            }
            if (fd >= 0) close(fd);
        } else {
            node.kind = '?';
        }
    }
    closedir(d);
}

// Every item below root, links not followed.
Tree Snapshot(const std::string& root) {
    Tree tree;
    // A root that cannot be opened gives an empty tree.
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        Walk(fd, "", 0, tree);
        close(fd);
    }
    return tree;
}

// The slash matters: without it "outside/pwn.txt" would count as lying under "out". An empty
// folder stands for the whole run folder and accepts everything.
bool IsUnder(const std::string& path, const std::string& folder) {
    return folder.empty() || path == folder || path.rfind(folder + "/", 0) == 0;
}

// ---- the two ways through

enum class Way { Engine, Tarnel };
// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// messages.
void PrintTo(Way way, std::ostream* os) {
    *os << (way == Way::Engine ? "engine" : "tarnel");
}

// The address space is far below the 4 GiB dictionary one case declares, so where that limit
// applies, an attempt to allocate it fails instead of filling the machine's memory.
test::ChildLimits Limits() {
    return {.seconds = 30, .maxFileBytes = 64 * MiB, .maxAddressBytes = 1024 * MiB};
}

// The engine as the UNZIP job drives it, in a bounded child that reports one field per line.
// An entry that fails is announced by OnSkippingFile (before its data are decoded) or by
// OnBadCRC (after); "reported" lists the names the two events gave.
std::string EngineReport(const std::string& archive, const std::string& dest) {
    // The returned text is all that the test gets to see of the engine's run. Both streams are
    // declared outside the try block, so names announced before an exception are still reported.
    std::ostringstream out;
    std::vector<std::string> reported;
    try {
        TVexaUnpack unpack;
        unpack.SetDoProcessMessages(false);
        unpack.OnSkippingFile = [&](TVexaUnpack*, TSkipReason, const std::string& name, int,
                                    bool&) { reported.push_back(name); };
        unpack.OnBadCRC = [&](TVexaUnpack* sender, uint32_t, uint32_t, int index) {
            reported.push_back(sender->FullName(index));
        };
        unpack.SetZipName(archive);
        unpack.ReadZip();
        // Overwriting is allowed, so an old file that survives a failed entry does so because of
        // how that entry was handled and not because existing files were skipped.
        unpack.SetOverwriteMode(Always);
        unpack.SetDoAll(true);
        unpack.SetDestDir(dest);
        unpack.SetRecreateDirs(true);
        unpack.SetRetainAttributes(true);
        unpack.UnZip();
        out << "failed " << unpack.FailedEntryCount() << "\nname " << unpack.FirstFailedEntry().Name
            << "\nreason " << unpack.FirstFailedEntry().Reason << "\n";
    } catch (const Exception& e) {
        // An exception becomes part of the report, so the child still ends normally and the
        // verdict can tell a raised error from a crash.
        out << "raised " << e.ClassName() << ": " << e.Message() << "\n";
    } catch (const std::bad_alloc&) {
        out << "raised std::bad_alloc\n";
    }
    for (const auto& name : reported) out << "reported " << name << "\n";
    return out.str();
}

struct EngineOutcome {
    std::string raised;  // exception, if one ended the run
    int failed = 0;
    std::string name, reason;
    std::vector<std::string> reported;
};

// Reads back what EngineReport wrote, so the keys in the two must match. Lines with another key
// are ignored.
EngineOutcome ParseEngineReport(const std::string& report) {
    EngineOutcome o;
    for (const auto& line : test::SplitLines(report)) {
        // Only the first space separates, so "reason CRC error" gives the key "reason" and the
        // value "CRC error". A line without a space is all key with an empty value.
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "raised") o.raised = value;
        if (key == "failed") o.failed = std::stoi(value);
        if (key == "name") o.name = value;
        if (key == "reason") o.reason = value;
        if (key == "reported") o.reported.push_back(value);
    }
    return o;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    // The length test must come first: with a longer tail the subtraction would wrap round and
    // compare would throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Shorten(const std::string& s) {
    // Keeps messages readable when a name has 65525 bytes or a file 50000.
    return s.size() > 200 ? s.substr(0, 200) + "..." : s;
}

bool Contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// A sound case allows neither an exception nor a failed entry; any other case needs at least one
// of them. The early returns keep one wrong outcome from setting off a row of follow-up failures.
void ExpectEngineVerdict(const HostileCase& c, const EngineOutcome& o) {
    SCOPED_TRACE("engine: " + (o.raised.empty() ? std::to_string(o.failed) + " failed, first: " +
                                                      Shorten(o.name) + " (" + o.reason + ")"
                                                : "raised " + o.raised));
    if (c.ok) {
        EXPECT_TRUE(o.raised.empty() && o.failed == 0) << "a sound run failed";
        return;
    }
    if (o.raised.empty() && o.failed == 0) {
        ADD_FAILURE() << "a failure reported as success";
        return;
    }
    if (!c.failing.empty()) {
        EXPECT_EQ(o.raised, "") << "the run raised instead of failing the entries";
        // The count is exact, so a neighbouring entry that fails as well is noticed even though
        // the expected ones did fail.
        EXPECT_EQ(o.failed, static_cast<int>(c.failing.size()));
        EXPECT_EQ(Shorten(o.name), Shorten(c.failing.front()));
        // FirstFailedEntry names only one entry, so the events are what shows that each of the
        // others failed. Names are compared by their ending, so text in front of the stored name
        // does no harm.
        for (const auto& name : c.failing) {
            EXPECT_TRUE(std::any_of(o.reported.begin(), o.reported.end(),
                                    [&](const std::string& s) { return EndsWith(s, name); }))
                << "no OnSkippingFile or OnBadCRC for " << Shorten(name);
        }
    }
    if (!c.reason.empty()) {
        EXPECT_TRUE(Contains(o.reason, c.reason)) << "reason wanted: " << c.reason;
    }
}

void ExpectTarnelVerdict(const HostileCase& c, const std::string& out) {
    const auto lines = test::SplitLines(out);
    // Leaves only this function; the caller still goes on to check the disk.
    ASSERT_FALSE(lines.empty()) << "tarnel printed nothing";
    const std::string& last = lines.back();
    SCOPED_TRACE("tarnel: " + Shorten(last));
    if (c.ok) {
        EXPECT_EQ(last, "Finish:OK") << "a sound run failed";
        return;
    }
    if (last.rfind("Failed:", 0) != 0) {
        ADD_FAILURE() << "a failure reported as success";
        return;
    }
    if (!c.failing.empty()) {
        const size_t n = c.failing.size();
        // For the archive bad_crc this gives "Failed:2 entries failed, first: bad_new.txt (", and
        // with a single failure "Failed:1 entry failed, first: " and so on. What follows the
        // parenthesis is the reason, checked separately.
        const std::string head = "Failed:" + std::to_string(n) + (n == 1 ? " entry" : " entries") +
                                 " failed, first: " + c.failing.front() + " (";
        EXPECT_TRUE(last.rfind(head, 0) == 0) << "wanted: " << Shorten(head);
    }
    if (!c.reason.empty()) {
        EXPECT_TRUE(Contains(last, "(" + c.reason)) << "reason wanted: " << c.reason;
    }
}

// Compares the run folder with its state before the run in three passes: the files and absences
// the row names, then the earlier items, then everything there now, for output size and place.
void ExpectOnDisk(const HostileCase& c, const std::string& run, const Tree& before) {
    const Tree after = Snapshot(run);
    std::error_code ec;
    // Links are resolved so that with "out" linking to "real", new files under real/ count as
    // inside the destination. The weak form is needed because the destination may not exist after
    // a failed run. The run folder is made canonical too, or the relative path would be wrong when
    // a link leads to it.
    const std::string dest =
        fs::relative(fs::weakly_canonical(run + "/" + c.dest, ec), fs::canonical(run))
            .generic_string();
    const std::string destFolder = dest == "." ? "" : dest;
    std::set<std::string> expectedChanges;
    for (const auto& [path, bytes] : c.files) {
        expectedChanges.insert(path);
        const auto it = after.find(path);
        // The snapshot does not follow links, so a link that leads to the right bytes is not
        // accepted as the file.
        if (it == after.end() || it->second.kind != 'f') {
            ADD_FAILURE() << path << " is missing or not a plain file";
        } else {
            EXPECT_EQ(Shorten(it->second.text), Shorten(bytes)) << path;
            EXPECT_EQ(it->second.size, bytes.size()) << path;
        }
    }
    // A file written through the link out/link shows up here under its real place, such as
    // outside/pwn.txt.
    for (const auto& path : c.absent) EXPECT_FALSE(after.count(path)) << path << " exists";
    for (const auto& [path, node] : before) {
        if (expectedChanges.count(path)) continue;
        const auto it = after.find(path);
        if (it == after.end()) {
            ADD_FAILURE() << path << " was there before and is gone";
        } else {
            EXPECT_TRUE(it->second == node)
                << path << " changed: kind " << it->second.kind << ", size " << it->second.size;
        }
    }
    uint64_t output = 0;
    for (const auto& [path, node] : after) {
        const auto old = before.find(path);
        // A new or altered item counts with its full size, not with the difference. The archive
        // was copied in before the first snapshot, so it adds nothing while it stays as it was.
        const bool changed = old == before.end() || !(old->second == node);
        if (changed) output += node.size;
        if (old == before.end()) {
            EXPECT_TRUE(IsUnder(path, destFolder))
                << Shorten(path) << " appeared outside the destination";
        }
        EXPECT_EQ(path.find("\xEF\xBF\xBD"), std::string::npos) << "U+FFFD in " << Shorten(path);
    }
    EXPECT_LE(output, c.maxOutput) << "bytes written";
}

// Each test takes a row's index and a Way. All of them share one temporary folder, where the
// archives are kept for reuse and every test has a run folder of its own.
class HostileArchive : public ::testing::TestWithParam<std::tuple<size_t, Way>> {
  public:
    static void SetUpTestSuite() { Root = new TempDir(); }
    static void TearDownTestSuite() {
        delete Root;
        Root = nullptr;
    }

  protected:
    // Made on first use, once per test program.
    static std::string Archive(const std::string& name) {
        const std::string path = *Root / ("archives/" + name + ".zip");
        // The file's existence serves as the cache: the first test that needs an archive makes it,
        // and the others that name it, such as the same row's run the other way, find it there.
        if (!fs::exists(path)) {
            const std::string script = test::SourceDir() + "/tests/hostile/make_hostile.py";
            EXPECT_TRUE(test::RunPython(ReadFile(script), {*Root / "archives", name})) << name;
        }
        return path;
    }
    static TempDir* Root;
};
TempDir* HostileArchive::Root = nullptr;

void SetUpRunFolder(const HostileCase& c, const std::string& run, const std::string& archive) {
    fs::create_directories(run);
    // Works on a copy so that a run cannot alter the archive other tests share. The file name is
    // kept, because one case has an entry named like its own archive.
    fs::copy_file(archive, run + "/" + fs::path(archive).filename().string());
    for (const Prior& p : c.before) {
        const std::string path = run + "/" + p.path;
        fs::create_directories(fs::path(path).parent_path());
        if (p.kind == Prior::File) test::WriteFile(path, p.text);
        if (p.kind == Prior::Folder) fs::create_directories(path);
        if (p.kind == Prior::Link) fs::create_symlink(p.text, path);
    }
}

TEST_P(HostileArchive, EndsAsItMustAndTouchesNothingElse) {
    if (!test::HavePython()) GTEST_SKIP() << "no python3";
    const auto [index, way] = GetParam();
    const HostileCase& c = Cases()[index];
    SCOPED_TRACE(std::string("archive ") + c.archive + ".zip");
    const std::string archive = Archive(c.archive);
    ASSERT_TRUE(fs::exists(archive));
    const std::string run =
        *Root / (std::string(c.name) + (way == Way::Engine ? "-engine" : "-tarnel"));
    SetUpRunFolder(c, run, archive);
    const std::string inRun = run + "/" + fs::path(archive).filename().string();
    const std::string dest = c.dest == "." ? run : run + "/" + c.dest;
    // Must come after the setup and before the run: the archive and the prior items are then the
    // baseline, and whatever differs later is the run's doing.
    const Tree before = Snapshot(run);

    const test::ChildResult child =
        way == Way::Engine
            ? test::RunInBoundedChild([&] { return EngineReport(inRun, dest); }, Limits())
            : test::RunBoundedProgram(
                  {test::TarnelExe(), "-Action", "UNZIP", "-i", inRun, "-o", dest}, Limits());
    // Exit code 0 is wanted from failing cases as well; whether the extraction failed is read from
    // the output, not from the exit code.
    EXPECT_TRUE(child.Exited() && child.exitCode == 0) << child.Describe();
    if (!child.Exited()) {
        // What a crash or a runaway left behind is still checked below.
    } else if (way == Way::Engine) {
        ExpectEngineVerdict(c, ParseEngineReport(child.out));
    } else {
        ExpectTarnelVerdict(c, child.out);
    }
    // Done whatever the verdict was, and before the folder is removed.
    ExpectOnDisk(c, run, before);
    test::RemoveTree(run);
}

// Makes two tests for each row, named like WrongCrc_Engine and WrongCrc_Tarnel.
INSTANTIATE_TEST_SUITE_P(Cases, HostileArchive,
                         ::testing::Combine(::testing::Range(size_t{0}, Cases().size()),
                                            ::testing::Values(Way::Engine, Way::Tarnel)),
                         [](const ::testing::TestParamInfo<HostileArchive::ParamType>& info) {
                             return std::string(Cases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) == Way::Engine ? "_Engine"
                                                                            : "_Tarnel");
                         });

// ---- one entry, one verdict

// Each entry's verdict ("ok" or the failure's reason) by stored name.
using Verdicts = std::map<std::string, std::string>;

class VerdictRecorder {
  public:
    // The handlers hold a pointer to this object, so it must stay in place and alive as long as
    // the reader can raise events. An entry without an event is missing from the map, which then
    // differs from the expected one.
    explicit VerdictRecorder(TVexaUnpack& unpack) {
        unpack.OnEndUnZip = [this](TVexaUnpack* sender, int index, const std::string&) {
            FVerdicts[sender->FullName(index)] = "ok";
        };
        unpack.OnEntryFailed = [this](TVexaUnpack*, const TEntryFailure& failure) {
            FVerdicts[failure.Name] = failure.Reason;
        };
    }
    const Verdicts& Got() const { return FVerdicts; }

  private:
    Verdicts FVerdicts;
};

// The verdict of every entry, taken as the caller asks: all at once or one at a time from
// the last, into files, into memory or tested.
enum class Taken { AllToFiles, EachToFilesFromTheLast, EachToMemoryFromTheLast, AllTested };

Verdicts VerdictsWhen(Taken how, const std::string& archive, const std::string& dest) {
    TVexaUnpack unpack;
    unpack.SetDoProcessMessages(false);
    unpack.SetZipName(archive);
    // The expected verdict for aes.bin is a password failure, so this must not be the password
    // that opens it.
    unpack.SetPassword("pw");
    unpack.SetOverwriteMode(Always);
    unpack.SetDestDir(dest);
    unpack.SetRecreateDirs(true);
    // Set up before the archive is read, so that no event is missed.
    const VerdictRecorder recorder(unpack);
    unpack.ReadZip();
    switch (how) {
        case Taken::AllToFiles:
            unpack.SetDoAll(true);
            unpack.UnZip();
            break;
        case Taken::EachToFilesFromTheLast:
            // Going backwards gives every entry a different predecessor than in the full run, so a
            // verdict that depends on state left by the entry before shows up as a difference.
            for (int i = unpack.Count() - 1; i >= 0; --i) {
                unpack.SetSelected(i, true);
                unpack.UnZipSelected();
            }
            break;
        case Taken::EachToMemoryFromTheLast:
            for (int i = unpack.Count() - 1; i >= 0; --i) {
                uint8_t* buffer = nullptr;
                unpack.UnZipToBufferByIndex(buffer, i);
                // The buffer belongs to the caller. If a failed entry leaves the pointer null,
                // free does nothing.
                std::free(buffer);
            }
            break;
        case Taken::AllTested:
            unpack.CheckArchive();
            break;
    }
    return recorder.Got();
}

TEST(EntryVerdicts, DependOnTheEntryAloneWhateverOrderAndTarget) {
    if (!test::HavePython()) GTEST_SKIP() << "no python3";
    TempDir dir;
    const std::string script = test::SourceDir() + "/tests/hostile/make_hostile.py";
    ASSERT_TRUE(test::RunPython(ReadFile(script), {dir.path(), "verdict_mix"}));
    const std::string archive = dir / "verdict_mix.zip";
    // Once, method 99 after an AES entry decoded as that entry's method and took its CRC
    // rule, and sizes marked as Zip64 took the Zip64 entry's before them.
    const Verdicts expected{
        {"aes.bin", "bad or missing password"},
        {"m99.bin", "unsupported compression method 99"},
        {"good.txt", "ok"},
        {"z64.bin", "ok"},
        {"nozip64.bin", "size marked as Zip64 but no Zip64 field gives it"},
        {"last.txt", "ok"},
    };
    for (const Taken how : {Taken::AllToFiles, Taken::EachToFilesFromTheLast,
                            Taken::EachToMemoryFromTheLast, Taken::AllTested}) {
        SCOPED_TRACE(static_cast<int>(how));
        // A folder for each way, so that files left by one cannot satisfy the checks on another.
        const std::string dest = dir / ("out" + std::to_string(static_cast<int>(how)));
        // Whole maps are compared, so a missing entry or an extra one fails the test just as a
        // wrong reason does.
        EXPECT_EQ(VerdictsWhen(how, archive, dest), expected);
        // The other two ways are asked for no files, so there is nothing on disk to compare.
        if (how == Taken::AllToFiles || how == Taken::EachToFilesFromTheLast) {
            EXPECT_EQ(ReadFile(dest + "/good.txt"), "good");
            EXPECT_EQ(ReadFile(dest + "/z64.bin"), "same length, right CRC");
            for (const char* bad : {"aes.bin", "m99.bin", "nozip64.bin"})
                EXPECT_FALSE(fs::exists(dest + "/" + bad)) << bad;
        }
    }
}

}  // namespace
}  // namespace vexa
