#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs tarnel with the given
# arguments. Only tarnel itself writes to stdout. A build newer than every source runs at
# once: no package check, no configure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe="$here/build/tarnel"
if [[ -x "$exe" && -z "$(find "$here/app" "$here/engine" "$here/platform" "$here/support" \
        "$here/cmake" "$here/CMakeLists.txt" -newer "$exe" -print -quit 2>/dev/null)" ]]; then
    exec "$exe" "$@"
fi
"$here/scripts/setup.sh" >&2
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$here/build" --target tarnel >&2
exec "$exe" "$@"
