#!/usr/bin/env bash
# tech-bundle benchmarks, run by hand or by `make bench`:
#   bench/bundle_bench.sh <build dir>
# 1. 200 commands of 50 ms each: --jobs 8 against --jobs 1 (ratio <= 0.15).
# 2. 1 GiB of dump files: tech-bundle --compression gzip against `tar czf`
#    of the same files at the same gzip level, in the same run (ratio <= 1.2);
#    the default zstd bundle is measured by bench/compress_bench.sh.
# 3. Peak RSS with a sparse 2 GiB dump file and 1000 commands (<= 64 MiB).
# 4. Peak RSS with 64 commands of 20 MB each at --jobs 64 (<= 64 MiB); with
#    OLD_BUNDLE=<an older tech-bundle> the same run of that one beside it.
# Everything lives in a scratch folder that is removed at the end. Exits
# non-zero when a figure misses its bound.
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
bundle=$build/tools/tech-bundle
[ -x "$bundle" ] || { echo "bundle_bench: $bundle is missing; build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "bundle_bench: /usr/bin/time missing (package time)" >&2; exit 1; }
level=${LEVEL:-6}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/bundle-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch/tmp
spool=$TMPDIR/mng/tech_support
mkdir -p "$spool" "$scratch/out"
status=0

seconds() { # seconds taken by the command, to the millisecond
  local t0 t1
  t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}'
}
check() { # name value bound
  if awk -v v="$2" -v b="$3" 'BEGIN{exit !(v <= b)}'; then
    echo "  $1 = $2 (bound $3): ok"
  else
    echo "  $1 = $2 (bound $3): MISSED"; status=1
  fi
}

echo "== 200 commands of 50 ms"
printf '#!/bin/sh\nexec sleep 0.05\n' > "$scratch/sleep.sh"
chmod +x "$scratch/sleep.sh"
seq -f "show item %g" 200 > "$scratch/cmds.txt"
j1=$(seconds "$bundle" --no-registrations --cli "$scratch/sleep.sh" --commands-file "$scratch/cmds.txt" --jobs 1 --output-dir "$scratch/out" --quiet)
rm -f "$scratch"/out/*
j8=$(seconds "$bundle" --no-registrations --cli "$scratch/sleep.sh" --commands-file "$scratch/cmds.txt" --jobs 8 --output-dir "$scratch/out" --quiet)
rm -f "$scratch"/out/*
echo "  --jobs 1: $j1 s, --jobs 8: $j8 s"
check "jobs 8 / jobs 1" "$(awk -v a="$j8" -v b="$j1" 'BEGIN{printf "%.3f", a / b}')" 0.15

echo "== 1 GiB of dump files, gzip level $level"
mkdir -p "$scratch/dumps"
# Log-like text that gzip -6 shrinks to about 40 %, as logs and text dumps shrink.
python3 - "$scratch/dumps" <<'PY'
import os, random, sys
random.seed(7)
words = [("%08x" % random.getrandbits(32)) for _ in range(4096)] + \
        ["error", "state", "neighbor", "up", "down", "ospf", "bgp", "interface", "drop"]
line = lambda: " ".join(random.choice(words) for _ in range(12)) + "\n"
block = "".join(line() for _ in range(40000)).encode()
for i in range(8):
    with open(os.path.join(sys.argv[1], "dump%d.log" % i), "wb") as f:
        written = 0
        while written < 128 << 20:
            f.write(block[: (128 << 20) - written])
            written += min(len(block), (128 << 20) - written)
PY
: > "$spool/.tech_dump.txt"
for f in "$scratch"/dumps/*; do echo "$f" >> "$spool/.tech_dump.txt"; done
cat "$scratch"/dumps/* > /dev/null   # both runs start from the page cache
tar_s=$(seconds env GZIP=-$level tar -czf "$scratch/out/ref.tar.gz" -C "$scratch" dumps)
tar_size=$(stat -c %s "$scratch/out/ref.tar.gz")
rm -f "$scratch"/out/*
b_s=$(seconds "$bundle" --cli /bin/true --compression gzip --compression-level "$level" --output-dir "$scratch/out" --quiet)
b_size=$(stat -c %s "$scratch"/out/*.tar.gz)
rm -f "$scratch"/out/*
echo "  tar czf: $tar_s s ($tar_size bytes), tech-bundle: $b_s s ($b_size bytes)"
check "tech-bundle / tar czf" "$(awk -v a="$b_s" -v b="$tar_s" 'BEGIN{printf "%.3f", a / b}')" 1.2
rm -rf "$scratch/dumps"

echo "== peak RSS: sparse 2 GiB dump file and 1000 commands"
truncate -s 2G "$scratch/sparse.core"
echo "$scratch/sparse.core" > "$spool/.tech_dump.txt"
printf '#!/bin/sh\necho "output of $1"\n' > "$scratch/echo.sh"
chmod +x "$scratch/echo.sh"
seq -f "show item %g" 1000 > "$scratch/cmds.txt"
/usr/bin/time -v "$bundle" --cli "$scratch/echo.sh" --commands-file "$scratch/cmds.txt" \
  --max-file 3G --jobs 8 --output-dir "$scratch/out" --quiet 2> "$scratch/time.txt" || true
rss_kib=$(awk -F': ' '/Maximum resident set size/{print $2}' "$scratch/time.txt")
wall=$(awk -F': ' '/Elapsed \(wall clock\)/{print $2}' "$scratch/time.txt")
echo "  wall clock $wall"
check "peak RSS (MiB)" "$(awk -v k="$rss_kib" 'BEGIN{printf "%.1f", k / 1024}')" 64
rm -f "$scratch"/out/* "$scratch/sparse.core"

echo "== peak RSS: 64 commands of 20 MB at --jobs 64"
: > "$spool/.tech_dump.txt"
printf '#!/bin/sh
yes "%s" | head -c 20000000
' \
  "interface GigabitEthernet0/1 is up, line protocol is up, 1234 packets input" > "$scratch/big.sh"
chmod +x "$scratch/big.sh"
seq -f "show big %g" 64 > "$scratch/cmds.txt"
peak_mib() { # the tech-bundle to measure; prints its peak RSS in MiB and its wall clock
  /usr/bin/time -v "$1" --cli "$scratch/big.sh" --commands-file "$scratch/cmds.txt" \
    --jobs 64 --output-dir "$scratch/out" --quiet 2> "$scratch/time.txt" || true
  rm -f "$scratch"/out/*
  awk -F': ' '/Maximum resident set size/{k=$2} /Elapsed \(wall clock\)/{w=$2}
    END{printf "%.1f MiB (%s wall)", k / 1024, w}' "$scratch/time.txt"
}
new_peak=$(peak_mib "$bundle")
echo "  this tech-bundle: $new_peak"
if [ -n "${OLD_BUNDLE:-}" ]; then
  echo "  $OLD_BUNDLE: $(peak_mib "$OLD_BUNDLE")"
fi
check "peak RSS at --jobs 64 (MiB)" "${new_peak%% *}" 64
exit $status
