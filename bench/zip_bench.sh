#!/usr/bin/env bash
# Packs the benchmark corpus with `tarnel -Action ZIP` beside Info-ZIP zip -6, bsdtar and
# 7-Zip -mx=5 (both cores and one), side by side in one run, best of N wall times each. Prints one line per tool
# (seconds, archive bytes) and the ratios of tarnel to each peer.
# Usage: bench/zip_bench.sh [TARNEL] [N]   (TARNEL defaults to build/tarnel)
set -eu
. "$(dirname "$0")/lib.sh"
bench_start zip-bench "${1:-}" "${2:-}" 3

# Each round runs every tool once, so that a busy moment of the machine hits all of them.
cd "$(dirname "$C")"
name=$(basename "$C")
t_tarnel=""; t_zip=""; t_bsdtar=""; t_7zz=""; t_7zz1=""
for _ in $(seq "$N"); do
  t_tarnel=$(lower "$t_tarnel" "$(timeit sh -c "rm -f $W/t.zip; '$TARNEL' -Action ZIP -i $C -o $W/t.zip")")
  t_zip=$(lower "$t_zip" "$(timeit sh -c "rm -f $W/iz.zip; zip -q -r -6 $W/iz.zip $name")")
  t_bsdtar=$(lower "$t_bsdtar" "$(timeit sh -c "rm -f $W/bt.zip; bsdtar -a -cf $W/bt.zip $name")")
  t_7zz=$(lower "$t_7zz" "$(timeit sh -c "rm -f $W/7.zip; 7zz a -tzip -mx=5 $W/7.zip $name")")
  t_7zz1=$(lower "$t_7zz1" "$(timeit sh -c "rm -f $W/71.zip; 7zz a -tzip -mx=5 -mmt=1 $W/71.zip $name")")
done

size() { stat -c %s "$1"; }
printf '%-22s %8s %12s\n' tool seconds bytes
printf '%-22s %8.2f %12d\n' "tarnel ZIP" "$t_tarnel" "$(size $W/t.zip)"
printf '%-22s %8.2f %12d\n' "Info-ZIP zip -6" "$t_zip" "$(size $W/iz.zip)"
printf '%-22s %8.2f %12d\n' "bsdtar" "$t_bsdtar" "$(size $W/bt.zip)"
printf '%-22s %8.2f %12d\n' "7zz -mx=5" "$t_7zz" "$(size $W/7.zip)"
printf '%-22s %8.2f %12d\n' "7zz -mx=5 -mmt=1" "$t_7zz1" "$(size $W/71.zip)"
echo "entries: tarnel $(unzip -Z1 $W/t.zip | wc -l), zip $(unzip -Z1 $W/iz.zip | grep -vc '/$')"
for peer in zip bsdtar 7zz 7zz1; do
  eval "tp=\$t_$peer"
  printf 'time tarnel/%-7s %.2f\n' "$peer" "$(ratio "$t_tarnel" "$tp")"
done
printf 'size tarnel/zip     %.4f\n' "$(ratio "$(size $W/t.zip)" "$(size $W/iz.zip)")"
print_load
