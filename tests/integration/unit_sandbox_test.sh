#!/usr/bin/env bash
# The collector inside the sandbox its service unit sets up, with what can
# be set up without systemd as PID 1:
#   unit_sandbox_test.sh UNIT COLLECTOR TECH_REG     (in an empty TMPDIR of its own)
# The collector runs under strace with the unit's UMask, no capabilities
# (CapabilityBoundingSet=, AmbientCapabilities=), no_new_privs and, as
# root, in a network namespace of its own (PrivateNetwork=). It drains a
# spool at its start and on SIGUSR1, and serves tech-reg run outside that
# namespace. Then its trace must keep within the rest of the unit:
#   - every system call within the unit's SystemCallFilter= sets;
#   - every socket AF_UNIX (RestrictAddressFamilies=AF_UNIX);
#   - every call that creates, writes or removes a file names one below
#     the working root (ProtectSystem=strict with ReadWritePaths=, and
#     PrivateTmp=, ProtectHome=: nothing else is written).
# Exit 77 (a skip for CTest) with the reason when a tool is missing.
set -euo pipefail

# shellcheck source=script_lib.sh
. "$(dirname "$0")/script_lib.sh"
for tool in strace setpriv systemd-analyze; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

unit=$1
collector=$2
tech_reg=$3
work=${TMPDIR:?the test needs a TMPDIR of its own}
root=$work/r
mkdir -p "$root"
trace=$work/trace
wd=$root/mng/tech_support

# The unit's settings this check follows.
setting() {
  sed -n "s/^$1=//p" "$unit"
}
umask_value=$(setting UMask)
[ -n "$umask_value" ] || fail "the unit sets no UMask="
[ "$(setting CapabilityBoundingSet)" = "" ] && grep -qx 'CapabilityBoundingSet=' "$unit" ||
  fail "the unit keeps capabilities"
[ "$(setting RestrictAddressFamilies)" = AF_UNIX ] || fail "the unit allows other address families"

# The system calls of a filter set, with its groups expanded.
members() {
  systemd-analyze syscall-filter "$1" | awk 'NR > 1 && $1 !~ /^#/ && NF { print $1 }' |
    while read -r name; do
      if [[ $name == @* ]]; then members "$name"; else echo "$name"; fi
    done
}
allowed=$work/allowed
: >"$allowed.in"
: >"$allowed.out"
while read -r line; do
  if [[ $line == "~"* ]]; then
    for set in ${line#\~}; do members "$set" >>"$allowed.out"; done
  else
    for set in $line; do members "$set" >>"$allowed.in"; done
  fi
done < <(setting SystemCallFilter)
[ -s "$allowed.in" ] || fail "the unit sets no SystemCallFilter="
sort -u "$allowed.in" | comm -23 - <(sort -u "$allowed.out") >"$allowed"

# One entry spooled before the start, one before SIGUSR1.
export TMPDIR=$root
"$tech_reg" cmd "show spooled"
[ -s "$wd/.tech_cmd.txt" ] || fail "tech-reg did not spool without a collector"

jail=(setpriv --no-new-privs --bounding-set=-all --inh-caps=-all)
netns=()
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  netns=(unshare --net)
else
  echo "no network namespace here (not root, or unshare refused): PrivateNetwork= is not checked"
fi
pidfile=$work/collector.pid
exec {out}< <(umask "$umask_value" && exec "${netns[@]}" "${jail[@]}" \
  strace -f -qq -o "$trace" "$collector" --pidfile "$pidfile" 2>"$work/collector.err")
tracer=$!
stop_all() {
  [ ! -s "$pidfile" ] || kill -KILL "$(cat "$pidfile")" 2>/dev/null || true
  kill -KILL "$tracer" 2>/dev/null || true
}
trap stop_all EXIT
read -r -t 30 -u "$out" ready || true
[ "${ready:-}" = ready ] || fail "the collector did not get ready: $(cat "$work/collector.err")"
pid=$(cat "$pidfile")

# Waits up to 20 s for a line in the store.
stored() {
  local deadline=$((SECONDS + 20))
  until grep -qE "^cmd $1("$'\t'"|\$)" "$wd/.tech_collected.txt" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "'$1' never reached the store: $(cat "$wd/.tech_collected.txt")"
    sleep 0.05
  done
}
stored "show spooled"
printf 'show signalled\n' >>"$wd/.tech_cmd.txt"
kill -USR1 "$pid"
stored "show signalled"
# From outside the collector's network namespace: a socket with a name in
# the file system is reached all the same.
"$tech_reg" cmd "show client"
stored "show client"
[ ! -s "$wd/.tech_cmd.txt" ] || fail "the spool was left: $(cat "$wd/.tech_cmd.txt")"
kill -TERM "$pid"
status=0
wait "$tracer" || status=$?
trap - EXIT
[ $status -eq 0 ] || fail "the collector ended with status $status: $(cat "$work/collector.err")"

# The files it made are the owner's and the group's alone.
for name in .tech_collected.txt .tech_collector.lock; do
  mode=$(stat -c %a "$wd/$name")
  [ $((8#$mode & 8#007)) -eq 0 ] || fail "$name has mode $mode under UMask=$umask_value"
done

calls=$work/calls
grep -v -e '^[0-9]* *+++' -e '^[0-9]* *---' -e 'resumed>' "$trace" |
  sed -E 's/^[0-9]+ +//; s/\(.*//' | sort -u >"$calls"
outside=$(comm -23 "$calls" "$allowed")
[ -z "$outside" ] || fail "system calls outside the unit's filter: $outside"
families=$(grep -oE '(socket|socketpair)\(AF_[A-Z0-9]+' "$trace" | sed 's/.*(//' | sort -u)
[ "$families" = AF_UNIX ] || fail "sockets of families: $families"
# Calls that create, write or remove, with the path they name.
writes=$(grep -E '(open|openat)\(.*O_(WRONLY|RDWR|CREAT)|(mkdir|mkdirat|unlink|unlinkat|rename|renameat2?|rmdir|bind|truncate|symlink|link|chmod|chown)\(' "$trace" |
  grep -oE '"[^"]*"' | tr -d '"' | sort -u)
while read -r path; do
  [ -n "$path" ] || continue
  case $path in
  "$root"/* | "$pidfile") ;;
  *) fail "the collector writes outside its working root: $path" ;;
  esac
done <<<"$writes"
echo "sandbox ok: $(wc -l <"$calls") system calls, all within the filter; AF_UNIX only; writes below $root"
