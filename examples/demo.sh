#!/usr/bin/env bash
# The tech-support facility end to end, for a newcomer:
#   demo.sh <build dir>
# In a private temporary root it registers a command while no collector
# runs (it is spooled), starts tech-collector (which drains the spool),
# registers more commands and dump files as daemons would, then runs the
# scripted techsh session demo.tsh. The collector is stopped by its process
# id on the way out, whatever happens, and the temporary root is removed.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <build dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
collector=$build/tools/collector/tech-collector
reg=$build/tools/reg/tech-reg
techsh=$build/tools/techsh/techsh
for prog in "$collector" "$reg" "$techsh"; do
  if [ ! -x "$prog" ]; then
    echo "demo: $prog is missing; build first (make build)" >&2
    exit 1
  fi
done

TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/techsh-demo.XXXXXX")
export TMPDIR
work=$TMPDIR/mng/tech_support
collector_pid=

stop_collector() {
  if [ -n "$collector_pid" ]; then
    kill -TERM "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
    echo "collector (pid $collector_pid) stopped"
    collector_pid=
  fi
}
cleanup() {
  stop_collector
  rm -rf "$TMPDIR"
}
trap cleanup EXIT

step=0
heading() {
  step=$((step + 1))
  printf '\n=== Step %d: %s ===\n\n' "$step" "$*"
}
# Shows a file of the working directory, or says that it is empty.
show_file() {
  local name=$1
  if [ -s "$work/$name" ]; then
    sed 's/^/    /' "$work/$name"
  else
    echo "    (empty)"
  fi
}
register() {
  echo "\$ tech-reg $1 \"$2\""
  "$reg" "$1" "$2"
}

echo "tech-cli demo: what a daemon, the collector and the management shell do with"
echo "the tech-support registrations, step by step. Working directory (removed at"
echo "the end): $work"

heading "a daemon registers a command while no collector is running"
register cmd "show memory summary"
echo "The registration could not reach the collector, so the library spooled it:"
echo "  .tech_cmd.txt:"
show_file .tech_cmd.txt

heading "the collector starts and drains the spool"
"$collector" >"$TMPDIR/collector.out" 2>"$TMPDIR/collector.err" &
collector_pid=$!
for _ in $(seq 100); do
  grep -qx ready "$TMPDIR/collector.out" 2>/dev/null && break
  if ! kill -0 "$collector_pid" 2>/dev/null; then
    echo "demo: the collector did not start:" >&2
    cat "$TMPDIR/collector.err" >&2
    collector_pid=
    exit 1
  fi
  sleep 0.05
done
if ! grep -qx ready "$TMPDIR/collector.out"; then
  echo "demo: the collector did not become ready within 5 s" >&2
  exit 1
fi
echo "collector running (pid $collector_pid)"
echo "  its store, .tech_collected.txt:"
show_file .tech_collected.txt
echo "  the spool, .tech_cmd.txt:"
show_file .tech_cmd.txt

heading "daemons register commands and dump files with the running collector"
register cmd "show interfaces brief"
register cmd "show clock"
register cmd "show routing table"
register dump /var/crash/routed.core
register dump /var/log/ifmgr.log
# The collector reads each registration as it arrives; wait until the
# last one is in its store.
for _ in $(seq 100); do
  grep -qF "ifmgr.log" "$work/.tech_collected.txt" 2>/dev/null && break
  sleep 0.05
done
echo "  the collector's store now holds:"
show_file .tech_collected.txt

heading "the management shell (techsh, script $(basename "$here")/demo.tsh)"
echo "\"show routing table\" belongs to a daemon that this shell does not know: under its"
echo "banner the engine answers that the command is unknown. \"show clock\" was registered"
echo "too, but the shell collects it already, so it runs once."
"$techsh" "$here/demo.tsh"

heading "stop the collector"
stop_collector

heading "gather everything registered into one support bundle (tech-bundle)"
bundle_dir=$build/demo-bundle
rm -rf "$bundle_dir"
mkdir -p "$bundle_dir"
# Each command runs as `techsh -c COMMAND`; the output goes to standard
# output here so that the demo's own error stream stays for errors.
bundle_rc=0
"$build/tools/tech-bundle" --cli "$techsh -c" --output-dir "$bundle_dir" \
  --command-timeout 10 2>&1 || bundle_rc=$?
if [ "$bundle_rc" -ge 2 ]; then
  echo "demo: tech-bundle wrote no bundle (exit $bundle_rc)" >&2
  exit 1
fi
archive=$(ls "$bundle_dir"/tech-support-*.tar.zst)
echo "exit status $bundle_rc (1: written, with commands or files that were not ok)"
echo "  members of $(basename "$archive"):"
tar --zstd -tf "$archive" | sed 's/^/    /'
tar --zstd -xf "$archive" -C "$bundle_dir"
top=${archive%.tar.zst}
python3 - "$top/manifest.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
print("  manifest summary: complete:", str(m["complete"]).lower(), "".join("; " + r for r in m["reasons"]))
for c in m["commands"]:
    where = "-" if c["transcript_offset"] is None else "tech-support.txt@%d+%d" % (c["transcript_offset"], c["transcript_length"])
    print("    %-24s %-10s %5d ms  %s" % (c["text"], c["status"], c["duration_ms"], where))
for f in m["files"]:
    print("    %-34s %s" % (f["path"], f["status"]))
PY
echo "  open $top/index.html in a browser to read the bundle"
echo "demo finished"
