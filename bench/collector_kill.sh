#!/usr/bin/env bash
# Registrations lost when the collector is killed with SIGKILL: 20 kills
# under 8 registering processes (collector_kill_driver.cpp says how).
# Usage: bench/collector_kill.sh <builddir> [kills [processes [pause_us]]]
set -euo pipefail
build=${1:?usage: bench/collector_kill.sh <builddir> [kills [processes [pause_us]]]}
"$build/bench/collector_kill_driver" "$build/tools/collector/tech-collector" "${2:-20}" "${3:-8}" "${4:-0}"
