// Times ReadZip of one archive: the directory read into the sorted entry list.
//   readzip_bench <archive> [runs]
// Prints the entry count and the best wall time of the runs, each on a fresh component.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/vexa_unpack.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <archive> [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    double best = 1e30;
    int count = 0;
    try {
        for (int r = 0; r < runs; ++r) {
            vexa::TVexaUnpack z;
            z.SetDoProcessMessages(false);
            z.SetZipName(argv[1]);
            const auto start = std::chrono::steady_clock::now();
            z.ReadZip();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count());
            count = z.Count();
        }
    } catch (const vexa::Exception& e) {
        std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.Message().c_str());
        return 1;
    }
    std::printf("entries %d  ReadZip best of %d: %.4f s\n", count, runs, best);
    return 0;
}
