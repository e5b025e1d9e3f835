#!/usr/bin/env bash
# Runs a command with its output kept in a log file instead of the terminal:
#   quiet_run.sh LOG WHAT COMMAND [ARG...]
# Prints one line naming WHAT and the log; when the command fails, shows the
# whole log and exits with the command's status. `make demo` builds this way
# so that the newcomer sees the demo's steps, not the compiler's.
set -uo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 LOG WHAT COMMAND [ARG...]" >&2
  exit 2
fi
log=$1
what=$2
shift 2
mkdir -p "$(dirname "$log")"
echo "$what (output in $log) ..."
"$@" >"$log" 2>&1
status=$?
if [ $status -ne 0 ]; then
  echo "$what failed (status $status); its output, also in $log:" >&2
  cat "$log" >&2
  exit $status
fi
