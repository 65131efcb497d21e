#!/usr/bin/env bash
# Lists archives of 100 000 entries (made with Python's zipfile; one without and one with an
# extra field per entry) with ReadZip, `unzip -l` and `7zz l`, best of 3 runs each, whole
# processes timed alike, and prints the ratios.
#   BENCH=path/to/readzip_bench  BENCH_DIR=/tmp  BENCH_ENTRIES=100000  bench/readzip_bench.sh
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bench="${BENCH:-$here/../build/readzip_bench}"
entries="${BENCH_ENTRIES:-100000}"
runs=3
[ -x "$bench" ] || { echo "readzip_bench not found at $bench (set BENCH)" >&2; exit 1; }

work="$(mktemp -d "${BENCH_DIR:-/tmp}/readzip-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$entries" <<'PY'
import sys, zipfile, struct
work, n = sys.argv[1], int(sys.argv[2])
# plain.zip: names and data only; extra.zip: an extended-timestamp block on every entry, as
# zip and 7zz write them.
for name, extra in (('plain.zip', b''), ('extra.zip', struct.pack('<HHBI', 0x5455, 5, 1, 1640000000))):
    with zipfile.ZipFile(work + '/' + name, 'w', zipfile.ZIP_DEFLATED) as z:
        for i in range(n):
            info = zipfile.ZipInfo('folder%03d/entry-%06d.txt' % (i % 500, i), (2022, 1, 2, 3, 4, 6))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.extra = extra
            z.writestr(info, b'payload %d\n' % i)
PY

seconds_of() {  # runs the command once, prints the wall time in seconds
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}
min_of() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
have() { command -v "$1" > /dev/null 2>&1; }

for archive in "$work/plain.zip" "$work/extra.zip"; do
    cat "$archive" > /dev/null  # every rival starts from a warm cache
    t_ours="" t_unzip="" t_7zz=""
    for _ in $(seq "$runs"); do  # the rivals alternate so that all see the same load
        t_ours=$(min_of "$t_ours" "$(seconds_of "$bench" "$archive")")
        have unzip && t_unzip=$(min_of "$t_unzip" "$(seconds_of unzip -l "$archive")")
        have 7zz && t_7zz=$(min_of "$t_7zz" "$(seconds_of 7zz l "$archive")")
    done
    echo "== $(basename "$archive"): $entries entries, $(stat -c %s "$archive") bytes"
    "$bench" "$archive" "$runs"
    printf 'readzip_bench (process) %8.4f s\n' "$t_ours"
    [ -n "$t_unzip" ] && printf 'unzip -l                %8.4f s   ratio unzip/ours %.2f\n' "$t_unzip" "$(echo "$t_unzip / $t_ours" | bc -l)"
    [ -n "$t_7zz" ] && printf '7zz l                   %8.4f s   ratio 7zz/ours   %.2f\n' "$t_7zz" "$(echo "$t_7zz / $t_ours" | bc -l)"
done
exit 0
