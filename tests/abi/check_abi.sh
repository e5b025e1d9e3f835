#!/usr/bin/env bash
# Checks the shared library's interface: the exported names are exactly
# those of exports.txt, plain C names; only libc is NEEDED; the host
# engine's names are left undefined (weak) for the host process to provide.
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

exit $fail
