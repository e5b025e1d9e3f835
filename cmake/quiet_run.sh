#!/usr/bin/env bash
# Runs a command with its output kept in a log file instead of the terminal:
#   quiet_run.sh LOG WHAT COMMAND [ARG...]
# Prints one line naming WHAT and the log; when the command fails, shows the
# whole log and exits with the command's status. While a CMake build runs,
# its percentage is shown: in place on a terminal, otherwise a line at each
# quarter. `make demo` and `make test` build this way, so that what one
# sees is the progress and then the demo's steps or the tests' results.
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

# Copies the command's output to the log and shows the highest "[ NN%]"
# that the build has printed so far.
progress() {
  local line shown=-1 tty=0 pct
  [ -t 1 ] && tty=1
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >&3
    [[ $line =~ ^\[\ *([0-9]+)%\] ]] || continue
    pct=$((10#${BASH_REMATCH[1]}))
    [ "$pct" -gt "$shown" ] || continue
    if [ $tty -eq 1 ]; then
      printf '\r%s: %3d%%' "$what" "$pct"
    elif [ "$shown" -lt 0 ] || [ $((pct / 25)) -gt $((shown / 25)) ]; then
      printf '%s: %d%%\n' "$what" "$pct"
    else
      continue
    fi
    shown=$pct
  done
  if [ $tty -eq 1 ] && [ "$shown" -ge 0 ]; then
    printf '\n'
  fi
}

exec 3>"$log"
"$@" 2>&1 | progress
status=${PIPESTATUS[0]}
exec 3>&-
if [ "$status" -ne 0 ]; then
  echo "$what failed (status $status); its output, also in $log:" >&2
  cat "$log" >&2
  exit "$status"
fi
