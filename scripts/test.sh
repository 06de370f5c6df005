#!/usr/bin/env bash
# Checks the layering of the includes, installs what is needed, checks the formatting, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then runs each fuzz target for a bounded time. Exits non-zero on any failure.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/check-layers.sh"
"$top/scripts/install-deps.sh"
"$top/scripts/check-format.sh"
jobs="$(nproc)"
build="$top/build/asan"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DBC_SANITIZE=ON
cmake --build "$build" -j"$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600)
"$top/scripts/fuzz.sh" "${BC_FUZZ_SECONDS:-20}"
