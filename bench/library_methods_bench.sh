#!/usr/bin/env bash
# Unpacks the benchmark corpus packed with bzip2, LZMA, xz and Zstandard entries: tarnel
# -Action UNZIP beside 7-Zip (`7zz x`, all cores and one) on the same archive, best of N times,
# one round of every tool at a time. bzip2 and LZMA archives are 7-Zip's own; xz and Zstandard
# entries are written by tests' small Python writer (no peer writes them as ZIP entries).
# Usage: bench/library_methods_bench.sh [TARNEL] [N]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
TARNEL=$(realpath "${1:-$here/build/tarnel}")
N=${2:-3}
C=/tmp/bench-corpus
W=$(mktemp -d /tmp/methods-bench.XXXXXX)
trap 'rm -rf "$W"' EXIT
/work/shared/bench/make-corpus.sh "$C" 2>/dev/null || "$here/../shared/bench/make-corpus.sh" "$C"

(cd "$C" && 7zz a -tzip -mm=BZip2 "$W/bzip2.zip" . > /dev/null)
(cd "$C" && 7zz a -tzip -mm=LZMA "$W/lzma.zip" . > /dev/null)
for method in xz zstd; do
python3 - "$C" "$W/$method.zip" "$method" <<'PY'
import lzma, os, struct, subprocess, sys, zlib
folder, archive, method = sys.argv[1:4]
out = open(archive, "wb")
central, offset = b"", 0
for root, _, files in sorted(os.walk(folder)):
    for f in sorted(files):
        path = os.path.join(root, f)
        name = os.path.relpath(path, folder).encode()
        data = open(path, "rb").read()
        if method == "xz":
            packed, number = lzma.compress(data, format=lzma.FORMAT_XZ, preset=6), 95
        else:
            packed = subprocess.run(["zstd", "-q", "-c", "-3"], input=data, check=True,
                                    stdout=subprocess.PIPE).stdout
            number = 93
        if len(packed) >= 0xFFFFFFFF or len(data) >= 0xFFFFFFFF:
            continue
        fields = struct.pack("<HHHHHIIIHH", 63, 0, number, 0, 0x5A21, zlib.crc32(data),
                             len(packed), len(data), len(name), 0)
        central += (b"PK\x01\x02" + struct.pack("<H", 0x033F) + fields +
                    struct.pack("<HHHII", 0, 0, 0, 0o100644 << 16, offset) + name)
        record = b"PK\x03\x04" + fields + name
        out.write(record)
        out.write(packed)
        offset += len(record) + len(packed)
count = central.count(b"PK\x01\x02")
out.write(central)
out.write(b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, count, count, len(central), offset, 0))
PY
done

timeit() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
lower() { echo "if ($1 < $2) $1 else $2" | bc; }
printf '%-8s %8s %8s %12s %8s %12s\n' method tarnel "7zz x" "7zz -mmt=1" ratio "ratio -mmt=1"
for method in bzip2 lzma xz zstd; do
  t=999999; s=999999; s1=999999
  for _ in $(seq "$N"); do
    rm -rf "$W/o"; t=$(lower "$t" "$(timeit "$TARNEL" -Action UNZIP -i "$W/$method.zip" -o "$W/o")")
    rm -rf "$W/o"; s=$(lower "$s" "$(timeit 7zz x -y -o"$W/o" "$W/$method.zip")")
    rm -rf "$W/o"; s1=$(lower "$s1" "$(timeit 7zz x -y -mmt=1 -o"$W/o" "$W/$method.zip")")
  done
  printf '%-8s %8.2f %8.2f %12.2f %8.2f %12.2f\n' "$method" "$t" "$s" "$s1" \
    "$(echo "$t / $s" | bc -l)" "$(echo "$t / $s1" | bc -l)"
done
