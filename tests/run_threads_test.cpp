// A run starts threads for the work it has, not for the cores of the machine: packing,
// extracting or testing two small entries with the default setting (one thread per core) or
// with many threads allowed starts at most three, with AES too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/vexa_pack.h"
#include "engine/vexa_unpack.h"
#include "support/worker_pool.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::TempDir;

constexpr int64_t kMostThreads = 3;

// Threads any pool started while `run` ran.
template <typename TRun>
int64_t ThreadsStartedBy(TRun run) {
    const int64_t before = TWorkerPool::StartedInProcess();
    run();
    return TWorkerPool::StartedInProcess() - before;
}

TEST(RunThreads, TwoSmallEntriesStartAtMostThreeThreads) {
    for (const int threads : {0, 16})
        for (const bool aes : {false, true}) {
            SCOPED_TRACE((aes ? "AES, threads " : "plain, threads ") + std::to_string(threads));
            TempDir dir;
            const std::string password = aes ? "pw" : "";
            std::vector<std::string> names;
            for (const char* name : {"a.txt", "b.txt"}) {
                test::WriteFile(dir / name, std::string(20000, name[0]));
                names.push_back(dir / name);
            }
            const std::string archive = dir / "two.zip";
            const int64_t zip = ThreadsStartedBy([&] {
                TVexaPack z;
                z.SetZipName(archive);
                z.SetThreads(threads);
                z.SetPassword(password);
                z.SetEncryptStrength(esAES256);
                z.FilesList() = names;
                EXPECT_EQ(z.Zip(), 2);
            });
            EXPECT_LE(zip, kMostThreads) << "ZIP";

            TVexaUnpack unpack;
            unpack.SetZipName(archive);
            unpack.SetThreads(threads);
            unpack.SetPassword(password);
            unpack.SetDoAll(true);
            unpack.SetDestDir(dir / "out");
            const int64_t unzip = ThreadsStartedBy([&] { EXPECT_EQ(unpack.UnZip(), 2); });
            EXPECT_LE(unzip, kMostThreads) << "UNZIP";
            EXPECT_EQ(test::ReadFile(dir / "out/b.txt"), std::string(20000, 'b'));
            const int64_t check = ThreadsStartedBy([&] { EXPECT_TRUE(unpack.CheckArchive()); });
            EXPECT_LE(check, kMostThreads) << "TEST";
        }
}

}  // namespace
}  // namespace vexa
