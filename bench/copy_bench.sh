#!/usr/bin/env bash
# Times `tarnel -Action COPYFILE` against cp on a 1 GiB file of non-zero data, best of 3
# runs each, and prints the ratio. The progress lines go to a file, as a caller would keep them.
#   TARNEL=path/to/tarnel  BENCH_DIR=/tmp  BENCH_SIZE_MIB=1024  bench/copy_bench.sh
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
tarnel="${TARNEL:-$here/../build/tarnel}"
size_mib="${BENCH_SIZE_MIB:-1024}"
runs=3
[ -x "$tarnel" ] || { echo "tarnel not found at $tarnel (set TARNEL)" >&2; exit 1; }

work="$(mktemp -d "${BENCH_DIR:-/tmp}/copy-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Random data has no zero runs, so no file system can store it sparsely.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/source"
cat "$work/source" > /dev/null  # both rivals start from a warm cache

seconds_of() {  # runs the command once, prints the wall time in seconds
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

min_of() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }

# Each run starts with no copy on disk and no dirty pages left by the previous one, so the
# writeback of one rival does not land on the other's clock; the rivals alternate so that
# both see the same load on a shared machine.
fresh_start() { rm -f "$work/dest"; sync; }

run_tarnel() { "$tarnel" -Action COPYFILE -i "$work/source" -o "$work/dest" > "$work/lines"; }
run_cp() { cp "$work/source" "$work/dest"; }

t_tarnel="" t_cp=""
for _ in $(seq "$runs"); do
    fresh_start
    t_tarnel=$(min_of "$t_tarnel" "$(seconds_of run_tarnel)")
    cmp -s "$work/source" "$work/dest" || { echo "tarnel copy differs from the source" >&2; exit 1; }
    fresh_start
    t_cp=$(min_of "$t_cp" "$(seconds_of run_cp)")
done
lines=$(wc -l < "$work/lines")

printf 'size        %d MiB\n' "$size_mib"
printf 'tarnel      %.3f s  (%d lines printed)\n' "$t_tarnel" "$lines"
printf 'cp          %.3f s\n' "$t_cp"
printf 'ratio       %.2fx cp (goal: at most 1.30x)\n' "$(echo "$t_tarnel / $t_cp" | bc -l)"
