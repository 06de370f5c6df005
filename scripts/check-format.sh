#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format makes of it
# (the committed .clang-format); prints the files to format.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
format="$(command -v clang-format-14 || command -v clang-format || true)"
if [[ -z "$format" ]]; then
    echo "check-format: clang-format not found"
    exit 1
fi
status=0
while IFS= read -r -d '' file; do
    if ! "$format" --dry-run --Werror "$file" >/dev/null 2>&1; then
        echo "not formatted: $file (run: $format -i $file)"
        status=1
    fi
done < <(find src tests bench fuzz -name '*.cpp' -print0 -o -name '*.h' -print0)
exit $status
