/*
 * Compares reads, writes, seeks and resizes through a small buffer with what the same calls on a
 * plain stream would give. A memory stream that counts its calls and can refuse bytes sits
 * underneath, so a test can tell buffered work from work passed down and can provoke lost writes.
 * Written bytes may wait in the buffer, so the wrapped content is compared after Close or another
 * step that forces a flush. The later tests use the file stream on real files, device nodes and a
 * size limit, where Close has to report what was lost and why.
 */
#include "support/buffered_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "support/exceptions.h"
#include "support/lfn_file_stream.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::RandomBytesString;

// A memory stream that counts the calls it gets and can run out of room.
class ProbeStream : public TStream {
  public:
    // Fills Mem directly, so the counters stay at zero and Room is not used up. Writing leaves the
    // position at the end, hence the rewind.
    explicit ProbeStream(const std::string& initial = {}) {
        Mem.Write(initial.data(), static_cast<int64_t>(initial.size()));
        Mem.SetPosition(0);
    }
    int64_t Read(void* buffer, int64_t count) override {
        ++Reads;
        return Mem.Read(buffer, count);
    }
    int64_t Write(const void* buffer, int64_t count) override {
        ++Writes;
        // With a limit set, the block is cut before it is passed on, so the caller sees a short
        // write instead of an exception. With Room at 12, a block of 16 stores 12 bytes and leaves
        // 0; later blocks are then cut to nothing.
        if (Room >= 0) {
            count = std::min(count, Room);
            Room -= count;
        }
        return Mem.Write(buffer, count);
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        ++Seeks;
        return Mem.Seek(offset, origin);
    }
    int64_t GetSize() override { return Mem.GetSize(); }
    void SetSize(int64_t size) override { Mem.SetSize(size); }
    // Shows what has reached the memory stream; bytes still pending in a wrapper are missing here,
    // which is how the tests see whether a flush has happened.
    std::string Content() const { return {Mem.Data().begin(), Mem.Data().end()}; }

    TMemoryStream Mem;
    int Reads = 0, Writes = 0, Seeks = 0;
    int64_t Room = -1;  // bytes still accepted; -1: no limit
};

// Makes a single Read call and shrinks the string to the count it returns, so asking for 50 bytes
// of a 20-byte stream gives a 20-byte string and a read at the end gives an empty one.
std::string ReadString(TStream& s, int64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    out.resize(static_cast<size_t>(s.Read(out.data(), n)));
    return out;
}

// Drops any count of bytes written; the tests that check short writes call Write themselves.
void WriteString(TStream& s, const std::string& bytes) {
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Three bytes written at 10 put the logical position at 13, so the following read must return
// bytes 13 to 17 and end at 18. The untouched bytes around the written ones must survive.
TEST(BufferedStream, ReadAfterWriteGoesOnAfterTheWrittenBytes) {
    const std::string data = RandomBytesString(100, 1);
    ProbeStream inner(data);
    TS_BufferStream s(inner, 16);
    s.Seek(10, soBeginning);
    WriteString(s, "xyz");
    EXPECT_EQ(s.Read(nullptr, 0), 0);  // an empty read still writes out what is pending
    EXPECT_EQ(inner.Content().substr(10, 3), "xyz");
    EXPECT_EQ(ReadString(s, 5), data.substr(13, 5));
    EXPECT_EQ(s.Position(), 18);
    s.Close();
    std::string expected = data;
    expected.replace(10, 3, "xyz");
    EXPECT_EQ(inner.Content(), expected);
}

// Filling the 16-byte buffer moves the wrapped stream to 16 while the caller stands at 5. The
// write has to go to 5, not to where the wrapped stream stopped, and the next read continues at 7.
TEST(BufferedStream, WriteAfterReadWritesAtTheLogicalPosition) {
    const std::string data = RandomBytesString(100, 2);
    ProbeStream inner(data);
    TS_BufferStream s(inner, 16);
    EXPECT_EQ(ReadString(s, 5), data.substr(0, 5));  // 11 more bytes read ahead
    WriteString(s, "ab");
    EXPECT_EQ(s.Position(), 7);
    EXPECT_EQ(ReadString(s, 3), data.substr(7, 3));
    s.Close();
    std::string expected = data;
    expected.replace(5, 2, "ab");
    EXPECT_EQ(inner.Content(), expected);
}

// The end is reached after one full buffer and a partial one of 4 bytes. The empty read there must
// not disturb the position: the tail is written at 20 and ends at 24.
TEST(BufferedStream, WriteAfterReadingToTheEndAppends) {
    const std::string data = RandomBytesString(20, 3);
    ProbeStream inner(data);
    TS_BufferStream s(inner, 16);
    EXPECT_EQ(ReadString(s, 50), data);
    EXPECT_TRUE(s.IsEof());
    EXPECT_EQ(ReadString(s, 1), "");
    WriteString(s, "tail");
    EXPECT_EQ(s.Position(), 24);
    s.Close();
    EXPECT_EQ(inner.Content(), data + "tail");
}

TEST(BufferedStream, SeekToTheCurrentPositionKeepsTheBuffer) {
    const std::string data = RandomBytesString(100, 4);
    ProbeStream inner(data);
    TS_BufferStream s(inner, 16);
    int fills = 0, flushes = 0;
    s.OnFillBuffer = [&](TS_BufferStream*) { ++fills; };
    s.OnFlushBuffer = [&](TS_BufferStream*) { ++flushes; };

    EXPECT_EQ(ReadString(s, 4), data.substr(0, 4));
    // The counts are taken after the first fill. The three seeks below name position 4 in
    // different ways, the last as 100 - 96, and none may drop the bytes read ahead or touch the
    // wrapped stream.
    const int reads = inner.Reads, seeks = inner.Seeks;
    EXPECT_EQ(s.Seek(0, soCurrent), 4);
    EXPECT_EQ(s.Seek(4, soBeginning), 4);
    EXPECT_EQ(s.Seek(-96, soEnd), 4);
    EXPECT_EQ(ReadString(s, 4), data.substr(4, 4));
    EXPECT_EQ(fills, 1);
    EXPECT_EQ(inner.Reads, reads);
    EXPECT_EQ(inner.Seeks, seeks);

    // Eight bytes have been read, so the letter belongs at offset 8 and the position becomes 9.
    // Seeking to 9 leaves it pending; going to 0 moves away and therefore has to flush first.
    WriteString(s, "Q");
    EXPECT_EQ(s.Seek(9, soBeginning), 9);
    EXPECT_EQ(s.Position(), 9);
    EXPECT_EQ(flushes, 0);
    EXPECT_EQ(inner.Writes, 0);
    EXPECT_EQ(s.Seek(0, soBeginning), 0);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(inner.Content()[8], 'Q');
}

TEST(BufferedStream, PutBack) {
    const std::string data = RandomBytesString(100, 5);
    ProbeStream inner(data);
    TS_BufferStream s(inner, 16);
    // Expects the refusal and its exact text. An exception of an unrelated type is not caught here
    // and fails the test by itself.
    const auto expectOverflow = [&] {
        try {
            s.PutBack('!');
            ADD_FAILURE() << "PutBack did not raise";
        } catch (const EStreamError& e) {
            EXPECT_EQ(e.Message(), "Putback overflow");
        }
    };
    expectOverflow();  // nothing read yet

    EXPECT_EQ(ReadString(s, 3), data.substr(0, 3));
    // Bytes put back come out in reverse order: after three bytes are read, Z takes the place of
    // byte 2 and Y that of byte 1. The position drops to 1, and the next three bytes are Y, Z and
    // byte 3.
    s.PutBack('Z');
    s.PutBack('Y');
    EXPECT_EQ(s.Position(), 1);
    EXPECT_EQ(ReadString(s, 3), "YZ" + data.substr(3, 1));

    // The seek leaves the buffered range, so no byte read before it can be stepped back over.
    s.Seek(50, soBeginning);
    expectOverflow();

    // A block larger than the buffer bypasses it and still leaves room to put back.
    EXPECT_EQ(ReadString(s, 40), data.substr(50, 40));
    // The block covered bytes 50 to 89. X replaces byte 89 for the reader, and reading goes on
    // with byte 90.
    s.PutBack('X');
    EXPECT_EQ(ReadString(s, 2), "X" + data.substr(90, 1));

    WriteString(s, "w");
    expectOverflow();  // pending written bytes are not read bytes
}

TEST(BufferedStream, SeekOrigins) {
    const std::string data = RandomBytesString(100, 6);
    ProbeStream inner(data);
    TS_BufferStream s(inner, 16);
    // From the end, the offset counts backwards whatever its sign: -10 and 10 both give 90 in a
    // 100-byte stream. From the current position 30, the sign matters and 5 and -5 give 35 and 25.
    const struct {
        int64_t offset;
        TSeekOrigin origin;
        int64_t expected;
    } cases[] = {
        {-10, soEnd, 90},    {10, soEnd, 90},     {0, soEnd, 100},       {5, soCurrent, 35},
        {-5, soCurrent, 25}, {7, soBeginning, 7}, {30, soBeginning, 30},
    };
    for (const auto& c : cases) {
        s.Seek(30, soBeginning);
        EXPECT_EQ(ReadString(s, 2), data.substr(30, 2));  // leave read-ahead behind
        s.Seek(30, soBeginning);
        EXPECT_EQ(s.Seek(c.offset, c.origin), c.expected) << c.offset << " from " << c.origin;
        // At position 100 the expected string is empty: substr accepts a start equal to the
        // length.
        EXPECT_EQ(ReadString(s, 1), data.substr(static_cast<size_t>(c.expected), 1));
    }

    // The end counts bytes still waiting in the buffer.
    s.Seek(95, soBeginning);
    // Ten bytes written at 95 replace five and add five, so the end is 105 while the wrapped
    // stream may still hold 100. Both signs of 10 must lead back to 95.
    WriteString(s, std::string(10, 'e'));
    EXPECT_EQ(s.Seek(-10, soEnd), 95);
    EXPECT_EQ(s.Seek(10, soEnd), 95);
    EXPECT_EQ(ReadString(s, 20), std::string(10, 'e'));

    try {
        s.Seek(0, static_cast<TSeekOrigin>(7));
        ADD_FAILURE() << "Seek accepted origin 7";
    } catch (const Exception& e) {
        // Comparing the class name after catching the base class pins the exact type; a catch of
        // EStreamError would also let a derived class through.
        EXPECT_STREQ(e.ClassName(), "EStreamError");  // as every other stream raises it
        EXPECT_EQ(e.Message(), "Invalid seek origin (7)");
    }
}

TEST(BufferedStream, SetSizeWritesPendingBytesFirst) {
    ProbeStream inner(RandomBytesString(50, 7));
    TS_BufferStream s(inner, 64);
    WriteString(s, std::string(20, 'x'));
    // If the 20 pending bytes were written after the cut, the stream would grow back to 20.
    // Written first, they are cut with the rest, and the position moves from 20 down to the new
    // end at 10.
    s.SetSize(10);
    EXPECT_EQ(s.Size(), 10);
    EXPECT_EQ(s.Position(), 10);
    s.Close();
    EXPECT_EQ(inner.Content(), std::string(10, 'x'));
}

// Random reads, writes, seeks and resizes must leave the same bytes and report the same
// results as an unbuffered stream, whatever the buffer size.
TEST(BufferedStream, BehavesLikeTheStreamItWraps) {
    // Zero is a permitted size. The blocks below have up to 150 bytes, so they both fit into and
    // exceed the larger buffers. The seed depends only on the size, which makes a failing step
    // repeatable.
    for (uint32_t bufSize : {0u, 1u, 7u, 64u}) {
        SCOPED_TRACE(bufSize);
        std::mt19937 rng(bufSize + 11);
        const auto pick = [&](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(rng);
        };
        const std::string data = RandomBytesString(300, 8);
        // Both streams start with the same bytes and are rewound before the wrapper is put on one
        // of them.
        TMemoryStream model, inner;
        WriteString(model, data);
        WriteString(inner, data);
        model.SetPosition(0);
        inner.SetPosition(0);
        TS_BufferStream s(inner, bufSize);
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE(step);
            // Of ten equally likely draws, three read, three write, two seek, one resizes and one
            // compares size and end of stream.
            switch (pick(0, 9)) {
                case 0:
                case 1:
                case 2: {
                    const int n = pick(0, 150);
                    ASSERT_EQ(ReadString(s, n), ReadString(model, n));
                    break;
                }
                case 3:
                case 4:
                case 5: {
                    const std::string bytes = RandomBytesString(static_cast<size_t>(pick(0, 150)),
                                                                static_cast<uint32_t>(step));
                    ASSERT_EQ(s.Write(bytes.data(), static_cast<int64_t>(bytes.size())),
                              model.Write(bytes.data(), static_cast<int64_t>(bytes.size())));
                    break;
                }
                case 6:
                case 7: {
                    const int64_t size = model.Size();
                    // The target may lie up to 20 bytes past the end, so later reads and writes
                    // also start beyond the data.
                    const int64_t target = pick(0, static_cast<int>(size) + 20);
                    auto origin = static_cast<TSeekOrigin>(pick(0, 2));
                    if (origin == soEnd && target > size)
                        origin = soBeginning;  // soEnd only goes back
                    const int64_t back = (size - target) * (pick(0, 1) ? 1 : -1);  // either sign
                    const int64_t offset = origin == soBeginning ? target
                                           : origin == soCurrent ? target - model.Position()
                                                                 : back;
                    ASSERT_EQ(s.Seek(offset, origin), target) << offset << " from " << origin;
                    // The model is set straight to the target, so the origin arithmetic under test
                    // is that of the wrapper alone.
                    model.SetPosition(target);
                    break;
                }
                case 8: {
                    const int64_t size = pick(0, 400);
                    s.SetSize(size);
                    model.SetSize(size);
                    break;
                }
                default:
                    // A position beyond the end counts as end of stream too, hence the comparison
                    // with >=.
                    ASSERT_EQ(s.Size(), model.Size());
                    ASSERT_EQ(s.IsEof(), model.Position() >= model.Size());
            }
            ASSERT_EQ(s.Position(), model.Position());
        }
        s.Close();
        // Valid only after Close, since the last writes may have been waiting in the buffer.
        EXPECT_EQ(inner.Data(), model.Data());
    }
}

TEST(BufferedStream, ShortWritesShowInWriteAndClose) {
    // Except in the last row, the reported counts add up to the room: with 12 bytes accepted, the
    // first call uses 10 and the second gets 2. In the last row 5 bytes fit into the buffer, so
    // Write reports them all before the wrapped stream has been asked.
    const struct {
        int64_t room;                  // bytes the wrapped stream accepts
        std::vector<int64_t> writes;   // through a 16-byte buffer
        std::vector<int64_t> returns;  // what each Write reports
    } cases[] = {
        {20, {10, 10, 16}, {10, 10, 0}},  // the failed flush held only earlier bytes
        {12, {10, 10}, {10, 2}},          // 2 bytes of the second call got through
        {5, {3, 40}, {3, 2}},
        {30, {40}, {30}},  // a large block bypasses the buffer
        {0, {5}, {5}},     // only Close finds out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        ProbeStream inner;
        inner.Room = c.room;
        const std::string bytes = RandomBytesString(100, 9);
        {
            TS_BufferStream s(inner, 16);
            for (size_t i = 0; i < c.writes.size(); ++i)
                EXPECT_EQ(s.Write(bytes.data(), c.writes[i]), c.returns[i]);
            // Close is tried twice because the loss must be reported again, not forgotten once it
            // has been raised.
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    s.Close();
                    ADD_FAILURE() << "Close hid a failed write";
                } catch (const EWriteError& e) {
                    EXPECT_NE(e.Message().find("bytes were not written"), std::string::npos)
                        << e.Message();
                }
            }
        }  // the destructor stays quiet
        EXPECT_EQ(inner.Mem.Size(), c.room);
    }

    // A flush forced by Read or Seek raises as well.
    ProbeStream inner;
    inner.Room = 0;
    TS_BufferStream s(inner, 16);
    WriteString(s, "abc");
    char c;
    EXPECT_THROW(s.Read(&c, 1), EWriteError);
    // Written anew so that the Seek has something to flush, whatever the failed Read left in the
    // buffer. Seek reports the loss with its own message, not with the byte count of Close.
    WriteString(s, "abc");
    try {
        s.Seek(0, soBeginning);
        ADD_FAILURE() << "Seek hid a failed write";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Seek error");
    }

    // A healthy stream closes quietly, as often as asked.
    ProbeStream good;
    TS_BufferStream ok(good, 16);
    WriteString(ok, "fine");
    ok.Close();
    ok.Close();
    EXPECT_EQ(good.Content(), "fine");
}

TEST(LFNFileStream, CloseReportsAFullDisk) {
    test::TempDir dir;
    const std::string full = dir / "full";
    if (!test::MakeCharDevice(full, 7)) GTEST_SKIP() << "device nodes cannot be made here";
    TLFNFileStream s(full, fmOpenWrite, true, 8192);
    // Four bytes fit into the 8192-byte buffer, so Write succeeds. The device refuses them only
    // when Close flushes, and the message must then carry the path, the number of lost bytes and
    // the system reason.
    EXPECT_EQ(s.Write("data", 4), 4);
    try {
        s.Close();
        ADD_FAILURE() << "Close hid a full disk";
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message(), "Cannot write file \"" + full + "\": 4 bytes were not written. " +
                                   SysErrorMessage(28 /* ENOSPC */));
    }
}

// A write cut short keeps its reason with the file and in what Close raises, whatever fails
// on the same thread in between; a failed read keeps its own.
TEST(LFNFileStream, FailuresKeepTheirOwnReason) {
    test::TempDir dir;
    {
        // Declared before the stream and thus destroyed after it, so the limit still holds while
        // the stream closes. Of 6 bytes, 4 fit under it and 2 are lost.
        test::FileSizeLimit limit(4);
        TLFNFileStream s(dir / "f", fmCreate, false, 4);
        EXPECT_EQ(s.Write("012345", 6), 4);
        EXPECT_EQ(FileOpen(dir / "none", fmOpenRead), InvalidHandle);  // ENOENT meanwhile
        EXPECT_EQ(s.FileError(), EFBIG);
        try {
            s.Close();
            ADD_FAILURE() << "Close hid a lost write";
        } catch (const EWriteError& e) {
            EXPECT_EQ(e.ErrorCode, EFBIG);
            EXPECT_EQ(e.Message(), "Cannot write file \"" + (dir / "f") +
                                       "\": 2 bytes were not written. " + SysErrorMessage(EFBIG));
        }
    }
    // A folder's descriptor reads nothing (EISDIR).
    THandleStream folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char byte = 0;
    // The failed read returns 0 instead of raising. Its reason must still be there after the
    // failed open that follows.
    EXPECT_EQ(folder.Read(&byte, 1), 0);
    EXPECT_EQ(FileOpen(dir / "none", fmOpenRead), InvalidHandle);
    EXPECT_EQ(folder.LastError(), EISDIR);
    FileClose(folder.Handle());
}

// fsync refuses character devices, which makes a null device a commit that fails.
TEST(LFNFileStream, CloseReportsAFailedCommitAfterWriting) {
    test::TempDir dir;
    const std::string null = dir / "null";
    if (!test::MakeCharDevice(null, 3)) GTEST_SKIP() << "device nodes cannot be made here";
    // Tries the commit first, because the expectations below only make sense where this device
    // refuses it.
    const THandle probe = FileOpen(null, fmOpenWrite);
    const bool commitFails = probe != InvalidHandle && !FileCommit(probe);
    FileClose(probe);
    if (!commitFails) GTEST_SKIP() << "a null device accepts fsync here";

    TLFNFileStream untouched(null, fmOpenWrite, true, 8192);
    EXPECT_NO_THROW(untouched.Close());  // nothing written, nothing to commit
    // The third argument asks for a commit on Close. Without it, the written data are flushed and
    // Close has nothing to complain about.
    TLFNFileStream noCommit(null, fmOpenWrite, false, 8192);
    WriteString(noCommit, "data");
    EXPECT_NO_THROW(noCommit.Close());

    TLFNFileStream s(null, fmOpenWrite, true, 8192);
    WriteString(s, "data");
    try {
        s.Close();
        ADD_FAILURE() << "Close hid a failed commit";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.Message(),
                  "Cannot commit file \"" + null + "\" to disk. " + SysErrorMessage(e.ErrorCode));
        // Rules out a message built from an error code that was already reset.
        EXPECT_NE(e.ErrorCode, 0);
    }
}

TEST(LFNFileStream, SizeCountsPendingBytesAndCloseWritesThem) {
    test::TempDir dir;
    const std::string name = dir / "a.bin";
    const std::string data = RandomBytesString(50, 10);
    test::WriteFile(name, data);
    {
        TLFNFileStream s(name, fmOpenReadWrite, true, 8192);
        EXPECT_TRUE(s.FlushOnDestroy());
        s.Seek(45, soBeginning);
        WriteString(s, std::string(20, 'p'));
        // The 20 bytes start at 45, so the size is 65 although the file was created with 50.
        // Seeking from the end has to use the same size.
        EXPECT_EQ(s.Size(), 65);
        EXPECT_EQ(s.Position(), 65);
        EXPECT_EQ(s.Seek(0, soEnd), 65);
        s.Close();
        // Read while the stream still exists, so it is Close and not the destructor that wrote the
        // bytes.
        EXPECT_EQ(test::ReadFile(name), data.substr(0, 45) + std::string(20, 'p'));
    }
    // Never closed explicitly: the destructor still writes the pending bytes.
    {
        TLFNFileStream s(name, fmCreate, false, 8192);
        WriteString(s, "short");
    }
    EXPECT_EQ(test::ReadFile(name), "short");
}

TEST(LFNFileStream, OpenModes) {
    test::TempDir dir;
    const std::string name = dir / "m.bin";
    const struct {
        uint16_t mode;
        bool flushOut;
        bool flushOnDestroy;
    } cases[] = {
        {fmCreate, true, true},
        {fmCreate | fmOpenWrite, true, true},
        {fmOpenReadWrite, true, true},
        {fmOpenRead, true, false},
        {fmOpenRead | fmShareDenyWrite, true, false},
        {fmOpenRead | fmShareDenyNone, true, false},
        {fmCreate, false, false},
    };
    for (const auto& c : cases) {
        // Restored for each row, since the rows with fmCreate empty the file. Only those report
        // size 0; the others see the 7 bytes of the text.
        test::WriteFile(name, "content");
        TLFNFileStream s(name, c.mode, c.flushOut, 8192);
        // True needs both the flag and a mode that can write; share bits added to a read-only mode
        // do not change that.
        EXPECT_EQ(s.FlushOnDestroy(), c.flushOnDestroy) << std::hex << c.mode;
        EXPECT_EQ(s.Size(), (c.mode & fmCreate) == fmCreate ? 0 : 7) << std::hex << c.mode;
        EXPECT_GE(s.GetHandle(), 0);
        s.Close();
    }
    EXPECT_THROW(TLFNFileStream(dir / "missing.bin", fmOpenRead, false, 8192), EFOpenError);
    EXPECT_THROW(TLFNFileStream(dir / "no/such/dir.bin", fmCreate, false, 8192), EFCreateError);
}

}  // namespace
}  // namespace vexa
