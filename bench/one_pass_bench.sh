#!/usr/bin/env bash
# ZIP of the benchmark corpus and of one large file (200 MB random beside a 2 GiB sparse
# one), written to a file and, in one pass, through a pipe (-o - | cat > file), on one thread
# and on all cores: wall time and peak memory of tarnel, best of N, and the archive sizes.
# One pass should take about as long and as little memory as writing a file.
# Usage: bench/one_pass_bench.sh [TARNEL] [N]   (TARNEL defaults to build/tarnel)
set -eu
. "$(dirname "$0")/lib.sh"
bench_start one-pass-bench "${1:-}" "${2:-}" 3
mkdir -p "$W/large"
head -c 200000000 /dev/urandom > "$W/large/random.bin"
truncate -s 2G "$W/large/sparse.bin"

# run NAME INPUT THREADS TARGET: best wall time and its peak KiB of N runs.
run() {
  local best="" peak="" out="$W/$1.zip"
  for _ in $(seq "$N"); do
    rm -f "$out"
    if [ "$4" = pipe ]; then
      time_peak "$W/t" sh -c "'$TARNEL' -Quiet -Threads $3 -Action ZIP -i '$2' -o - | cat > '$out'"
    else
      time_peak "$W/t" "$TARNEL" -Quiet -Threads "$3" -Action ZIP -i "$2" -o "$out"
    fi
    read -r s k < "$W/t"
    if [ -z "$best" ] || [ "$(echo "$s < $best" | bc -l)" = 1 ]; then best=$s; peak=$k; fi
  done
  printf '%-28s %8.2f s %9d KiB %12d bytes\n' "$1" "$best" "$peak" "$(stat -c %s "$out")"
}

print_load before
for input in corpus large; do
  dir=$C; [ "$input" = large ] && dir=$W/large
  for threads in 1 0; do
    run "$input-threads$threads-file" "$dir" "$threads" file
    run "$input-threads$threads-pipe" "$dir" "$threads" pipe
  done
done
print_load after
