#!/usr/bin/env bash
# no_inner_calls.sh <exports.txt> <objects, ';'-separated>
# The exported functions are the C face of the library and nothing more:
# no object of the library may call one of them (its code calls the
# internal function that the exported one wraps). A call through an
# exported name shows as a call relocation against that name (PLT32 on
# x86-64, CALL26/JUMP26 on arm64), since a default-visibility function may
# be interposed. Taking an exported callback's address to hand it to the
# engine (the run's result callbacks, the current-business command in the
# tables) is the contract and is not a call; exported data is not checked.
set -euo pipefail
exports=$1
IFS=';' read -r -a objects <<<"$2"
[ "${#objects[@]}" -gt 0 ] || { echo "no objects given" >&2; exit 1; }
# Function names of the export list: those an object defines as code.
functions=$(nm --defined-only "${objects[@]}" 2>/dev/null | awk '$2 == "T" {print $3}' |
  grep -Fx -f "$exports" | sort -u)
[ -n "$functions" ] || { echo "no exported function found in the objects" >&2; exit 1; }
found=0
for obj in "${objects[@]}"; do
  calls=$(objdump -r "$obj" |
    awk 'NF >= 3 && $2 ~ /PLT32|CALL26|JUMP26/ {sub(/[-+].*$/, "", $3); print $3}' |
    grep -Fx -f <(printf '%s\n' "$functions") | sort -u || true)
  if [ -n "$calls" ]; then
    echo "$(basename "$obj") calls exported functions: $(echo $calls)" >&2
    found=1
  fi
done
exit $found
