// Packing with worker threads: the same events in the same order as on one thread, archives
// every peer accepts, the same bytes back, and a cancel or a vanished file handled in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/codec/encoders.h"
#include "engine/vexa_exceptions.h"
#include "engine/vexa_pack.h"
#include "testlib/pack_fixtures.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::TempDir;

// Files of every kind the workers meet: many small ones, some of a few MiB read whole ahead,
// one larger than that (packed from the file by the caller's thread), an empty one and one
// the no-compress list stores.
std::vector<std::string> MakeSources(const TempDir& dir) {
    std::vector<std::string> names;
    const auto add = [&](const std::string& name, const std::string& bytes) {
        test::WriteFile(dir / ("in/" + name), bytes);
        test::SetModified(dir / ("in/" + name), 1700000000);  // runs made apart compare equal
        names.push_back(dir / ("in/" + name));
    };
    for (int i = 0; i < 300; ++i) {
        const std::string words = "entry " + std::to_string(i) + " of the run; ";
        std::string text;
        while (text.size() < static_cast<size_t>(i * 7 % 2048)) text += words;
        add("small" + std::to_string(i) + ".txt",
            text.substr(0, static_cast<size_t>(i * 7 % 2048)));
    }
    for (int i = 0; i < 6; ++i) {
        std::string text = test::RandomBytesString(static_cast<size_t>(300000 * (i + 1)), 40 + i);
        for (size_t k = 0; k < text.size(); k += 3) text[k] = 'a';  // compressible, not trivially
        add("medium" + std::to_string(i) + ".bin", text);
    }
    add("large.bin", std::string(6 << 20, 'L') + test::RandomBytesString(100000, 9));
    add("empty.txt", "");
    add("photo.jpg", test::RandomBytesString(200000, 11));
    add("later.txt", "removed by the caller before its turn");
    names.push_back(dir / "in/missing.txt");
    return names;
}

struct Setting {
    const char* label;
    int level;
    const char* password;
    TEncryptStrength strength;
    bool encryptFirst;
};

// Every event of a run, in order, as text.
std::vector<std::string> PackRecordingEvents(const TempDir& dir, const std::string& archive,
                                             const Setting& s, int threads) {
    const std::vector<std::string> names = MakeSources(dir);
    std::vector<std::string> events;
    TVexaPack z;
    z.SetZipName(archive);
    z.SetThreads(threads);
    z.SetPackLevel(s.level);
    z.SetPassword(s.password);
    z.SetEncryptStrength(s.strength);
    z.SetEncryptBeforeCompress(s.encryptFirst);
    z.NoCompressList() = {"*.jpg"};
    z.OnStartZip = [&](TVexaPack*, const std::string& name, TZipHeaderInfo&, bool& skip) {
        events.push_back("start " + name);
        skip = name.ends_with("small7.txt");
        // The caller changes files whose turn has not come: a worker may have read them.
        if (name.ends_with("small3.txt")) ::unlink((dir / "in/later.txt").c_str());
        if (name.ends_with("small5.txt")) test::WriteFile(dir / "in/small9.txt", "rewritten");
    };
    z.OnFilePercentDone = [&](TVexaUnpack*, int p) {
        events.push_back("file " + std::to_string(p));
    };
    z.OnTotalPercentDone = [&](TVexaUnpack*, int p) {
        events.push_back("total " + std::to_string(p));
    };
    z.OnEndZip = [&](TVexaPack*, const std::string& name, int64_t size, int64_t packed, int64_t) {
        // Data encrypted before compressing are random bytes: their packed size varies. A
        // large source is deflated in chunks when the run has workers: a little larger.
        const bool sameSize = !s.encryptFirst && size < kParallelDeflateFrom;
        events.push_back("end " + name + " " + std::to_string(size) +
                         (sameSize ? " " + std::to_string(packed) : ""));
    };
    z.OnNoSuchFile = [&](TVexaPack*, const std::string& name) { events.push_back("gone " + name); };
    z.OnSkippingFile = [&](TVexaUnpack*, TSkipReason r, const std::string& name, int, bool&) {
        events.push_back("skip " + std::to_string(static_cast<int>(r)) + " " + name);
    };
    z.FilesList() = names;
    events.push_back("packed " + std::to_string(z.Zip()));
    return events;
}

void ExpectSameFilesBack(const std::string& archive, const std::string& password,
                         const TempDir& sources) {
    TempDir out;
    TVexaUnpack unpack;
    unpack.SetZipName(archive);
    unpack.SetPassword(password);
    unpack.SetDoAll(true);
    unpack.SetDestDir(out.path());
    ASSERT_GT(unpack.UnZip(), 0);
    const std::vector<std::string> files = test::ListFiles(out.path());
    EXPECT_EQ(files.size(), 308u);  // all but the skipped, the removed and the missing one
    for (const std::string& name : files)
        ASSERT_EQ(test::ReadFile(out / name), test::ReadFile(sources / ("in/" + name))) << name;
}

TEST(PackParallel, EventsAndEntriesAreThoseOfOneThread) {
    const Setting settings[] = {
        {"deflated", 6, "", esPKStandard, false},
        {"stored", 0, "", esPKStandard, false},
        {"fastest", 1, "", esPKStandard, false},
        {"AES-256", 6, "secret", esAES256, false},
        {"AES-128 stored", 0, "secret", esAES128, false},
        {"traditional", 6, "secret", esPKStandard, false},
        {"encrypted before compressing", 6, "secret", esPKStandard, true},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.label);
        TempDir one, two;
        const std::vector<std::string> serial = PackRecordingEvents(one, one / "a.zip", s, 1);
        const std::vector<std::string> parallel = PackRecordingEvents(two, two / "a.zip", s, 2);
        // The names differ in their folder only.
        ASSERT_EQ(serial.size(), parallel.size());
        for (size_t i = 0; i < serial.size(); ++i) {
            std::string a = serial[i], b = parallel[i];
            if (const size_t at = a.find(one.path()); at != std::string::npos)
                a.replace(at, one.path().size(), "<dir>");
            if (const size_t at = b.find(two.path()); at != std::string::npos)
                b.replace(at, two.path().size(), "<dir>");
            ASSERT_EQ(a, b) << "event " << i;
        }
        EXPECT_EQ(parallel.back(), "packed 308");
        if (s.password[0] == '\0') {
            test::ExpectPeersAccept(two / "a.zip");
        } else if (!s.encryptFirst && test::HaveTool("7zz")) {
            // Small files encrypted ahead, the large one through its own worker.
            EXPECT_EQ(test::RunCommand("7zz t -p" + std::string(s.password) + " " +
                                       test::ShellQuote(two / "a.zip") + " >/dev/null")
                          .exitCode,
                      0);
        }
        // small9.txt holds what the caller wrote before its turn.
        if (!s.encryptFirst) ExpectSameFilesBack(two / "a.zip", s.password, two);
    }
}

// Keys and data a worker encrypted ahead with the password of the run's start are not used
// once the caller has changed it: from the entry it was changed for on, the new one counts.
TEST(PackParallel, APasswordChangedDuringTheRunCountsFromThatEntryOn) {
    TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.push_back(dir / ("in/f" + std::to_string(i) + ".txt"));
        test::WriteFile(names.back(), "file " + std::to_string(i) + " of the run");
    }
    for (const int threads : {1, 2, 0}) {
        SCOPED_TRACE(threads);
        const std::string archive = dir / ("t" + std::to_string(threads) + ".zip");
        TVexaPack z;
        z.SetZipName(archive);
        z.SetThreads(threads);
        z.SetPassword("before");
        z.SetEncryptStrength(esAES256);
        z.OnStartZip = [](TVexaPack* self, const std::string& name, TZipHeaderInfo&, bool&) {
            if (name.ends_with("/f50.txt")) self->SetPassword("after");
        };
        z.FilesList() = names;
        ASSERT_EQ(z.Zip(), 100);
        for (const char* password : {"before", "after"}) {
            TempDir out;
            TVexaUnpack u;
            u.SetZipName(archive);
            u.SetPassword(password);
            u.SetDoAll(true);
            u.SetDestDir(out.path());
            int refused = 0;
            u.OnSkippingFile = [&](TVexaUnpack*, TSkipReason why, const std::string&, int, bool&) {
                refused += why == srBadPassword;
            };
            EXPECT_EQ(u.UnZip(), 50) << password;
            EXPECT_EQ(refused, 50) << password;
            const std::string first = password == std::string("before") ? "f0.txt" : "f50.txt";
            EXPECT_EQ(test::ReadFile(out / first),
                      "file " + first.substr(1, first.size() - 5) + " of the run");
        }
    }
}

// Data a worker deflated ahead at the run's first level are not used once the caller has
// changed the level: the archive is that of one thread.
TEST(PackParallel, ALevelChangedDuringTheRunCountsFromThatEntryOn) {
    TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        std::string text = test::RandomBytesString(40000, 70 + i);
        for (char& c : text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 6);
        names.push_back(dir / ("in/f" + std::to_string(i) + ".txt"));
        test::WriteFile(names.back(), text);
        test::SetModified(names.back(), 1700000000);
    }
    std::vector<std::string> archives;
    for (const int threads : {1, 2}) {
        archives.push_back(dir / ("t" + std::to_string(threads) + ".zip"));
        TVexaPack z;
        z.SetZipName(archives.back());
        z.SetThreads(threads);
        z.SetPackLevel(9);
        z.OnStartZip = [](TVexaPack* self, const std::string& name, TZipHeaderInfo&, bool&) {
            if (name.ends_with("/f30.txt")) self->SetPackLevel(1);
        };
        z.FilesList() = names;
        ASSERT_EQ(z.Zip(), 60);
    }
    EXPECT_EQ(test::ReadFile(archives[0]), test::ReadFile(archives[1]));
}

TEST(PackParallel, ACancelStopsTheRunAndLeavesNoArchive) {
    TempDir dir;
    const std::vector<std::string> names = MakeSources(dir);
    TVexaPack z;
    z.SetZipName(dir / "a.zip");
    z.SetThreads(2);
    int ended = 0;
    z.OnEndZip = [&](TVexaPack* self, const std::string&, int64_t, int64_t, int64_t) {
        if (++ended == 50) self->CancelTheOperation();
    };
    z.FilesList() = names;
    EXPECT_THROW(z.Zip(), EUserCanceled);
    EXPECT_EQ(ended, 50);
    EXPECT_NE(::access((dir / "a.zip").c_str(), F_OK), 0);
    EXPECT_TRUE(test::TemporaryFilesIn(dir.path()).empty());
}

}  // namespace
}  // namespace vexa
