#!/usr/bin/env bash
# Two tarnel binaries side by side on the benchmark corpus: UNZIP of the corpus packed by
# Info-ZIP zip -6, and ZIP of the corpus; rounds alternate A and B so that a busy moment of
# the machine hits both. Best and median of N wall times each, and B's ratio to A (best).
# Usage: bench/ab_bench.sh OLD_TARNEL NEW_TARNEL [N]
set -eu
. "$(dirname "$0")/lib.sh"
A=$(tarnel_path "$1")
B=$(tarnel_path "$2")
N=${3:-5}
C=$(bench_corpus)
bench_workdir ab-bench
(cd "$(dirname "$C")" && zip -q -r -6 "$W/corpus.zip" "$(basename "$C")")

ua=(); ub=(); za=(); zb=()
for _ in $(seq "$N"); do
  rm -rf "$W/o"; ua+=("$(timeit "$A" -Action UNZIP -i "$W/corpus.zip" -o "$W/o")")
  rm -rf "$W/o"; ub+=("$(timeit "$B" -Action UNZIP -i "$W/corpus.zip" -o "$W/o")")
  rm -f "$W/a.zip"; za+=("$(timeit "$A" -Action ZIP -i "$C" -o "$W/a.zip")")
  rm -f "$W/b.zip"; zb+=("$(timeit "$B" -Action ZIP -i "$C" -o "$W/b.zip")")
done
best() { local b="" t; for t in "$@"; do b=$(lower "$b" "$t"); done; echo "$b"; }
line() {  # line JOB "A times" "B times"
  local a b
  a=$(best $2); b=$(best $3)
  printf '%-6s %8.2f %8.2f %8.2f %8.2f %8.2f\n' "$1" "$a" "$b" "$(ratio "$b" "$a")" \
    "$(median $2)" "$(median $3)"
}
printf '%-6s %8s %8s %8s %8s %8s\n' job A B B/A "A med" "B med"
line UNZIP "${ua[*]}" "${ub[*]}"
line ZIP "${za[*]}" "${zb[*]}"
cmp -s "$W/a.zip" "$W/b.zip" && echo "ZIP archives: identical" || echo "ZIP archives: differ"
print_load
