#!/usr/bin/env bash
# Builds the libFuzzer targets (reading, extraction, every decoder, packing, encrypting in
# place, splitting, repair, the LIST and TEST jobs, the two-thread inflate) with clang in
# build-fuzz/ and runs them side by side from seeds made now by seed_corpus.py (the targets
# that make their archives themselves start from nothing), plus every input in
# regressions/<seed folder>/ (inputs that once found a fault). A crash, a sanitizer report, a
# leak, a hang (-timeout) or running out of memory (-rss_limit_mb) fails the run; the input
# that caused it is kept in build-fuzz/findings/.
#   tests/fuzz/run_fuzzers.sh [seconds]   explore with a fresh random seed (60 s by default)
#   tests/fuzz/run_fuzzers.sh --runs N    N inputs each from a fixed seed: the same run every
#                                         time, so a test run never fails by luck
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ "${1:-}" == "--runs" ]]; then
    budget=(-runs="${2:?--runs needs a count}" -seed=1)
else
    budget=(-max_total_time="${1:-60}")
fi
build="$root/build-fuzz"
# Each target with the seed folder it starts from.
declare -A seeds=([readzip_fuzz]=archives [extract_fuzz]=archives [fuzz_shrink]=shrink
    [fuzz_reduce]=reduce [fuzz_implode]=implode [fuzz_bzip2]=bzip2 [fuzz_lzma]=lzma
    [fuzz_xz]=xz [fuzz_zstd]=zstd [fuzz_split]=archives [fuzz_list_test]=archives
    [fuzz_pack]=made [fuzz_encrypt]=made [fuzz_fix]=made [fuzz_inflate2]=made)
targets=(readzip_fuzz extract_fuzz fuzz_shrink fuzz_reduce fuzz_implode fuzz_bzip2 fuzz_lzma
    fuzz_xz fuzz_zstd fuzz_split fuzz_list_test fuzz_pack fuzz_encrypt fuzz_fix fuzz_inflate2)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXA_FUZZ=ON -DVEXA_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/tests/fuzz/seed_corpus.py" "$root/tests/fixtures/legacy" "$work/seeds"
mkdir -p "$work/seeds/made"  # no seeds: the input only chooses files and settings
mkdir -p "$build/findings"

pids=()
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"  # the inputs it finds; the seeds stay as they are
    (cd "$work" && "$build/$target" "${budget[@]}" -rss_limit_mb=2048 -timeout=25 \
        -artifact_prefix="$build/findings/$target-" "$work/$target" \
        "$work/seeds/${seeds[$target]}" $(ls -d "$root/tests/fuzz/regressions/${seeds[$target]}" 2> /dev/null) \
        > "$work/$target.log" 2>&1) &
    pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
    target="${targets[$i]}"
    if wait "${pids[$i]}"; then
        echo "$target: clean ($(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$target.log"))"
    else
        status=1
        echo "$target: FAULT FOUND (input kept in $build/findings/)"
        # The report, without the endless frames of a stack overflow.
        grep -m 1 -A 40 -E 'ERROR:|runtime error:|Test unit written' "$work/$target.log" |
            awk '!seen[substr($0, index($0, " in "))]++' | head -n 40
    fi
done
exit $status
