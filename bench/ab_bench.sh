#!/usr/bin/env bash
# Two tarnel binaries side by side on the benchmark corpus: UNZIP of the corpus packed by
# Info-ZIP zip -6, and ZIP of the corpus; rounds alternate A and B so that a busy moment of
# the machine hits both. Best of N wall times each, and B's ratio to A.
# Usage: bench/ab_bench.sh OLD_TARNEL NEW_TARNEL [N]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
A=$(realpath "$1")
B=$(realpath "$2")
N=${3:-5}
C=/tmp/bench-corpus
W=$(mktemp -d /tmp/ab-bench.XXXXXX)
trap 'rm -rf "$W"' EXIT
/work/shared/bench/make-corpus.sh "$C" 2>/dev/null || "$here/../shared/bench/make-corpus.sh" "$C"
(cd "$(dirname "$C")" && zip -q -r -6 "$W/corpus.zip" "$(basename "$C")")

timeit() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
lower() { echo "if ($1 < $2) $1 else $2" | bc; }
ua=999999; ub=999999; za=999999; zb=999999
for _ in $(seq "$N"); do
  rm -rf "$W/o"; ua=$(lower "$ua" "$(timeit "$A" -Action UNZIP -i "$W/corpus.zip" -o "$W/o")")
  rm -rf "$W/o"; ub=$(lower "$ub" "$(timeit "$B" -Action UNZIP -i "$W/corpus.zip" -o "$W/o")")
  rm -f "$W/a.zip"; za=$(lower "$za" "$(timeit "$A" -Action ZIP -i "$C" -o "$W/a.zip")")
  rm -f "$W/b.zip"; zb=$(lower "$zb" "$(timeit "$B" -Action ZIP -i "$C" -o "$W/b.zip")")
done
printf '%-6s %8s %8s %8s\n' job A B B/A
printf '%-6s %8.2f %8.2f %8.2f\n' UNZIP "$ua" "$ub" "$(echo "$ub / $ua" | bc -l)"
printf '%-6s %8.2f %8.2f %8.2f\n' ZIP "$za" "$zb" "$(echo "$zb / $za" | bc -l)"
cmp -s "$W/a.zip" "$W/b.zip" && echo "ZIP archives: identical" || echo "ZIP archives: differ"
