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
cmake --install "$build" --prefix "$work/prefix" > /dev/null
test -f "$work/prefix/lib/pkgconfig/vexa.pc" || { echo "no vexa.pc installed"; exit 1; }
grep -q VEXA_VERSION_MAJOR "$work/prefix/include/vexa/version.h"
cmake -S "$here/examples/consumer" -B "$work/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix" > /dev/null
cmake --build "$work/consumer" > /dev/null
mkdir "$work/run"
"$work/consumer/zip_roundtrip" "$work/run"
cmake -S "$here/examples/subproject" -B "$work/subproject" -G Ninja > /dev/null
cmake --build "$work/subproject" -j "$(nproc)" > /dev/null
"$work/subproject/zip_roundtrip" "$work/run"
echo "package check: OK"
