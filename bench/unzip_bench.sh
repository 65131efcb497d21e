#!/usr/bin/env bash
# Unpacks the benchmark corpus with tarnel -Action UNZIP beside Info-ZIP unzip, bsdtar and
# 7-Zip, side by side in one run: best wall time of N runs each, and tarnel's ratio to each.
# Usage: unzip_bench.sh [path/to/tarnel] [N]
set -u
. "$(dirname "$0")/lib.sh"
bench_start unzip-bench "${1:-}" "${2:-}" 3
# Packed with the default level of the peers.
(cd "$(dirname "$C")" && zip -q -r -6 "$W/corpus.zip" "$(basename "$C")")

fresh_out() { rm -rf "$W/o"; mkdir -p "$W/o"; sync; }
best() { best_of "$N" fresh_out "$@"; }  # best of N, the output folder emptied before each

t_tarnel=$(best "$TARNEL" -Action UNZIP -i "$W/corpus.zip" -o "$W/o")
# The result must be the corpus itself.
diff -r "$C" "$W/o/$(basename "$C")" >/dev/null || echo "tarnel: extracted tree differs from the corpus" >&2
t_unzip=$(best unzip -q "$W/corpus.zip" -d "$W/o")
t_bsdtar=$(best bsdtar -xf "$W/corpus.zip" -C "$W/o")
t_7zz=$(best 7zz x -y -o"$W/o" "$W/corpus.zip")
rm -rf "$W/o"

printf '%-8s %8s %s\n' tool seconds "tarnel/tool"
for pair in "tarnel $t_tarnel" "unzip $t_unzip" "bsdtar $t_bsdtar" "7zz $t_7zz"; do
  set -- $pair
  printf '%-8s %8.3f %6.2f\n' "$1" "$2" "$(ratio "$t_tarnel" "$2")"
done
print_load
