#!/usr/bin/env bash
# Every option a program's --help names is in its manual page, and every
# option the page documents is in --help:
#   help_man_test.sh PROGRAM PAGE.scd [PROGRAM PAGE.scd ...]
# The help's options are its long options anywhere (--name) and the short
# ones (-x) of its usage lines and of its option column; the page's are
# those of its SYNOPSIS and of the entries of its OPTIONS section (the
# unindented lines), so that options of other programs quoted in either
# text (tar --zstd -xf, techsh -c) do not count.
set -euo pipefail

fail=0
# Option words of the text on stdin, one a line, sorted.
words() {
  { grep -oE '(^|[][ ,|(*])--?[a-zA-Z][a-zA-Z0-9-]*|(^|[][ *])--([] *]|$)' || true; } |
    sed -E 's/^[][ ,|(*]//; s/[] *]$//' | sort -u
}
help_options() {
  local help=$1
  {
    grep -oE -- '--[a-zA-Z][a-zA-Z0-9-]*' <<<"$help" || true
    # Usage lines: "usage: prog ..." and the lines under it that name prog.
    awk 'tolower($1) == "usage:" { on = 1; print; next }
         on && $1 == prog { print; next } { on = 0 }' prog="$2" <<<"$help" | words
    # The option column: an indented line that starts with an option, up
    # to the first run of two spaces.
    sed -nE 's/^ +(-[^ ].*)$/\1/p' <<<"$help" | sed -E 's/  .*//' | words
  } | grep -v '^$' | sort -u
}
page_options() {
  awk '/^# / { section = $2; next }
       section == "SYNOPSIS" { print }
       section == "OPTIONS" && /^\*-/ { print }' "$1" | words
}

while [ $# -ge 2 ]; do
  program=$1
  page=$2
  shift 2
  name=$(basename "$program")
  help=$("$program" --help)
  from_help=$(help_options "$help" "$name")
  from_page=$(page_options "$page")
  [ -n "$from_help" ] || { echo "FAIL: no option found in $name --help"; fail=1; }
  missing=$(comm -23 <(echo "$from_help") <(echo "$from_page"))
  extra=$(comm -13 <(echo "$from_help") <(echo "$from_page"))
  if [ -n "$missing" ]; then
    echo "FAIL: $name --help names options its page $(basename "$page") lacks:" $missing
    fail=1
  fi
  if [ -n "$extra" ]; then
    echo "FAIL: $(basename "$page") documents options $name --help lacks:" $extra
    fail=1
  fi
  [ -n "$missing$extra" ] || echo "$name: $(echo $from_help)"
done
exit $fail
