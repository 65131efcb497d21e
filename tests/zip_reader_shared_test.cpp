// A zip_reader kept open: its bytes always belong to the entry named, whatever happens to the
// file under it, and one reader serves many threads at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testlib/test_util.h"
#include "vexa/zip.hpp"

namespace vexa {
namespace {

using test::Bytes;
using test::ReadFile;
using test::TempDir;
using test::Text;
using test::WriteFile;

// Entries that differ in method and size, so that another entry's bytes cannot pass.
std::map<std::string, std::string> Contents() {
    return {{"a.txt", std::string(3000, 'a') + "first"},
            {"b.txt", std::string(5000, 'b') + "second"},
            {"c.bin", test::RandomBytesString(40000, 3)},
            {"d/e.txt", "the fourth, short"}};
}

void WriteArchive(const std::string& archive, const std::map<std::string, std::string>& contents,
                  const std::string& password = {}) {
    zip_writer writer(archive);
    if (!password.empty()) writer.password(password);
    for (const auto& [name, data] : contents) writer.add_buffer(name, Bytes(data));
    writer.commit();
}

zip_errc CodeOfRead(const zip_reader& reader, const std::string& name) {
    try {
        reader.read(name);
    } catch (const zip_error& e) {
        return static_cast<zip_errc>(e.code().value());
    }
    return zip_errc{};
}

// Replaced by a rename (zip -d, a commit through another object): the descriptor still reads
// the archive as it was opened, entry for entry.
TEST(ZipReaderKept, AnArchiveReplacedUnderItStillGivesEachEntryItsOwnBytes) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> replace;
        std::string aNow;  // a.txt in the archive after; "" when it is gone
    };
    const std::vector<Case> cases = {
        {"zip -d from outside",
         [](const std::string& archive) {
             ASSERT_EQ(
                 test::RunCommand("zip -q -d " + test::ShellQuote(archive) + " a.txt").exitCode, 0);
         },
         ""},
        {"a zip_writer commit",
         [](const std::string& archive) {
             zip_writer(archive).add_buffer("a.txt", Bytes("replaced")).commit();
         },
         "replaced"},
    };
    const auto contents = Contents();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string archive = dir / "t.zip";
        WriteArchive(archive, contents);
        const zip_reader reader(archive);
        ASSERT_EQ(reader.entries().size(), contents.size());
        c.replace(archive);
        for (const auto& [name, data] : contents) EXPECT_EQ(Text(reader.read(name)), data) << name;
        std::ostringstream out;
        reader.read("b.txt", out);
        EXPECT_EQ(out.str(), contents.at("b.txt"));
        // A reader opened now sees the new archive.
        const zip_reader now(archive);
        if (now.find("a.txt") != nullptr)
            EXPECT_EQ(Text(now.read("a.txt")), c.aNow);
        else
            EXPECT_EQ(c.aNow, "");
    }
}

// Changed in place: no read gives bytes from the file as it is now.
TEST(ZipReaderKept, AnArchiveChangedInPlaceFailsEveryReadAsChanged) {
    // The same entries in another order and so of the same size: every offset now lands on
    // another entry. keepTime: as a rewrite within the clock tick of the opening would.
    const auto rewrite = [](const std::string& archive, const std::string& bytes, bool keepTime) {
        TempDir other;
        zip_writer writer(other / "o.zip");
        auto contents = Contents();
        for (auto it = contents.rbegin(); it != contents.rend(); ++it)
            writer.add_buffer(it->first, Bytes(it->second));
        writer.commit();
        const std::string rewritten = ReadFile(other / "o.zip");
        ASSERT_EQ(rewritten.size(), bytes.size());
        const auto before = std::filesystem::last_write_time(archive);
        std::ofstream(archive, std::ios::binary | std::ios::in | std::ios::out)
            .write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
        std::filesystem::last_write_time(archive,
                                         keepTime ? before : before + std::chrono::seconds(1));
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&, const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"cut short",
         [](const std::string& archive, const std::string& bytes) {
             std::filesystem::resize_file(archive, bytes.size() / 2);
         }},
        {"rewritten later", [&](const std::string& archive,
                                const std::string& bytes) { rewrite(archive, bytes, false); }},
        {"rewritten keeping its time",
         [&](const std::string& archive, const std::string& bytes) {
             rewrite(archive, bytes, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string archive = dir / "t.zip";
        WriteArchive(archive, Contents());
        const zip_reader reader(archive);
        EXPECT_EQ(Text(reader.read("a.txt")), Contents().at("a.txt"));
        c.change(archive, ReadFile(archive));
        for (const auto& [name, data] : Contents())
            EXPECT_EQ(CodeOfRead(reader, name), zip_errc::archive_changed) << name;
        EXPECT_EQ(CodeOfRead(reader, "none.txt"), zip_errc::no_such_entry);
        try {
            reader.extract_all(dir / "out");
            ADD_FAILURE() << "extract_all must raise";
        } catch (const zip_error& e) {
            EXPECT_EQ(e.code(), zip_errc::archive_changed) << e.what();
        }
    }
}

// Eight threads on one reader, over a path and over a standard stream, AES entries included:
// every read gives the entry's own bytes.
TEST(ZipReaderThreads, EightThreadsReadOneReader) {
    TempDir dir;
    const auto contents = Contents();
    const std::string plain = dir / "plain.zip";
    const std::string secret = dir / "secret.zip";
    WriteArchive(plain, contents);
    WriteArchive(secret, contents, "pw");
    std::istringstream stream(ReadFile(plain));
    const std::vector<std::pair<const char*, zip_reader>> readers = [&] {
        std::vector<std::pair<const char*, zip_reader>> r;
        r.emplace_back("path", zip_reader(plain));
        r.emplace_back("encrypted", zip_reader(secret, "pw"));
        r.emplace_back("standard stream", zip_reader(stream));
        return r;
    }();
    std::vector<std::string> names;
    for (const auto& entry : contents) names.push_back(entry.first);
    for (const auto& [what, reader] : readers) {
        SCOPED_TRACE(what);
        std::vector<int> wrong(8, 0);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < wrong.size(); ++t) {
            threads.emplace_back([&, t] {
                for (size_t i = 0; i < 300; ++i) {
                    const std::string& name = names[(i + t) % names.size()];
                    try {
                        if (Text(reader.read(name)) != contents.at(name)) ++wrong[t];
                    } catch (const zip_error&) {
                        ++wrong[t];
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
        for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    }
}

}  // namespace
}  // namespace vexa
