#!/usr/bin/env bash
# Spool-lock waits on a busy ext4 disk: 8 processes register 200 commands
# each with no collector listening, so every registration takes the
# command spool's lock and appends under it, while `stress-ng --io 4
# --hdd 2` loads the same file system. Each holder's append is
# synchronous, so the disk sets how long the others wait for the lock.
# Prints how many registrations were refused (-1) and the call times (the
# lock wait and the append), and exits non-zero when one was refused.
# Skipped when stress-ng is not installed. Not part of the test suite.
# Usage: bench/lock_stress.sh <builddir> [processes] [per-process]
set -euo pipefail
build=${1:?usage: bench/lock_stress.sh <builddir> [processes] [per-process]}
procs=${2:-8}
per=${3:-200}
driver=$build/bench/register_driver
[ -x "$driver" ] || { echo "lock_stress.sh: $driver is not built"; exit 1; }
command -v stress-ng >/dev/null || { echo "lock_stress.sh: stress-ng is not installed, skipped"; exit 0; }

root=$(mktemp -d /var/tmp/tls.XXXXXX)
stress_pid=
mounted=
driver_pids=()
cleanup() {
  if [ -n "$stress_pid" ]; then kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true; fi
  for p in "${driver_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$mounted" ]; then umount "$mounted" || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

# The figure is about ext4's journal; elsewhere, use an ext4 image of its own.
work=$root
if [ "$(df --output=fstype "$root" | tail -1)" != ext4 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "lock_stress.sh: $root is not on ext4 and a loop mount needs root"; exit 1; }
  truncate -s 2G "$root/ext4.img"
  mkfs.ext4 -q "$root/ext4.img"
  mkdir "$root/mnt"
  mount -o loop "$root/ext4.img" "$root/mnt"
  mounted=$root/mnt
  work=$root/mnt
fi
mkdir -p "$work/stress" "$work/reg"
export TMPDIR=$work/reg

stress-ng --io 4 --hdd 2 --temp-path "$work/stress" --timeout 300s > "$root/stress.log" 2>&1 &
stress_pid=$!
sleep 5  # let the load build up
load_before=$(cut -d' ' -f1 /proc/loadavg)
for p in $(seq "$procs"); do
  "$driver" "p$p" "$per" 0 > "$root/results.$p" &
  driver_pids+=($!)
done
for p in "${driver_pids[@]}"; do wait "$p"; done
driver_pids=()
load_after=$(cut -d' ' -f1 /proc/loadavg)
kill "$stress_pid"; wait "$stress_pid" 2>/dev/null || true; stress_pid=

cat "$root"/results.* > "$root/all"
made=$(wc -l < "$root/all")
refused=$(awk '$2 != 0' "$root/all" | wc -l)
spooled=$(wc -l < "$TMPDIR/mng/tech_support/.tech_cmd.txt")
read -r median p99 longest < <(awk '{ print $3 }' "$root/all" | sort -n | awk '
  { v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[int(NR * 0.99)], v[NR] }')
echo "registrations: $made, refused: $refused, spooled lines: $spooled"
echo "call time (lock wait and append): median $median us, 99th percentile $p99 us, longest $longest us"
echo "load average: $load_before at the start, $load_after at the end"
[ "$refused" -eq 0 ]
