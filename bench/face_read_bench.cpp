// Times zip_reader::read of every entry of one archive, the entries shared out among threads
// on one reader.
//   face_read_bench <archive> [threads] [runs]
// Prints the bytes read and the best wall time of the runs, each on a fresh reader.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vexa/zip.hpp"

namespace {

// Bytes of every file entry, read by `threads` threads taking the next entry in turn.
std::size_t ReadEverything(const vexa::zip_reader& reader, int threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> total{0};
    const auto& entries = reader.entries();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < entries.size();)
                if (!entries[i].is_directory()) total += reader.read(entries[i].name).size();
        });
    }
    for (std::thread& w : workers) w.join();
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <archive> [threads] [runs]\n", argv[0]);
        return 2;
    }
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    double best = 1e30;
    std::size_t bytes = 0;
    try {
        for (int r = 0; r < runs; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const vexa::zip_reader reader(argv[1]);
            bytes = ReadEverything(reader, threads);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count());
        }
    } catch (const vexa::zip_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%zu bytes, %d threads: %.3f s\n", bytes, threads, best);
    return 0;
}
