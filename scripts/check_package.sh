#!/usr/bin/env bash
# The library as others use it: installs build/ into a temporary prefix, builds and runs the
# example consumer against it (find_package, plus a shared library that links the static
# one), then builds the library as a subproject of another with its own build type.
# Usage: scripts/check_package.sh [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Runs a step quietly; on failure shows the end of what it printed.
quiet() { "$@" > "$work/log" 2>&1 || { tail -n 40 "$work/log"; return 1; }; }
quiet cmake --install "$build" --prefix "$work/prefix"
test -f "$work/prefix/lib/pkgconfig/vexa.pc" || { echo "no vexa.pc installed"; exit 1; }
grep -q VEXA_VERSION_MAJOR "$work/prefix/include/vexa/version.h"
quiet cmake -S "$here/examples/consumer" -B "$work/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix"
quiet cmake --build "$work/consumer"
mkdir "$work/run"
"$work/consumer/zip_roundtrip" "$work/run"
quiet cmake -S "$here/examples/subproject" -B "$work/subproject" -G Ninja
quiet cmake --build "$work/subproject" -j "$(nproc)"
"$work/subproject/zip_roundtrip" "$work/run"
echo "package check: OK"
