#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-20}"
build="$top/build/fuzz"
ls "$top"/fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBC_FUZZ=ON -DBC_SANITIZE=ON -DBC_BENCH=OFF >/dev/null
targets=$(cd "$top/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')
cmake --build "$build" -j"$(nproc)" --target $targets
export ASAN_OPTIONS="detect_leaks=1"
for t in $targets; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  seeds="$top/fuzz/corpus/$t"
  echo "fuzzing $t for ${secs}s"
  "$build/fuzz/$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) \
    -artifact_prefix="$build/$t-" 2>&1 | tail -3
done
