// Adds N buffers of 256 KiB to a new archive two ways and prints both times and the ratio:
// one ZipFromBuffer call per buffer (each call rewrites the archive) and one zip_writer
// commit (one pass).
//   batch_add_bench <folder for the archives> [N = 400]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/vexa_pack.h"
#include "vexa/zip.hpp"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [N]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int n = argc > 2 ? std::atoi(argv[2]) : 400;
    // Half text, half noise: some work for deflate, some for storing.
    std::vector<uint8_t> buffer(256 * 1024);
    std::mt19937 gen(1);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = i % 2 ? static_cast<uint8_t>('a' + i % 26) : static_cast<uint8_t>(gen());
    const std::string perCall = folder + "/per_call.zip";
    const std::string batched = folder + "/batched.zip";
    std::remove(perCall.c_str());
    std::remove(batched.c_str());
    try {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            vexa::TVexaPack pack;
            pack.SetDoProcessMessages(false);
            pack.SetZipName(perCall);
            pack.ZipFromBuffer(buffer.data(), static_cast<int32_t>(buffer.size()),
                               "b" + std::to_string(i) + ".bin");
        }
        const double calls = Seconds(start);
        start = std::chrono::steady_clock::now();
        vexa::zip_writer writer(batched);
        for (int i = 0; i < n; ++i)
            writer.add_buffer("b" + std::to_string(i) + ".bin", std::as_bytes(std::span(buffer)));
        writer.commit();
        const double batch = Seconds(start);
        std::printf("%d buffers of 256 KiB: per call %.2f s, one commit %.2f s, ratio %.3f\n", n,
                    calls, batch, batch / calls);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
