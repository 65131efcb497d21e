// Archives made by old programs with the legacy methods (shrunk, reduced, imploded) come out
// exactly as their .sha256 lists say, through the UNZIP job and through extraction to memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "engine/vexa_unpack.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// name -> SHA-256, from lines "digest  ./name".
std::map<std::string, std::string> ReadDigests(const std::string& listFile) {
    std::map<std::string, std::string> digests;
    std::istringstream in(test::ReadFile(listFile));
    std::string digest, name;
    // Reading with >> splits at white space, so a listed name must hold no blank: the rest of it
    // would be taken for the next digest and shift the pairs after it.
    while (in >> digest >> name) {
        // "./a/b.txt" becomes "a/b.txt", the form in which ReadTree and FullName give the names it
        // is compared with.
        if (name.rfind("./", 0) == 0) name.erase(0, 2);
        digests[name] = digest;
    }
    return digests;
}

std::vector<fs::path> LegacyArchives() {
    std::vector<fs::path> archives;
    for (const auto& item : fs::directory_iterator(test::LegacyFixtureDir())) {
        const std::string ext = AsciiLowerCase(item.path().extension().string());
        if (ext == ".zip") archives.push_back(item.path());
    }
    // A directory iterator promises no order; sorting makes each run take the archives in the same
    // order.
    std::sort(archives.begin(), archives.end());
    return archives;
}

// Taken by value because replace_extension changes the path in place: "x/old.zip" gives
// "x/old.sha256".
fs::path DigestsOf(fs::path archive) {
    return archive.replace_extension(".sha256");
}

TEST(ExtractLegacy, UnzipJobGivesTheListedFiles) {
    const auto archives = LegacyArchives();
    // Without this an empty fixture folder would pass, as the loop below would check nothing.
    ASSERT_FALSE(archives.empty());
    for (const auto& archive : archives) {
        SCOPED_TRACE(archive.filename().string());
        test::TempDir out;
        const auto lines = test::SplitLines(test::RunCommand(test::ShellQuote(test::TarnelExe()) +
                                                             " -Action UNZIP -i " +
                                                             test::ShellQuote(archive.string()) +
                                                             " -o " + test::ShellQuote(out.path()))
                                                .out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Finish:OK");
        std::map<std::string, std::string> got;
        for (const auto& [name, bytes] : test::ReadTree(out.path())) {
            // ReadTree also gives folders, marked by a trailing '/'; the digest lists name files.
            if (name.back() != '/') got[name] = test::Sha256Hex(bytes);
        }
        // Comparing whole maps catches missing and extra files as well as wrong bytes.
        EXPECT_EQ(got, ReadDigests(DigestsOf(archive).string()));
    }
}

TEST(ExtractLegacy, ToMemoryGivesTheListedBytes) {
    const auto archives = LegacyArchives();
    ASSERT_FALSE(archives.empty());
    for (const auto& archive : archives) {
        SCOPED_TRACE(archive.filename().string());
        TVexaUnpack unpack;
        unpack.SetZipName(archive.string());
        unpack.ReadZip();
        std::map<std::string, std::string> got;
        for (int i = 0; i < unpack.Count(); ++i) {
            if (unpack.Filename(i).empty()) continue;
            // Must be null again for each entry: null asks for a new block, while the pointer left
            // from the previous round would be a freed one.
            uint8_t* buffer = nullptr;
            ASSERT_EQ(unpack.UnZipToBufferByIndex(buffer, i), 1) << unpack.FullName(i);
            // The block carries no length of its own, so it comes from the directory. The bytes
            // are copied before the block, which the caller owns, is freed.
            const std::string bytes(reinterpret_cast<char*>(buffer),
                                    static_cast<size_t>(unpack.UnCompressedSize(i)));
            std::free(buffer);
            got[unpack.FullName(i)] = test::Sha256Hex(bytes);
        }
        EXPECT_EQ(got, ReadDigests(DigestsOf(archive).string()));
    }
}

}  // namespace
}  // namespace vexa
