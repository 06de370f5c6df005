#!/usr/bin/env bash
# Installs what is needed, builds the client and runs it in the foreground,
# logging to the terminal's log file. Extra arguments go to bcclient.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DBC_TESTS=OFF -DBC_BENCH=OFF
cmake --build "$top/build/release" -j"$(nproc)" --target bcclient
exec "$top/build/release/bcclient" "$@"
