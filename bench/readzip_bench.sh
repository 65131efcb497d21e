#!/usr/bin/env bash
# Lists archives of 100 000 entries (made with Python's zipfile; one without and one with an
# extra field per entry) with ReadZip, `unzip -l` and `7zz l`, best of 3 runs each, whole
# processes timed alike, and prints the ratios.
#   BENCH=path/to/readzip_bench  BENCH_DIR=/tmp  BENCH_ENTRIES=100000  bench/readzip_bench.sh
set -euo pipefail

. "$(dirname "$0")/lib.sh"
bench="${BENCH:-$bench_root/build/readzip_bench}"
entries="${BENCH_ENTRIES:-100000}"
runs=3
[ -x "$bench" ] || { echo "readzip_bench not found at $bench (set BENCH)" >&2; exit 1; }
bench_workdir readzip-bench
work=$W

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

have() { command -v "$1" > /dev/null 2>&1; }

for archive in "$work/plain.zip" "$work/extra.zip"; do
    cat "$archive" > /dev/null  # every rival starts from a warm cache
    t_ours="" t_unzip="" t_7zz=""
    for _ in $(seq "$runs"); do  # the rivals alternate so that all see the same load
        t_ours=$(lower "$t_ours" "$(timeit "$bench" "$archive")")
        have unzip && t_unzip=$(lower "$t_unzip" "$(timeit unzip -l "$archive")")
        have 7zz && t_7zz=$(lower "$t_7zz" "$(timeit 7zz l "$archive")")
    done
    echo "== $(basename "$archive"): $entries entries, $(stat -c %s "$archive") bytes"
    "$bench" "$archive" "$runs"
    printf 'readzip_bench (process) %8.4f s\n' "$t_ours"
    [ -n "$t_unzip" ] && printf 'unzip -l                %8.4f s   ratio unzip/ours %.2f\n' "$t_unzip" "$(ratio "$t_unzip" "$t_ours")"
    [ -n "$t_7zz" ] && printf '7zz l                   %8.4f s   ratio 7zz/ours   %.2f\n' "$t_7zz" "$(ratio "$t_7zz" "$t_ours")"
done
print_load
exit 0
