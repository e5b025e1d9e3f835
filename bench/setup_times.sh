#!/usr/bin/env bash
# How long the set-up commands take from a fresh clone:
#   bench/setup_times.sh [SOURCE] [TARGET...]    (default: this tree; demo package)
# Clones SOURCE's committed HEAD into a scratch folder and runs `make
# TARGET` there for each target in turn, printing each one's wall-clock
# time; the Debian packages must already be installed (.ci/deps), since
# installing them is not what is measured. Not run by bench/run.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=${1:-$here/..}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(demo package)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git clone --quiet "$source" "$scratch/clone"
cd "$scratch/clone"
echo "fresh clone of $(git rev-parse --short HEAD), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for target in "${targets[@]}"; do
  start=$(date +%s.%N)
  if ! make "$target" >"$scratch/$target.out" 2>&1; then
    cat "$scratch/$target.out" >&2
    echo "make $target failed" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  awk -v t="$target" -v a="$start" -v b="$end" 'BEGIN { printf "make %-8s %6.1f s\n", t, b - a }'
done
