/*
 * Checks that a read-ahead stream over a TMemoryStream behaves like the source itself. The first
 * test seeks and reads at random and compares each result with the source bytes; the second covers
 * refused seeks, writes and resizing, and that reading goes on afterwards.
 */
#include "support/read_ahead_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "support/exceptions.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

// Random seeks and reads of every size give the bytes of the source, whatever the block.
TEST(ReadAheadStream, ReadsWhatTheSourceHolds) {
    const std::string data = test::RandomBytesString(10000, 3);
    TMemoryStream source;
    source.Write(data.data(), static_cast<int64_t>(data.size()));
    source.Seek(100, soBeginning);
    for (uint32_t block : {1u, 7u, 512u, 20000u}) {
        SCOPED_TRACE(block);
        // The previous wrapper may have moved the source; a new one must take over the position it
        // finds, here 100.
        source.Seek(100, soBeginning);
        TReadAheadStream s(source, block);
        EXPECT_EQ(s.Position(), 100);
        EXPECT_EQ(s.Size(), 10000);
        std::mt19937 gen(block);
        for (int n = 0; n < 2000; ++n) {
            // Reaches up to 99 bytes past the end, where a read must give 0.
            const int64_t at = static_cast<int64_t>(gen() % 10100);
            // Every tenth read asks for up to 2999 bytes, more than the three smaller blocks hold.
            const int64_t count = static_cast<int64_t>(gen() % (n % 10 == 0 ? 3000 : 60));
            if (gen() & 1)
                ASSERT_EQ(s.Seek(at, soBeginning), at);
            else
                ASSERT_EQ(s.Seek(at - s.Position(), soCurrent), at);
            std::string got(static_cast<size_t>(count), '\0');
            const int64_t read = s.Read(got.data(), count);
            // At 9990 a count of 50 gives 10; at 10050 it gives 0, not -50.
            const int64_t want = std::max<int64_t>(0, std::min<int64_t>(count, 10000 - at));
            ASSERT_EQ(read, want) << "at " << at << " count " << count;
            got.resize(static_cast<size_t>(read));
            ASSERT_EQ(got, data.substr(static_cast<size_t>(std::min<int64_t>(at, 10000)),
                                       static_cast<size_t>(read)));
            ASSERT_EQ(s.Position(), at + read);
        }
    }
}

TEST(ReadAheadStream, RefusesNegativePositionsAndWrites) {
    TMemoryStream source;
    source.Write("abcdef", 6);
    source.Seek(0, soBeginning);
    TReadAheadStream s(source, 4);
    s.Seek(3, soBeginning);
    // 3 - 4 is below zero, so the seek returns -1 and the position stays.
    EXPECT_EQ(s.Seek(-4, soCurrent), -1);
    EXPECT_EQ(s.Position(), 3);
    EXPECT_EQ(s.Seek(-2, soEnd), 4);
    EXPECT_EQ(s.Write("x", 1), 0);
    EXPECT_THROW(s.SetSize(2), EStreamError);
    char c = 0;
    EXPECT_EQ(s.Read(&c, 1), 1);
    EXPECT_EQ(c, 'e');
}

}  // namespace
}  // namespace vexa
