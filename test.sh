#!/usr/bin/env bash
# Installs what is missing (test peers included), checks the layout of every C++ file, builds
# the normal and the sanitizer configuration and runs every test in both, then checks the
# installed package and the subproject use (scripts/check_package.sh). Tests labelled
# "big" (gigabyte Zip64 files) run in the normal build only. The suites that run worker
# threads run once more under ThreadSanitizer (build-tsan/). With clang installed, every fuzz
# target (reading, extraction, each decoder, packing, splitting, repair, the LIST and TEST
# jobs, the two-thread inflate) then runs 3000 inputs from a fixed seed (the
# same inputs every time).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/setup.sh" --peers
jobs=$(nproc)
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$here/build" -j "$jobs"
cmake -S "$here" -B "$here/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_SANITIZE=ON
cmake --build "$here/build-asan" -j "$jobs"
cmake -S "$here" -B "$here/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_TSAN=ON
cmake --build "$here/build-tsan" -j "$jobs" --target vexa_tests  # the tests and the programs they run
status=0
# Every C++ file stays as .clang-format lays it out (fix with: clang-format -i <file>).
if command -v clang-format > /dev/null; then
    (cd "$here" && git ls-files -z '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror) ||
        status=1
fi
(cd "$here/build" && ctest --output-on-failure -j "$jobs") || status=1
# The library as others use it: installed and found by a consumer, and as a subproject.
"$here/scripts/check_package.sh" "$here/build" || status=1
(cd "$here/build-asan" && ctest --output-on-failure -j "$jobs" -LE big) || status=1
# Worker pool, parallel deflate and inflate, packing on workers, the AES workers, the
# two-thread inflate, a cancel from another thread, runs taking turns on one archive, the
# store rule on workers, large entries written through the view, the threads a small run starts.
threaded='ParallelUnzip|ParallelDeflate|PackParallel|WorkerPool|AesCrypto|EncryptedArchives|LargeSource'
threaded+='|Decoders\.(TwoThreads|DamagedDataEndOnTwoThreads|CancelStopsBoth)|VexaUnpack\.PauseWaits'
threaded+='|VexaPackRefusal\.ASourceThatShrinks|OutputTargets|StoreIncompressible|LargeEntry|RunThreads|EntryChain|ExtractionRun'
threaded+='|ZipReaderThreads'
(cd "$here/build-tsan" && ctest --output-on-failure -j "$jobs" -LE big -R "$threaded") || status=1
if command -v clang > /dev/null && command -v clang++ > /dev/null; then
    "$here/tests/fuzz/run_fuzzers.sh" --runs 3000 || status=1
fi
exit $status
