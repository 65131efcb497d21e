#!/usr/bin/env bash
# Counts the system calls tarnel makes to UNZIP a 4000-file archive and to ZIP the same tree
# (strace -f): opens of the archive, seeks, and stat-family calls per source file.
# Usage: syscall_counts.sh [path/to/tarnel]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
TARNEL=$(tarnel_path "${1:-}")
bench_workdir syscall-counts
python3 - "$W/tree" <<'PY'
import os, random, sys
random.seed(1)
root = sys.argv[1]
for d in range(40):
    os.makedirs(f"{root}/d{d:02}")
    for f in range(100):
        with open(f"{root}/d{d:02}/f{f:03}.txt", "wb") as fh:
            fh.write(random.randbytes(random.randint(10, 3000)) if f % 3 == 0
                     else b"line %d\n" % f * random.randint(1, 200))
PY
(cd "$W/tree" && zip -qr "$W/a.zip" .)
files=4000

count() {  # count <log> <extended regex>
    grep -cE "$2" "$1" || true
}
strace -f -qq -o "$W/unzip.log" "$TARNEL" -Action UNZIP -i "$W/a.zip" -o "$W/out" > /dev/null
echo "UNZIP of $files files + 40 folders:"
echo "  opens of the archive: $(count "$W/unzip.log" "open(at)?\(.*a\.zip\"")"
echo "  seeks (lseek):        $(count "$W/unzip.log" '^[0-9]+ +lseek\(')"
echo "  reads (read/pread):   $(count "$W/unzip.log" '^[0-9]+ +p?read(64)?\(')"
echo "  all calls:            $(wc -l < "$W/unzip.log")"

strace -f -qq -o "$W/zip.log" "$TARNEL" -Action ZIP -i "$W/tree" -o "$W/b.zip" > /dev/null
stats=$(count "$W/zip.log" '(stat|statx|fstatat|newfstatat|lstat)(64)?\(.*tree/d[0-9]+/f[0-9]+\.txt')
echo "ZIP of $files files:"
echo "  stat-family calls naming a source file: $stats ($(echo "scale=2; $stats / $files" | bc) per file)"
echo "  fstat calls:                            $(count "$W/zip.log" '^[0-9]+ +fstat\(')"
echo "  opens of the archive or its temp file:  $(count "$W/zip.log" "open(at)?\(.*b\.zip")"
echo "  all calls:                              $(wc -l < "$W/zip.log")"
