#!/usr/bin/env bash
# Times `tarnel -Action COPYFILE` against cp on a 1 GiB file of non-zero data, best of 3
# runs each, and prints the ratio. The progress lines go to a file, as a caller would keep them.
#   TARNEL=path/to/tarnel  BENCH_DIR=/tmp  BENCH_SIZE_MIB=1024  bench/copy_bench.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
tarnel=$(tarnel_path "${TARNEL:-}")
size_mib="${BENCH_SIZE_MIB:-1024}"
runs=3
bench_workdir copy-bench
work=$W

# Random data has no zero runs, so no file system can store it sparsely.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/source"
cat "$work/source" > /dev/null  # both rivals start from a warm cache

# Each run starts with no copy on disk and no dirty pages left by the previous one, so the
# writeback of one rival does not land on the other's clock; the rivals alternate so that
# both see the same load on a shared machine.
fresh_start() { rm -f "$work/dest"; sync; }

run_tarnel() { "$tarnel" -Action COPYFILE -i "$work/source" -o "$work/dest" > "$work/lines"; }
run_cp() { cp "$work/source" "$work/dest"; }

t_tarnel="" t_cp=""
for _ in $(seq "$runs"); do
    fresh_start
    t_tarnel=$(lower "$t_tarnel" "$(timeit run_tarnel)")
    cmp -s "$work/source" "$work/dest" || { echo "tarnel copy differs from the source" >&2; exit 1; }
    fresh_start
    t_cp=$(lower "$t_cp" "$(timeit run_cp)")
done
lines=$(wc -l < "$work/lines")

printf 'size        %d MiB\n' "$size_mib"
printf 'tarnel      %.3f s  (%d lines printed)\n' "$t_tarnel" "$lines"
printf 'cp          %.3f s\n' "$t_cp"
printf 'ratio       %.2fx cp (goal: at most 1.30x)\n' "$(ratio "$t_tarnel" "$t_cp")"
print_load
