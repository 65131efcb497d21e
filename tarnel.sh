#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs tarnel with the given
# arguments. Only tarnel itself writes to stdout.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/setup.sh" >&2
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$here/build" --target tarnel >&2
exec "$here/build/tarnel" "$@"
