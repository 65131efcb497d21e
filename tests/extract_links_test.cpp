// Symbolic-link entries: made as links when their targets stay inside the destination,
// refused (the entry fails) when they would lead out, never written through, and kept as
// files holding the link's text on request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/vexa_unpack.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"
#include "vexa/zip.hpp"

namespace vexa {
namespace {

using test::HaveTool;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::SplitLines;
using test::TempDir;
using test::WriteFile;

// The link's text, or nullopt when path is not a link.
std::optional<std::string> LinkText(const std::string& path) {
    // lstat looks at the name itself, so a dangling link is still found and a link to a file is
    // not taken for that file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string text(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    // readlink adds no terminator, so the length comes from its return value; a failed read gives
    // an empty text, which is still distinct from nullopt.
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True for a dangling link too, since lstat does not follow it. A check that nothing was made
// would otherwise miss a link whose target is absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Entries as Python writes them for a Unix host: "name target method" triples, a link for
// each; "-" as target makes a plain file holding "file <name>". Written in the order given.
constexpr const char* kMakeArchive = R"(
import stat, sys, warnings, zipfile
warnings.simplefilter("ignore")  # a duplicate name is meant
with zipfile.ZipFile(sys.argv[1], "w") as z:
    args = sys.argv[2:]
    for name, target, method in zip(args[0::3], args[1::3], args[2::3]):
        info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.compress_type = int(method)
        if target == "-":
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            z.writestr(info, "file " + name)
        else:
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, target)
)";

// One archive entry and what extracting it should do. The same rows feed the archive writer and
// the checks, so a target of "-" selects both a plain file in the archive and a content comparison
// afterwards.
struct LinkCase {
    std::string name;
    std::string target;  // "-": a plain file
    int method = 0;
    std::string reason;  // "" : made as given; else part of the failure's reason
};

// Order matters: the rows are written to the archive as listed, and the last two only meet a link
// because "lnk" and "same.txt" were made earlier. AsFilesTheyHoldTheLinkText also counts on the
// first 14 rows being those before the overlong name.
std::vector<LinkCase> Cases() {
    const std::string outside = "symbolic link pointing outside the destination";
    return {
        {"t.txt", "-"},
        {"sub/s.txt", "-"},
        {"same.txt", "t.txt"},
        {"sub/up.txt", "../t.txt"},
        {"sub/deep/up2.txt", "../../t.txt", 8},  // deflated
        {"chain", "same.txt"},                   // a link to a link
        {"dangling", "nowhere/x"},
        {"lnk", "sub"},
        {"abs", "/etc/passwd", 0, outside},
        {"out1", "../x", 0, outside},
        {"out2", "a/../../x", 0, outside},
        {"sub/out3", "../../x", 8, outside},
        {"back", "sub/../t.txt", 0, "after a name"},
        {"long", std::string(5000, 'a'), 8, "longer than 4095 bytes"},
        // Refused whatever the link (a file of that name would be too).
        {std::string(300, 'n'), "t.txt", 0, "name too long"},
        // Later entries that would write through a link the run made.
        {"lnk/x.txt", "-", 0, "symbolic link in the way"},
        {"same.txt", "-", 0, "symbolic link in the way"},
    };
}

// Flattens the cases into the script's triples, keeping their order and duplicate names.
std::string MakeArchive(const TempDir& dir, const std::vector<LinkCase>& cases) {
    std::vector<std::string> args{dir / "links.zip"};
    for (const LinkCase& c : cases) {
        args.push_back(c.name);
        args.push_back(c.target);
        args.push_back(std::to_string(c.method));
    }
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed script is
    // recorded here and the caller carries on with the path.
    EXPECT_TRUE(test::RunPython(kMakeArchive, args));
    return dir / "links.zip";
}

// The engine as the UNZIP job sets it up; the failures by name.
std::map<std::string, std::string> Unpack(const std::string& archive, const std::string& dest,
                                          bool linksAsFiles = false, TUZOverwriteMode mode = Always,
                                          const std::string& password = "") {
    std::map<std::string, std::string> failures;
    TVexaUnpack unpack;
    unpack.SetDoProcessMessages(false);
    unpack.OnEntryFailed = [&](TVexaUnpack*, const TEntryFailure& f) {
        // Appending keeps every reason when two entries of one name fail. A name that is made once
        // and refused once, as "same.txt" is, has only the refusal here.
        failures[f.Name] += f.Reason;
    };
    unpack.SetZipName(archive);
    unpack.SetPassword(password);
    unpack.SetOverwriteMode(mode);
    unpack.SetDoAll(true);
    unpack.SetDestDir(dest);
    unpack.SetRecreateDirs(true);
    unpack.SetRetainAttributes(true);
    unpack.SetExtractLinksAsFiles(linksAsFiles);
    unpack.UnZip();
    return failures;
}

// Extracts the whole table in one run, so refusals and successes share a destination, then checks
// each row, the places a refused link or write would have reached, and the program's closing line.
TEST(ExtractLinks, MadeWhenInsideRefusedWhenLeadingOutNeverWrittenThrough) {
    if (!test::HavePython()) GTEST_SKIP() << "no python3";
    TempDir dir;
    const std::vector<LinkCase> cases = Cases();
    const std::string archive = MakeArchive(dir, cases);
    const std::string out = dir / "out";
    const std::map<std::string, std::string> failures = Unpack(archive, out);

    size_t refused = 0;
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = out + "/" + c.name;
        if (!c.reason.empty()) {
            ++refused;
            ASSERT_TRUE(failures.count(c.name)) << "did not fail";
            EXPECT_NE(failures.at(c.name).find(c.reason), std::string::npos) << failures.at(c.name);
            // Only refused links are checked for absence. For the refused plain file "same.txt"
            // the name does exist: it is the link made by the earlier entry.
            if (c.target != "-") {
                EXPECT_FALSE(Exists(path));
            }
        } else if (c.target == "-") {
            EXPECT_EQ(ReadFile(path), "file " + c.name);
        } else {
            // The link's text must be exactly as stored, not resolved or rewritten. This also
            // shows that the later "same.txt" file did not replace the link.
            EXPECT_EQ(LinkText(path), c.target);
        }
    }
    // The refused rows have distinct names, so equal counts mean that no entry outside the table's
    // refusals failed.
    EXPECT_EQ(failures.size(), refused);
    // What the links lead to is as it was: nothing went through them.
    EXPECT_EQ(ReadFile(out + "/chain"), "file t.txt");
    EXPECT_EQ(ReadFile(out + "/sub/s.txt"), "file sub/s.txt");
    // "lnk" leads to "sub", so "lnk/x.txt" written through it would have landed here.
    EXPECT_FALSE(Exists(out + "/sub/x.txt"));
    // "../x" and "a/../../x" from the destination, and "../../x" from its "sub" folder, all lead
    // to this one path beside it.
    EXPECT_FALSE(Exists(dir / "x"));

    // The program ends the run "Failed:"; testing and listing are unchanged.
    const std::string tarnel = ShellQuote(test::TarnelExe());
    auto lines = SplitLines(RunCommand(tarnel + " -Action UNZIP -Quiet -i " + ShellQuote(archive) +
                                       " -o " + ShellQuote(dir / "out-tarnel"))
                                .out);
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 can match only at the start, so this is a prefix test: the count must
    // be right, and whatever follows it is left open.
    EXPECT_EQ(lines.back().rfind("Failed:" + std::to_string(refused) + " entries failed", 0), 0u)
        << lines.back();
    EXPECT_EQ(LinkText(dir / "out-tarnel/sub/up.txt"), "../t.txt");
    lines = SplitLines(RunCommand(tarnel + " -Action TEST -Quiet -i " + ShellQuote(archive)).out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Finish:OK");
}

// The plain face extracts as the component does: the links inside, the first refusal named.
TEST(ExtractLinks, ThePlainFaceRestoresThemAlike) {
    if (!test::HavePython()) GTEST_SKIP() << "no python3";
    TempDir dir;
    const std::vector<LinkCase> cases = Cases();
    zip_reader reader(MakeArchive(dir, cases));
    try {
        reader.extract_all(dir / "out");
        ADD_FAILURE() << "no zip_error";
    } catch (const zip_error& e) {
        // "abs" is the first refused row in archive order, so the exception has to name it
        // although more refusals come later.
        EXPECT_EQ(e.entry(), "abs");
        EXPECT_NE(e.reason().find("outside the destination"), std::string::npos) << e.reason();
    }
    // These links stand before "abs" in the archive: the exception must leave what was already
    // made in place.
    EXPECT_EQ(LinkText(dir / "out/sub/up.txt"), "../t.txt");
    EXPECT_EQ(LinkText(dir / "out/chain"), "same.txt");
    EXPECT_FALSE(Exists(dir / "out/abs"));
}

TEST(ExtractLinks, AsFilesTheyHoldTheLinkText) {
    if (!test::HavePython()) GTEST_SKIP() << "no python3";
    TempDir dir;
    std::vector<LinkCase> cases = Cases();
    // Cuts the overlong name, which would fail as a file as well, and the two entries that need a
    // link in their way. What remains should extract without any failure.
    cases.resize(14);  // only the links, all of which come out as files
    const std::string archive = MakeArchive(dir, cases);
    const std::string tarnel = ShellQuote(test::TarnelExe());
    const auto lines =
        SplitLines(RunCommand(tarnel + " -Action UNZIP -Quiet -Links files -i " +
                              ShellQuote(archive) + " -o " + ShellQuote(dir / "files"))
                       .out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Finish:OK");
    // The same option set directly on the engine, to compare with the command line's "-Links
    // files".
    EXPECT_TRUE(Unpack(archive, dir / "engine", true).empty());
    for (const std::string& out : {dir / "files", dir / "engine"}) {
        for (const LinkCase& c : cases) {
            SCOPED_TRACE(out + "/" + c.name);
            if (c.target == "-") continue;
            EXPECT_TRUE(IsRegularFile(out + "/" + c.name));
            // Targets refused as links are kept whole as text, including "/etc/passwd" and the
            // 5000-byte one that is over the link limit.
            EXPECT_EQ(ReadFile(out + "/" + c.name), c.target);
        }
    }
    const auto refused = RunCommand(tarnel + " -Action UNZIP -Quiet -ExitCode -Links folders -i " +
                                    ShellQuote(archive) + " -o " + ShellQuote(dir / "none"));
    EXPECT_EQ(refused.exitCode, 3);  // a value the option cannot take is a usage error
    EXPECT_NE(refused.out.find("-Links links|files"), std::string::npos) << refused.out;
}

// The tree every packer gets: a file, a link beside it, one up a folder and a link to a link.
void MakeLinkTree(const std::string& src) {
    // The files go first because the links are placed beside them, and symlink() does not create
    // the "sub" folder it needs.
    WriteFile(src + "/t.txt", "target text");
    WriteFile(src + "/sub/s.txt", "in sub");
    ASSERT_EQ(::symlink("t.txt", (src + "/l1").c_str()), 0);
    ASSERT_EQ(::symlink("../t.txt", (src + "/sub/l2").c_str()), 0);
    ASSERT_EQ(::symlink("l2", (src + "/sub/l3").c_str()), 0);
}

void ExpectLinkTree(const std::string& out) {
    EXPECT_EQ(ReadFile(out + "/t.txt"), "target text");
    EXPECT_EQ(LinkText(out + "/l1"), "t.txt");
    EXPECT_EQ(LinkText(out + "/sub/l2"), "../t.txt");
    EXPECT_EQ(LinkText(out + "/sub/l3"), "l2");
    // Reading passes through the whole chain: l3 to l2 in the same folder, then up to t.txt. It
    // works only if both texts came out relative to their own folder.
    EXPECT_EQ(ReadFile(out + "/sub/l3"), "target text");
}

// Links are written by hand: the mode from lstat goes into the upper 16 bits of the attributes and
// the link's text becomes the data. Directory names are visited too, because os.walk lists links
// to folders among them.
constexpr const char* kPythonPacker = R"(
import os, stat, sys, zipfile
src, archive = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk(src):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            if os.path.islink(path):
                info = zipfile.ZipInfo(rel)
                info.create_system = 3
                info.external_attr = os.lstat(path).st_mode << 16
                z.writestr(info, os.readlink(path))
            elif os.path.isfile(path):
                z.write(path, rel)
)";

TEST(ExtractLinks, PeerArchivesComeOutAsLinks) {
    TempDir dir;
    const std::string src = dir / "src";
    MakeLinkTree(src);
    // An empty tool means no outside program is needed; the "tarnel" and "python" rows also have
    // an empty command because the loop packs those two itself.
    struct Packer {
        const char* name;
        const char* tool;
        std::string command;  // run in src, writing ../<name>.zip
        const char* password;
    } packers[] = {
        {"zip", "zip", "zip -q -r -y ../zip.zip .", ""},
        {"zip-encrypted", "zip", "zip -q -r -y -P pw ../zip-encrypted.zip .", "pw"},
        {"7zz", "7zz", "7zz a -tzip -snl ../7zz.zip . > /dev/null", ""},
        {"7zz-aes", "7zz", "7zz a -tzip -snl -ppw -mem=AES256 ../7zz-aes.zip . > /dev/null", "pw"},
        {"bsdtar", "bsdtar", "bsdtar -a -cf ../bsdtar.zip .", ""},
        {"tarnel", "", "", ""},
        {"python", "python3", "", ""},
    };
    for (const Packer& p : packers) {
        SCOPED_TRACE(p.name);
        // A missing tool skips just its own row, so the others are still tested.
        if (*p.tool != '\0' && !HaveTool(p.tool)) continue;
        const std::string archive = dir / (std::string(p.name) + ".zip");
        if (std::string(p.name) == "tarnel") {
            RunCommand(ShellQuote(test::TarnelExe()) + " -Action ZIP -All -Quiet -i " +
                       ShellQuote(src) + " -o " + ShellQuote(archive));
        } else if (std::string(p.name) == "python") {
            ASSERT_TRUE(test::RunPython(kPythonPacker, {src, archive}));
        } else {
            // Packing runs inside src so that the stored names are relative to it, which is where
            // ExpectLinkTree looks below the output folder.
            ASSERT_EQ(RunCommand("cd " + ShellQuote(src) + " && " + p.command).exitCode, 0);
        }
        const std::string out = dir / (std::string("out-") + p.name);
        const auto failures = Unpack(archive, out, false, Always, p.password);
        EXPECT_TRUE(failures.empty())
            << failures.begin()->first << ": " << failures.begin()->second;
        ExpectLinkTree(out);
    }
}

// Puts something in the way of each of the three links: a plain file at l1, a dangling link at
// sub/l2 and a folder at sub/l3. Always must replace the first two, Never must keep them, and the
// folder must survive both.
TEST(ExtractLinks, NamesTakenFollowTheOverwriteRule) {
    if (!HaveTool("zip")) GTEST_SKIP() << "no zip";
    TempDir dir;
    MakeLinkTree(dir / "src");
    ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") + " && zip -q -r -y ../l.zip .").exitCode,
              0);
    for (const TUZOverwriteMode mode : {Always, Never}) {
        SCOPED_TRACE(mode == Always ? "Always" : "Never");
        const std::string out = dir / (mode == Always ? "always" : "never");
        WriteFile(out + "/l1", "an old file");
        // This also creates "sub", so it has to precede the symlink placed there.
        ASSERT_TRUE(ForceDirectories(out + "/sub/l3"));
        ASSERT_EQ(::symlink("../elsewhere", (out + "/sub/l2").c_str()), 0);
        const auto failures = Unpack(dir / "l.zip", out, false, mode);
        if (mode == Always) {
            EXPECT_EQ(LinkText(out + "/l1"), "t.txt");
            // The old link itself must be replaced, not followed to "../elsewhere".
            EXPECT_EQ(LinkText(out + "/sub/l2"), "../t.txt");
        } else {
            EXPECT_EQ(ReadFile(out + "/l1"), "an old file");
            EXPECT_EQ(LinkText(out + "/sub/l2"), "../elsewhere");
        }
        // A folder is never replaced, as for a file of that name.
        ASSERT_EQ(failures.size(), 1u);
        // The folder is the only failure in both modes: with Never, the entries left alone at l1
        // and sub/l2 are not reported as failed.
        EXPECT_EQ(failures.begin()->first, "sub/l3");
        EXPECT_NE(failures.begin()->second.find("Is a directory"), std::string::npos);
        struct stat st {};
        EXPECT_TRUE(::lstat((out + "/sub/l3").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        // No temporary of a replacement stays behind.
        EXPECT_EQ(RunCommand("find " + ShellQuote(out) + " -name '.QVZ*'").out, "");
    }
}

}  // namespace
}  // namespace vexa
