#!/usr/bin/env bash
# Packs the benchmark corpus with `tarnel -Action ZIP` as one archive and as a set of split
# files (-Split, 10m by default), the two interleaved per round, best of N wall times each.
# Prints both times, the set's part count and the ratio set/single (goal: at most 1.1).
# Usage: bench/multipart_bench.sh [TARNEL] [N] [SPLIT]   (TARNEL defaults to build/tarnel)
set -eu
. "$(dirname "$0")/lib.sh"
bench_start multipart-bench "${1:-}" "${2:-}" 5
SPLIT=${3:-10m}

t_single=""; t_set=""
for _ in $(seq "$N"); do
  t_single=$(lower "$t_single" "$(timeit sh -c "rm -rf $W/one; mkdir $W/one; '$TARNEL' -Action ZIP -i $C -o $W/one/c.zip -Quiet")")
  t_set=$(lower "$t_set" "$(timeit sh -c "rm -rf $W/set; mkdir $W/set; '$TARNEL' -Action ZIP -i $C -o $W/set/c.zip -Quiet -Split $SPLIT")")
done

print_load
printf '%-24s %8.2f s %12d bytes\n' "one archive" "$t_single" "$(stat -c %s $W/one/c.zip)"
printf '%-24s %8.2f s %12d bytes in %d parts\n' "set (-Split $SPLIT)" "$t_set" \
  "$(cat $W/set/c.* | wc -c)" "$(ls $W/set | wc -l)"
printf 'time set/one %.3f\n' "$(ratio "$t_set" "$t_single")"
