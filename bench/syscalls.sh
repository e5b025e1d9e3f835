#!/usr/bin/env bash
# System-call budget of a registration and of one debug record: runs
# syscall_driver under `strace -f`, counts the calls each operation makes
# between its two markers, prints the count per operation and fails when
# an operation makes a call beyond its listed sequence.
# Usage: bench/syscalls.sh <builddir>
set -euo pipefail
build=${1:?usage: bench/syscalls.sh <builddir>}
driver=$build/bench/syscall_driver
collector=$build/tools/collector/tech-collector
count=500

command -v strace >/dev/null || { echo "syscalls.sh: strace is not installed"; exit 1; }
[ -x "$driver" ] || { echo "syscalls.sh: $driver is not built"; exit 1; }
[ -x "$collector" ] || { echo "syscalls.sh: $collector is not built"; exit 1; }

root=$(mktemp -d)
collector_pid=
cleanup() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

# Budgets: each call of the listed sequence, per operation. fstat may show
# as newfstatat (glibc's fstat), send as sendto; lstat (newfstatat with
# AT_SYMLINK_NOFOLLOW) is the existence test of a working directory.
debug_record="lstat=2 openat=1 fstat=1 write=1 close=1"
declare -A budget=(
  # mode switch (F_GETFL only: the connection is non-blocking from the
  # previous send), one send, its debug record
  [reg_cached]="fcntl=1 sendto=1 $debug_record"
  # socket with its send buffer; the collector's path (2 lstat); connect
  # in blocking mode (F_GETFL only: a new socket is blocking) bounded by a
  # send timeout: the caller's read, the bound set before and the caller's
  # given back after; close; the connect record; lock (2 lstat, open,
  # fstat, F_SETLK); append (2 lstat, open, fstat, pread of the last byte,
  # write, close); release (close)
  [reg_spool]="socket=1 getsockopt=1 setsockopt=3 fcntl=2 connect=1 lstat=8 openat=3 fstat=3 pread64=1 write=2 close=4"
  [debug]="$debug_record"
)

# Counts, per call name, the calls the marking process made between its
# markers; prints "name count" lines.
count_calls() {
  awk '
    /write\(-1, "MARK begin"/ { pid = $1; on = 1; next }
    /write\(-1, "MARK end"/   { on = 0; next }
    on && $1 == pid {
      name = $2; sub(/\(.*/, "", name)
      if (name == "newfstatat") name = /AT_SYMLINK_NOFOLLOW/ ? "lstat" : "fstat"
      if (name == "send") name = "sendto"
      if (name ~ /^<\.\.\./) next
      n[name]++
    }
    END { for (k in n) print k, n[k] }
  ' "$1"
}

status=0
run_op() {
  local op=$1 trace=$root/$1.trace
  TMPDIR=$root/$op strace -f -qq -o "$trace" "$driver" "$op" "$count" || {
    echo "$op: driver failed"; status=1; return; }
  declare -A allowed=()
  local item
  for item in ${budget[$op]}; do allowed[${item%=*}]=${item#*=}; done
  local total=0 line name calls per
  printf '%-11s' "$op"
  while read -r name calls; do
    total=$((total + calls))
    per=$(awk -v c="$calls" -v n="$count" 'BEGIN { printf "%.2f", c / n }')
    printf ' %s=%s' "$name" "$per"
    if (( calls > ${allowed[$name]:-0} * count )); then
      over+=("$op: $name $per per operation, budget ${allowed[$name]:-0}")
    fi
  done < <(count_calls "$trace" | sort)
  printf '  (%s calls per operation)\n' "$(awk -v c="$total" -v n="$count" 'BEGIN { printf "%.2f", c / n }')"
}

over=()
mkdir -p "$root/reg_cached" "$root/reg_spool" "$root/debug"

# A registration on a cached connection needs a collector that reads.
TMPDIR=$root/reg_cached "$collector" > "$root/collector.out" 2> "$root/collector.err" &
collector_pid=$!
for _ in $(seq 100); do grep -q ready "$root/collector.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$root/collector.out" || { echo "syscalls.sh: collector did not start"; exit 1; }

run_op reg_cached
kill "$collector_pid"; wait "$collector_pid" || true; collector_pid=
run_op reg_spool
run_op debug

if [ ${#over[@]} -gt 0 ]; then
  printf 'over budget: %s\n' "${over[@]}"
  status=1
fi
exit $status
