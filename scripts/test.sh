#!/usr/bin/env bash
# Checks the layering of the includes, installs what is needed, checks the formatting, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, builds the threaded test programs with ThreadSanitizer and runs them, then runs each fuzz target for a bounded time.
# Ends with one verdict line, "ALL PASSED: ..." or "FAILED: <step>", and exits non-zero on any failure.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

# The steps done so far, for the verdict; the trap also speaks when set -e ends the run.
passed=()
current=""
verdict()
{
    local status=$? text="" p
    for p in "${passed[@]}"; do text+="${text:+, }$p"; done
    if [[ $status -eq 0 && -z "$current" ]]; then
        echo "ALL PASSED: $text"
    else
        echo "FAILED: ${current:-test.sh} (exit status $status; passed before it: ${text:-nothing})"
        [[ $status -ne 0 ]] || status=1
    fi
    exit $status
}
trap verdict EXIT
begin() { current="$1"; echo "=== $current"; }
done_as() { passed+=("$1"); current=""; }

# "N tests" from ctest's summary, with the skipped ones named.
ctest_summary()
{
    local log="$1" total skipped
    total="$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)"
    skipped="$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log" | paste -sd ' ' -)"
    echo "${total:-?} tests${skipped:+; skipped: $skipped}"
}

begin layers
"$top/scripts/check-layers.sh"
done_as layers

begin dependencies
"$top/scripts/install-deps.sh"
done_as dependencies

begin format
"$top/scripts/check-format.sh"
done_as format

begin "ASan/UBSan build"
build="$top/build/asan"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DBC_SANITIZE=ON
cmake --build "$build" -j"$jobs"
current=""

begin "ASan/UBSan suite"
log="$build/suite.log"
(
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600 2>&1 | tee "$log"
)
done_as "ASan/UBSan suite ($(ctest_summary "$log"))"

# The programs with threads of their own, the whole-program tests' bcclient
# and helpers among them. Every process writes its reports to a file in
# reports/, so a report fails the step even where a test would not notice.
begin "ThreadSanitizer build"
tsan="$top/build/tsan"
cmake -S "$top" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_TSAN=ON -DBC_BENCH=OFF
tsan_kinds=(base connection driver lookup control app events e2e)
cmake --build "$tsan" -j"$jobs" --target "${tsan_kinds[@]/#/test_}"
current=""

begin "ThreadSanitizer suite"
log="$tsan/suite.log"
reports="$tsan/reports"
rm -rf "$reports"
mkdir -p "$reports"
labels="$(IFS='|'; echo "${tsan_kinds[*]}")"
tsan_status=0
(
    export TSAN_OPTIONS="halt_on_error=1:exitcode=66:suppressions=$top/tests/tsan.supp:log_path=$reports/tsan"
    cd "$tsan" && ctest --output-on-failure -j"$jobs" --timeout 600 -L "^($labels)\$" 2>&1 | tee "$log"
) || tsan_status=$?
if compgen -G "$reports/tsan.*" >/dev/null; then
    for r in "$reports"/tsan.*; do
        echo "--- ThreadSanitizer report $r"
        cat "$r"
    done
    echo "ThreadSanitizer reported in $(ls "$reports" | wc -l) process(es)"
    false
fi
[[ $tsan_status -eq 0 ]]
done_as "ThreadSanitizer suite ($(ctest_summary "$log"))"

begin fuzzing
"$top/scripts/fuzz.sh" "${BC_FUZZ_SECONDS:-20}"
done_as "fuzzing ($(ls "$top"/fuzz/*_fuzz.cpp | wc -l) targets, ${BC_FUZZ_SECONDS:-20} s each)"
