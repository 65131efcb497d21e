#!/usr/bin/env bash
# Peak memory and wall time of `tarnel -Action UNZIP` on an archive whose first entry is
# named "a/" repeated N times + "f.txt" (then one ordinary entry), for several depths N. Both
# must grow at most linearly with N; the goal at 32 000 levels is under 50 MB and 2 s. Each run
# is capped (address space, wall time), so that a bad build shows "killed" instead of taking
# the machine down.
#   TARNEL=path/to/tarnel  DEPTHS="8000 16000 32000"  LIMIT_SECONDS=30  LIMIT_MB=4000 \
#     bench/deep_name_bench.sh
set -euo pipefail

. "$(dirname "$0")/lib.sh"
tarnel=$(tarnel_path "${TARNEL:-}")
depths="${DEPTHS:-8000 16000 32000}"
bench_workdir deep-name-bench
work=$W
# The extraction may leave folders deeper than a path can name; find removes them anyway.
trap 'find "$work" -depth -delete 2> /dev/null || rm -rf "$work"' EXIT

# One capped run: wall seconds, peak RSS (of the child, even a killed one) and the last line.
measure='
import os, resource, subprocess, sys, time
tarnel, archive, dest, seconds, limit_mb = sys.argv[1:6]
limit = int(limit_mb) << 20
cap = lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
start = time.monotonic()
child = subprocess.Popen([tarnel, "-Action", "UNZIP", "-i", archive, "-o", dest],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=cap)
try:
    out, _ = child.communicate(timeout=float(seconds))
    lines = out.decode("utf-8", "replace").splitlines()
    last = lines[-1] if lines else "(nothing printed, exit %d)" % child.returncode
    last = last if len(last) <= 60 else last[:28] + "..." + last[-28:]
except subprocess.TimeoutExpired:
    child.kill()
    child.wait()
    last = "killed after %s s" % seconds
elapsed = time.monotonic() - start
peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print("%8.2f  %10.1f  %s" % (elapsed, peak_mb, last))
'

printf '%8s  %8s  %10s  %s\n' levels seconds "peak MB" "last line"
for depth in $depths; do
    archive="$work/deep$depth.zip"
    python3 "$bench_root/tests/hostile/make_hostile.py" --deep "$depth" "$archive"
    printf '%8d  %s\n' "$depth" "$(python3 -c "$measure" "$tarnel" "$archive" "$work/out$depth" \
        "${LIMIT_SECONDS:-30}" "${LIMIT_MB:-4000}")"
    find "$work/out$depth" -depth -delete 2> /dev/null || true
done
print_load
