#!/usr/bin/env bash
# Checks the shared library's interface: the exported names are exactly
# those of exports.txt, plain C names; only libc is NEEDED; the host
# engine's names are left undefined (weak) for the host process to provide,
# and nothing else is undefined but libc's names; the library's calls of its
# own functions are bound inside it (no dynamic relocation names one).
set -euo pipefail
lib=$1
dir=$(cd "$(dirname "$0")" && pwd)
fail=0

actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
expected=$(sort -u "$dir/exports.txt")
if [ "$actual" != "$expected" ]; then
  echo "exported names differ from exports.txt (< expected, > actual):"
  diff <(echo "$expected") <(echo "$actual") || true
  fail=1
fi
if nm -D --defined-only "$lib" | awk '{print $3}' | grep -q '^_Z'; then
  echo "mangled C++ names are exported"
  fail=1
fi

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "libc.so.6" ]; then
  echo "NEEDED entries must be libc.so.6 alone, found:"
  echo "$needed"
  fail=1
fi

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libtech_cli.so.1" ]; then
  echo "SONAME is '$soname', expected libtech_cli.so.1"
  fail=1
fi

undefined=$(nm -D --undefined-only "$lib" | awk '{print $1" "$2}')
while read -r name; do
  kind=$(echo "$undefined" | awk -v n="$name" '$2 == n {print $1}')
  if [ "$kind" != "w" ]; then
    echo "engine name $name must be a weak undefined reference, found '${kind:-absent}'"
    fail=1
  fi
done < "$dir/engine_names.txt"

# engine_names.txt lists exactly what the engine contract declares.
header="$dir/../../include/tech_cli_engine.h"
declared=$( (grep -oE '^(int|void) [a-z_]+\(' "$header" | sed -E 's/^[a-z]+ //; s/\($//'
  grep -oE '^extern cli_node [A-Za-z_]+;' "$header" | sed -E 's/^extern cli_node //; s/;$//') |
  sort -u)
if [ "$declared" != "$(sort -u "$dir/engine_names.txt")" ]; then
  echo "engine_names.txt differs from the names tech_cli_engine.h declares (< header, > list):"
  diff <(echo "$declared") <(sort -u "$dir/engine_names.txt") || true
  fail=1
fi

# Undefined names without a version are the engine's, all weak; the
# toolchain's own weak hooks aside.
others=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | grep -v '@' |
  grep -vE '^(__gmon_start__|_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable)$' |
  grep -vxF -f "$dir/engine_names.txt" || true)
if [ -n "$others" ]; then
  echo "undefined names that are neither libc's nor in engine_names.txt:"
  echo "$others"
  fail=1
fi

# A relocation against one of the library's own functions would let a host
# program's function of the same name take over the library's internal
# calls (a JUMP_SLOT is a call through the PLT, a GLOB_DAT or absolute one
# an address taken). Relocations against exported data must stay: the
# host's copy relocations of the parse nodes rely on them.
functions=$(nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | sed 's/@.*//' | sort -u)
relocated=$(readelf -rW "$lib" | awk 'NF >= 5 && $3 ~ /^R_/ {print $5}' | sed 's/@.*//' | sort -u)
bound=$(comm -12 <(echo "$functions") <(echo "$relocated"))
if [ -n "$bound" ]; then
  echo "dynamic relocations name the library's own functions (calls not bound inside it):"
  echo "$bound"
  fail=1
fi
for data in mode_debug_support Tshow_tech_support_extend_here g_tech_show_current_hb; do
  if ! echo "$relocated" | grep -qx "$data"; then
    echo "exported data $data is no longer reached through a relocation (not interposable)"
    fail=1
  fi
done

exit $fail
