#!/usr/bin/env bash
# Redaction figures, current rules against the rules before the per-family
# rewrite, in one run:
#   bench/redact_bench.sh
# Builds bench/redact_figures.cpp twice with g++ -O2 (once against
# tools/bundle/redact*.cpp, once against redact.cpp as it was in git before
# the Redactor learnt to stream), makes a 64 MiB log from the ordinary
# corpus with one secret line in 20, and prints each build's figures:
# MiB/s per core on the log, seconds for 16 MiB of "y\n", secrets of the
# secret corpus left in the clear, ordinary lines changed.
# Exits non-zero when the current rules leave a secret, change an ordinary
# line, or take 1 s or more for the 16 MiB worst case.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
corpus=$repo/tests/bundle/corpus
scratch=$(mktemp -d "${TMPDIR:-/tmp}/redact-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cxx=${CXX:-g++}
flags=(-O2 -std=c++20 -DNDEBUG)
libs=$(pkg-config --libs libpcre2-8)

# The revision whose redact.h first has the streaming Redactor; the old
# rules are its parent's.
new_rev=$(git -C "$repo" log --format=%H --reverse -S'class Stream' -- tools/bundle/redact.h | head -n1)
[ -n "$new_rev" ] || { echo "redact_bench: no revision with the current Redactor" >&2; exit 1; }
mkdir -p "$scratch/old" "$scratch/new"
for f in redact.h redact.cpp; do
  git -C "$repo" show "$new_rev^:tools/bundle/$f" > "$scratch/old/$f"
done
# The current redactor is the rules, the stream and the text check beside
# redact.cpp.
cp "$repo"/tools/bundle/redact*.h "$repo"/tools/bundle/redact*.cpp "$repo/tools/bundle/binary_kind.cpp" \
  "$scratch/new/"
for v in old new; do
  "$cxx" "${flags[@]}" -I"$scratch/$v" "$repo/bench/redact_figures.cpp" "$scratch/$v"/*.cpp \
    $libs -o "$scratch/$v/driver"
done

# 64 MiB of log: the ordinary lines, and every 20th line one of the secrets.
python3 - "$corpus" "$scratch/log.txt" <<'PY'
import glob, re, sys
corpus, out = sys.argv[1], sys.argv[2]
def lines(pattern):
    got = []
    for path in sorted(glob.glob(pattern)):
        for line in open(path, encoding="utf-8", errors="surrogateescape"):
            if not line.startswith("#"):
                got.append(re.sub(r"\{\{|\}\}", "", line))
    return got
ordinary = lines(corpus + "/ordinary/*.txt")
secret = [l for l in lines(corpus + "/secrets/*.txt") if "-----" not in l]
with open(out, "w", encoding="utf-8", errors="surrogateescape") as f:
    size, i = 0, 0
    while size < 64 << 20:
        line = secret[(i // 20) % len(secret)] if i % 20 == 19 else ordinary[i % len(ordinary)]
        f.write(line)
        size += len(line.encode("utf-8", "surrogateescape"))
        i += 1
PY

status=0
for v in old new; do
  echo "== $v rules"
  "$scratch/$v/driver" "$scratch/log.txt" "$corpus" | tee "$scratch/$v/out" | sed 's/^/  /'
done
out=$scratch/new/out
grep -q '^secrets left: 0 of' "$out" || { echo "redact_bench: secrets left in the clear"; status=1; }
grep -q '^ordinary lines changed: 0 of' "$out" || { echo "redact_bench: ordinary lines changed"; status=1; }
ys=$(sed -n 's/^16 MiB of y: \([0-9.]*\) s$/\1/p' "$out")
awk -v t="$ys" 'BEGIN{exit !(t < 1)}' || { echo "redact_bench: 16 MiB of y took $ys s"; status=1; }
exit $status
