// Small header-sized reads and writes through the buffered file stream, against the plain
// file stream that makes one system call each. Usage: buffered_stream_bench [folder]
#include <chrono>
#include <cstdio>
#include <string>

#include "support/lfn_file_stream.h"

using namespace vexa;

namespace {

// Runs body once and divides its whole elapsed time by ops, so opening and closing the stream
// inside body are spread over the operations. For example, 0.5 s over 1 << 18 operations comes to
// about 1907 ns each.
template <typename F>
double NsPerOp(int64_t ops, F&& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(ops);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name =
        (argc > 1 ? std::string(argv[1]) : TempPath()) + "/buffered_stream_bench.tmp";
    constexpr int64_t kBufferedOps = 16 << 20;  // 64 MiB in 4-byte records
    // Far fewer records than the buffered runs, 262,144 of 4 bytes or 1 MiB, because each one
    // costs a system call.
    constexpr int64_t kPlainOps = 1 << 18;
    uint32_t word = 0x04034B50;
    uint32_t sink = 0;

    // Must run first: it writes the 64 MiB file that the next two measurements read. Close sits
    // inside the timed body, so its cost counts as writing.
    const double bufferedWrite = NsPerOp(kBufferedOps, [&] {
        TLFNFileStream s(name, fmCreate, false, 8192);
        for (int64_t i = 0; i < kBufferedOps; ++i) s.Write(&word, 4);
        s.Close();
    });
    // Twice the operations at half the size, 33,554,432 reads of 2 bytes, cover the same 64 MiB.
    const double bufferedRead = NsPerOp(kBufferedOps * 2, [&] {
        TLFNFileStream s(name, fmOpenRead, false, 8192);
        uint16_t half = 0;
        for (int64_t i = 0; i < kBufferedOps * 2; ++i) {
            s.Read(&half, 2);
            sink += half;
        }
    });
    const double position = NsPerOp(kBufferedOps, [&] {
        TLFNFileStream s(name, fmOpenRead, false, 8192);
        for (int64_t i = 0; i < kBufferedOps; ++i) {
            s.Read(&word, 4);
            // The sum of positions passes 32 bits and wraps, which is harmless for an unsigned
            // value that only has to be used.
            sink += static_cast<uint32_t>(s.Position());
        }
    });
    // Writes under the same name, so this too has to come before the plain read that follows.
    const double plainWrite = NsPerOp(kPlainOps, [&] {
        TFileStream f(name, fmCreate);
        for (int64_t i = 0; i < kPlainOps; ++i) f.Write(&word, 4);
    });
    const double plainRead = NsPerOp(kPlainOps, [&] {
        TFileStream f(name, fmOpenRead);
        for (int64_t i = 0; i < kPlainOps; ++i) sink += static_cast<uint32_t>(f.Read(&word, 4));
    });
    DeleteFile(name);

    std::printf("4-byte Write, buffered 8192:        %6.2f ns\n", bufferedWrite);
    std::printf("2-byte Read, buffered 8192:         %6.2f ns\n", bufferedRead);
    std::printf("4-byte Read + Position(), buffered: %6.2f ns\n", position);
    std::printf("4-byte Write, plain file stream:    %6.2f ns\n", plainWrite);
    std::printf("4-byte Read, plain file stream:     %6.2f ns\n", plainRead);
    // Making the exit code depend on sink keeps the values read in use, so the compiler cannot
    // drop the sums.
    return sink == 42 ? 1 : 0;
}
