#!/usr/bin/env bash
# Unpacks the benchmark corpus packed with bzip2, LZMA, xz and Zstandard entries: tarnel
# -Action UNZIP beside 7-Zip (`7zz x`, all cores and one) on the same archive, best of N times,
# one round of every tool at a time. bzip2 and LZMA archives are 7-Zip's own; xz and Zstandard
# entries are written by tests/testlib/method_zip.py (no peer writes them as ZIP entries).
# Usage: bench/library_methods_bench.sh [TARNEL] [N]
set -eu
. "$(dirname "$0")/lib.sh"
bench_start methods-bench "${1:-}" "${2:-}" 3

(cd "$C" && 7zz a -tzip -mm=BZip2 "$W/bzip2.zip" . > /dev/null)
(cd "$C" && 7zz a -tzip -mm=LZMA "$W/lzma.zip" . > /dev/null)
for method in xz zstd; do
  python3 "$bench_root/tests/testlib/method_zip.py" "$C" "$W/$method.zip" "$method"
done

printf '%-8s %8s %8s %12s %8s %12s\n' method tarnel "7zz x" "7zz -mmt=1" ratio "ratio -mmt=1"
for method in bzip2 lzma xz zstd; do
  t=""; s=""; s1=""
  for _ in $(seq "$N"); do
    rm -rf "$W/o"; t=$(lower "$t" "$(timeit "$TARNEL" -Action UNZIP -i "$W/$method.zip" -o "$W/o")")
    rm -rf "$W/o"; s=$(lower "$s" "$(timeit 7zz x -y -o"$W/o" "$W/$method.zip")")
    rm -rf "$W/o"; s1=$(lower "$s1" "$(timeit 7zz x -y -mmt=1 -o"$W/o" "$W/$method.zip")")
  done
  printf '%-8s %8.2f %8.2f %12.2f %8.2f %12.2f\n' "$method" "$t" "$s" "$s1" \
    "$(ratio "$t" "$s")" "$(ratio "$t" "$s1")"
done
print_load
