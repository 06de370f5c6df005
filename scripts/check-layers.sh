#!/usr/bin/env bash
# Fails when a file under src/ includes a header of its own layer's betters:
# each folder may include only folders listed before it (docs/layers.md).
# A folder missing from the list fails too, so a new one gets a place.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
layers=(resources base events log host connection lookup driver control app)

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

status=0
for dir in "$top"/src/*/; do
    folder="$(basename "$dir")"
    if [[ -z "${rank[$folder]+set}" ]]; then
        echo "src/$folder: not a known layer (add it to scripts/check-layers.sh and docs/layers.md)"
        status=1
        continue
    fi
    # file:line:target for every quoted include naming a folder
    while IFS=: read -r file line target; do
        head="${target%%/*}"
        [[ "$head" == "$folder" || -z "${rank[$head]+set}" ]] && continue
        if (( rank[$head] > rank[$folder] )); then
            echo "${file#"$top"/}:$line: $folder may not include $target"
            status=1
        fi
    done < <(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]+/[^"]+"' "$dir" \
                 --include='*.h' --include='*.cpp' \
             | sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]*"/:/; s/"$//')
done
if (( status == 0 )); then
    echo "layers: no include against the order ${layers[*]}"
fi
exit $status
