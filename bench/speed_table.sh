#!/usr/bin/env bash
# Every shape of work side by side with the peers, in one run: the mixed corpus packed and
# unpacked, one 200 MB file, 50 000 tiny files, 100 000 entries, and a 1 GiB copy. Best wall
# time of N runs each, tarnel's peak memory, and tarnel's ratio to each peer (lower is
# better). Peers that are not installed are left out (pigz: apt-get install pigz).
# Usage: bench/speed_table.sh [path/to/tarnel] [N]
set -u
. "$(dirname "$0")/lib.sh"
bench_start speed-table "${1:-}" "${2:-}" 3

print_load before
python3 - "$W" <<'PY'
import os, random, sys
w = sys.argv[1]
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9)))
         for _ in range(5000)]
os.makedirs(f"{w}/one")
with open(f"{w}/one/big.bin", "wb") as f:  # text-like, compresses about 3:1
    for _ in range(200):
        f.write(b" ".join(random.choice(words) for _ in range(180000))[: 1 << 20])
for d in range(50):
    os.makedirs(f"{w}/tiny/d{d:02}")
    for i in range(1000):
        with open(f"{w}/tiny/d{d:02}/f{i:03}.txt", "wb") as f:
            n = random.randint(0, 2048)
            f.write(b" ".join(random.choice(words) for _ in range(n // 5 + 1))[:n])
for d in range(100):
    os.makedirs(f"{w}/many/d{d:02}")
    for i in range(1000):
        with open(f"{w}/many/d{d:02}/f{i:03}", "wb") as f:
            f.write(b"x" * (i % 7))
PY
head -c $((1 << 30)) /dev/urandom > "$W/copy.bin"
(cd "$(dirname "$C")" && zip -q -r -6 "$W/mixed.zip" "$(basename "$C")")
(cd "$W/one" && zip -q -6 "$W/one.zip" big.bin)
(cd "$W" && zip -q -r -6 "$W/tiny.zip" tiny && zip -q -r -0 "$W/many.zip" many)

# best <label> <command...>: best wall time of N runs, the output emptied before each; the
# peak memory (KiB) of the best run goes to $W/<label>.kb.
best() {
  local label=$1 b=999999 kb=0 t m
  shift
  for _ in $(seq "$N"); do
    rm -rf "$W/o" "$W/o.zip" "$W/o.gz" "$W/o.bin"
    mkdir -p "$W/o"
    sync
    time_peak "$W/time" "$@"
    read -r t m < "$W/time"
    if [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; kb=$m; fi
  done
  echo "$kb" > "$W/$label.kb"
  echo "$b"
}

row() {  # row <work> <tarnel seconds> <peer name> <peer seconds> [...]
  local work=$1 t=$2 label=$3
  shift 3
  local line
  line=$(printf '%-24s tarnel %6.2f s %5d MB' "$work" "$t" $(($(cat "$W/$label.kb") / 1024)))
  while [ $# -ge 2 ]; do
    line+=$(printf ' | %s %.2f s: %.2f' "$1" "$2" "$(ratio "$t" "$2")")
    shift 2
  done
  echo "$line"
}

T() { best "$1" "$TARNEL" "${@:2}"; }

t=$(T packmixed -Action ZIP -i "$C" -o "$W/o.zip")
size=$(stat -c %s "$W/o.zip" 2> /dev/null || echo 0)
p1=$(best x zip -q -r -6 "$W/o.zip" "$C")
p2=$(best x 7zz a -tzip -mx=5 "$W/o.zip" "$C")
row "pack mixed" "$t" packmixed "zip -6" "$p1" "7zz -mx=5" "$p2"
echo "  archive size tarnel/zip: $(ratio "$size" "$(stat -c %s "$W/mixed.zip")" | cut -c1-5)"

t=$(T unpackmixed -Action UNZIP -i "$W/mixed.zip" -o "$W/o")
row "unpack mixed" "$t" unpackmixed "bsdtar" "$(best x bsdtar -xf "$W/mixed.zip" -C "$W/o")" \
  "unzip" "$(best x unzip -q "$W/mixed.zip" -d "$W/o")"

t=$(T unpackmixed2 -Action UNZIP -Threads 2 -i "$W/mixed.zip" -o "$W/o")
row "unpack mixed -Threads 2" "$t" unpackmixed2 "bsdtar" "$(best x bsdtar -xf "$W/mixed.zip" -C "$W/o")"

t=$(T packone -Action ZIP -i "$W/one" -o "$W/o.zip")
size=$(stat -c %s "$W/o.zip" 2> /dev/null || echo 0)
peers=("zip -6" "$(best x zip -q -j -6 "$W/o.zip" "$W/one/big.bin")")
if command -v pigz > /dev/null; then
  peers=("pigz -6 -p2" "$(best x sh -c "pigz -6 -p2 -c '$W/one/big.bin' > '$W/o.gz'")" "${peers[@]}")
fi
row "pack one 200 MB file" "$t" packone "${peers[@]}"
echo "  archive size tarnel/zip: $(ratio "$size" "$(stat -c %s "$W/one.zip")" | cut -c1-5)"

t=$(T unpackone -Action UNZIP -i "$W/one.zip" -o "$W/o")
row "unpack it" "$t" unpackone "bsdtar" "$(best x bsdtar -xf "$W/one.zip" -C "$W/o")"

t=$(T packtiny -Action ZIP -i "$W/tiny" -o "$W/o.zip")
row "pack 50 000 tiny files" "$t" packtiny "zip -6" "$(best x sh -c "cd '$W' && zip -q -r -6 '$W/o.zip' tiny")"

t=$(T unpacktiny -Action UNZIP -i "$W/tiny.zip" -o "$W/o")
row "unpack them" "$t" unpacktiny "unzip" "$(best x unzip -q "$W/tiny.zip" -d "$W/o")"

t=$(T unpackmany -Action UNZIP -i "$W/many.zip" -o "$W/o")
row "unpack 100 000 entries" "$t" unpackmany "unzip" "$(best x unzip -q "$W/many.zip" -d "$W/o")"

t=$(T copy -Action COPYFILE -i "$W/copy.bin" -o "$W/o.bin")
row "COPYFILE 1 GiB" "$t" copy "cp" "$(best x cp "$W/copy.bin" "$W/o.bin")"
print_load after
