#!/usr/bin/env bash
# Compression speed of tech-bundle against the system archivers, side by
# side in one run on the same files:
#   bench/compress_bench.sh <build dir> [<tech-bundle to compare>]
# Inputs: 1 GiB of dump files, 512 MiB of log-like text and 512 MiB of
# random bytes (a compressed core or image), registered through the dump
# spool and read from the page cache by every run. Prints each time and
# size, and the ratio of the default bundle (with --no-redact, as the
# archivers copy text as it is) to the faster of `tar -cf - | zstd -T0 -3`
# and `tar -cf - | pigz -6` (bound 1.3). A second
# program (for example a build of an older tree) is timed the same way.
# Exits non-zero when the ratio misses its bound or a bundle does not
# extract and check.
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir> [<tech-bundle>]}" && pwd)
bundle=$build/tools/tech-bundle
other=${2:-}
[ -x "$bundle" ] || { echo "compress_bench: $bundle is missing; build first" >&2; exit 1; }
for tool in zstd pigz tar python3; do
  command -v "$tool" >/dev/null || { echo "compress_bench: $tool is missing" >&2; exit 1; }
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/compress-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch/tmp
spool=$TMPDIR/mng/tech_support
mkdir -p "$spool" "$scratch/out" "$scratch/dumps"
status=0

seconds() { # seconds taken by the command, to the millisecond
  local t0 t1
  t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}'
}
size_of() { stat -c %s "$1"; }

# Log-like text that gzip -6 shrinks to about 40 %.
python3 - "$scratch/dumps" <<'PY'
import os, random, sys
random.seed(7)
words = [("%08x" % random.getrandbits(32)) for _ in range(4096)] + \
        ["error", "state", "neighbor", "up", "down", "ospf", "bgp", "interface", "drop"]
line = lambda: " ".join(random.choice(words) for _ in range(12)) + "\n"
block = "".join(line() for _ in range(40000)).encode()
for i in range(4):
    with open(os.path.join(sys.argv[1], "dump%d.log" % i), "wb") as f:
        written = 0
        while written < 128 << 20:
            f.write(block[: (128 << 20) - written])
            written += min(len(block), (128 << 20) - written)
PY
for i in 0 1 2 3; do
  head -c 128M /dev/urandom > "$scratch/dumps/core$i.bin"
done
: > "$spool/.tech_dump.txt"
for f in "$scratch"/dumps/*; do echo "$f" >> "$spool/.tech_dump.txt"; done
cat "$scratch"/dumps/* > /dev/null   # every run starts from the page cache

echo "== 1 GiB of dump files (512 MiB log-like text, 512 MiB random), $(nproc) CPUs"
run_tar() { # name command...
  local name=$1; shift
  local s
  s=$(seconds sh -c "$*")
  printf '  %-36s %8s s %12s bytes\n' "$name" "$s" "$(size_of "$scratch/out/ref")" >&2
  rm -f "$scratch/out/ref"
  echo "$s"
}
cd "$scratch"
zstd_s=$(run_tar "tar -cf - | zstd -T0 -3" "tar -cf - dumps | zstd -q -T0 -3 > out/ref")
pigz_s=$(run_tar "tar -cf - | pigz -6" "tar -cf - dumps | pigz -6 > out/ref")
run_tar "tar --zstd -cf" "tar --zstd -cf out/ref dumps" >/dev/null
run_tar "tar czf (GZIP=-6)" "GZIP=-6 tar -czf out/ref dumps" >/dev/null
cd - >/dev/null

run_bundle() { # name program args...
  local name=$1 prog=$2; shift 2
  local s f
  s=$(seconds "$prog" --cli /bin/true --output-dir "$scratch/out" --quiet "$@")
  f=$(ls "$scratch"/out/*.tar.* | grep -v '\.sha256$')
  printf '  %-36s %8s s %12s bytes\n' "$name" "$s" "$(size_of "$f")" >&2
  # The bundle must check and extract with the system tools.
  if ! (cd "$scratch/out" && sha256sum -c --quiet ./*.sha256 >/dev/null &&
        tar -xf "$f" -O > /dev/null); then
    echo "  $name: the bundle does not check or extract" >&2
    status=1
  fi
  rm -f "$scratch"/out/*
  echo "$s"
}
# Like with like for the bound: the archivers copy the text as it is,
# while tech-bundle by default redacts text dump files on the way.
b_s=$(run_bundle "tech-bundle (zstd) --no-redact" "$bundle" --no-redact)
run_bundle "tech-bundle (zstd, default: redacting)" "$bundle" >/dev/null
run_bundle "tech-bundle --compression gzip" "$bundle" --compression gzip >/dev/null
if [ -n "$other" ]; then
  run_bundle "$(basename "$(dirname "$(dirname "$other")")")/tech-bundle, defaults" "$other" >/dev/null
fi

best=$(awk -v a="$zstd_s" -v b="$pigz_s" 'BEGIN{print (a < b ? a : b)}')
ratio=$(awk -v a="$b_s" -v b="$best" 'BEGIN{printf "%.3f", a / b}')
if awk -v v="$ratio" 'BEGIN{exit !(v <= 1.3)}'; then
  echo "  tech-bundle / faster of zstd -T0 and pigz = $ratio (bound 1.3): ok"
else
  echo "  tech-bundle / faster of zstd -T0 and pigz = $ratio (bound 1.3): MISSED"; status=1
fi
exit $status
