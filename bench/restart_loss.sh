#!/usr/bin/env bash
# Registrations lost across collector restarts. Eight long-lived processes
# (register_driver) register distinct commands while tech-collector is
# stopped with SIGTERM and started again, 20 times; then the registrants
# stop, what they spooled while no collector listened is drained
# (`tech-collector --once`), and every registration that returned 0 is
# looked up in the collector's store. Prints the counts and exits non-zero
# when a registration that returned 0 is not stored.
# Usage: bench/restart_loss.sh <builddir> [restarts] [processes]
# DRIVER and COLLECTOR, when set, name the two programs instead (the fault
# suite runs this script on the test tree's own builds).
set -euo pipefail
build=${1:?usage: bench/restart_loss.sh <builddir> [restarts] [processes]}
restarts=${2:-20}
procs=${3:-8}
driver=${DRIVER:-$build/bench/register_driver}
collector=${COLLECTOR:-$build/tools/collector/tech-collector}
[ -x "$driver" ] || { echo "restart_loss.sh: $driver is not built"; exit 1; }
[ -x "$collector" ] || { echo "restart_loss.sh: $collector is not built"; exit 1; }

# A short root: the collector's socket name below it must fit 107 characters.
root=$(mktemp -d /tmp/trl.XXXXXX)
export TMPDIR=$root
collector_pid=
driver_pids=()
cleanup() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; fi
  for p in "${driver_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

start_collector() {
  : > "$root/collector.out"
  "$collector" > "$root/collector.out" 2>> "$root/collector.err" &
  collector_pid=$!
  for _ in $(seq 200); do grep -q ready "$root/collector.out" && return; sleep 0.05; done
  echo "restart_loss.sh: collector did not start"; cat "$root/collector.err"; exit 1
}
stop_collector() {
  kill -TERM "$collector_pid"
  wait "$collector_pid" || echo "restart_loss.sh: collector exited $?"
  collector_pid=
}

start_collector
for p in $(seq "$procs"); do
  # At most 100000 registrations each, 1 ms apart, until told to stop.
  "$driver" "p$p" 100000 1000 "$root/stop" > "$root/results.$p" &
  driver_pids+=($!)
done
sleep 0.3
for _ in $(seq "$restarts"); do
  stop_collector
  start_collector
  sleep 0.2
done
touch "$root/stop"
for p in "${driver_pids[@]}"; do wait "$p"; done
driver_pids=()
stop_collector
"$collector" --once 2>> "$root/collector.err" || echo "restart_loss.sh: a spool was left"

store=$root/mng/tech_support/.tech_collected.txt
for p in $(seq "$procs"); do
  awk -v tag="p$p" '{ print tag, $1, $2, $3 }' "$root/results.$p"
done > "$root/all"
# A store line is "cmd <text>", possibly followed by a TAB and its sender.
cut -f1 "$store" | sed -n 's/^cmd show bench //p' | sort > "$root/stored"
awk '$3 == 0 { print $1, $2 }' "$root/all" | sort > "$root/returned0"
made=$(wc -l < "$root/all")
refused=$(awk '$3 != 0' "$root/all" | wc -l)
lost=$(comm -23 "$root/returned0" "$root/stored" | wc -l)
longest=$(awk '$4 > m { m = $4 } END { print m + 0 }' "$root/all")
echo "restarts: $restarts, registering processes: $procs, registrations: $made"
echo "returned -1: $refused; returned 0 but not stored (lost): $lost; longest call: $longest us"
[ "$lost" -eq 0 ]
