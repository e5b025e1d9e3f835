#!/usr/bin/env bash
# Runs the benchmark suite of a build tree configured with TECH_CLI_BENCH=ON,
# then every check script bench/*.sh (each given the build tree).
# Usage: bench/run.sh <builddir> [benchmark options...]
set -euo pipefail
build=${1:?usage: bench/run.sh <builddir> [benchmark options...]}
shift
here=$(cd "$(dirname "$0")" && pwd)

# The library writes its working files and debug log below TMPDIR: keep
# them in a scratch root of this run.
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

"$build/bench/tech_cli_bench" "$@"

for script in "$here"/*.sh; do
  case $(basename "$script") in run.sh | setup_times.sh) continue ;; esac
  echo "== $(basename "$script") =="
  bash "$script" "$build"
done
