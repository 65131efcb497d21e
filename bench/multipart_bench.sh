#!/usr/bin/env bash
# Packs the benchmark corpus with `tarnel -Action ZIP` as one archive and as a set of split
# files (-Split, 10m by default), the two interleaved per round, best of N wall times each.
# Prints both times, the set's part count and the ratio set/single (goal: at most 1.1).
# Usage: bench/multipart_bench.sh [TARNEL] [N] [SPLIT]   (TARNEL defaults to build/tarnel)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
TARNEL=$(realpath "${1:-$here/build/tarnel}")
N=${2:-5}
SPLIT=${3:-10m}
C=/tmp/bench-corpus
W=$(mktemp -d /tmp/multipart-bench.XXXXXX)
trap 'rm -rf "$W"' EXIT
/work/shared/bench/make-corpus.sh "$C" 2>/dev/null || "$here/../shared/bench/make-corpus.sh" "$C"

timeit() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
lower() { echo "if ($1 < $2) $1 else $2" | bc; }
t_single=999999; t_set=999999
for _ in $(seq "$N"); do
  t_single=$(lower "$t_single" "$(timeit sh -c "rm -rf $W/one; mkdir $W/one; '$TARNEL' -Action ZIP -i $C -o $W/one/c.zip -Quiet")")
  t_set=$(lower "$t_set" "$(timeit sh -c "rm -rf $W/set; mkdir $W/set; '$TARNEL' -Action ZIP -i $C -o $W/set/c.zip -Quiet -Split $SPLIT")")
done

echo "load: $(cat /proc/loadavg)"
printf '%-24s %8.2f s %12d bytes\n' "one archive" "$t_single" "$(stat -c %s $W/one/c.zip)"
printf '%-24s %8.2f s %12d bytes in %d parts\n' "set (-Split $SPLIT)" "$t_set" \
  "$(cat $W/set/c.* | wc -c)" "$(ls $W/set | wc -l)"
printf 'time set/one %.3f\n' "$(echo "$t_set / $t_single" | bc -l)"
