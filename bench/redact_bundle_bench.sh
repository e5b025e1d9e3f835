#!/usr/bin/env bash
# The cost of redaction in a whole bundle, run by hand or by `make bench`:
#   bench/redact_bundle_bench.sh <build dir> [<size in MiB, default 256>]
# Makes one log-like command output (syslog lines of a switch and its
# daemons; one line in 10 from tests/bundle/corpus/ordinary, one in 1000
# from tests/bundle/corpus/secrets, and every 5000th line a marked
# "password=" line), then bundles it with `--cli cat`, interleaved in the
# same run: --no-redact and the default redaction, REPS times each
# (default 5), with the output's cap raised above its size. Prints each
# time, the medians and their ratio; with OLD_BUNDLE=<an older tech-bundle>
# that program's two runs beside them. MIX=dense makes the log of
# bench/redact_bench.sh instead: the ordinary corpus alone, whose lines are
# full of the rules' words, with one secret line in 20. Checks that the redacted bundle
# holds none of the marked secrets and the unredacted one all of them.
# Exits non-zero when the ratio of the medians is over 1.5.
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir> [MiB]}" && pwd)
mib=${2:-256}
reps=${REPS:-5}
bundle=$build/tools/tech-bundle
[ -x "$bundle" ] || { echo "redact_bundle_bench: $bundle is missing; build first" >&2; exit 1; }
repo=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/redact-bundle-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/root" "$scratch/out"
log=$scratch/show-logging.txt

python3 - "$repo/tests/bundle/corpus" "$log" "$mib" <<'PY'
import glob, os, random, re, sys
corpus, out, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
random.seed(17)
def lines(pattern):
    got = []
    for path in sorted(glob.glob(pattern)):
        for line in open(path, encoding="utf-8", errors="surrogateescape"):
            if not line.startswith("#"):
                got.append(re.sub(r"\{\{|\}\}", "", line))
    return got
ordinary = lines(corpus + "/ordinary/*.txt")
secret = [l for l in lines(corpus + "/secrets/*.txt") if "-----" not in l]
hosts = ["sw01", "sw02", "rtr-core1", "edge-fw", "ap-3f-12"]
procs = ["sshd", "kernel", "systemd", "CRON", "dhclient", "ntpd", "snmpd", "bgpd", "ospfd",
         "zebra", "lldpd", "rsyslogd"]
msgs = [
    "Accepted publickey for ops from 10.%d.%d.%d port %d ssh2",
    "Received disconnect from 10.%d.%d.%d port %d:11: disconnected by user",
    "%%LINK-3-UPDOWN: Interface GigabitEthernet%d/%d/%d, changed state to up (%d)",
    "%%LINEPROTO-5-UPDOWN: Line protocol on Interface Vlan%d, changed state to down [%d.%d.%d]",
    "BGP: 10.%d.%d.%d went from Established to Idle, hold time expired after %d s",
    "OSPF: Nbr 10.%d.%d.%d on Gi0/%d from FULL to DOWN, Neighbor Down: Dead timer expired %d",
    "e1000e 0000:00:19.%d eth%d: NIC Link is Up %d Mbps Full Duplex, Flow Control: Rx/Tx %d",
    "nf_conntrack: table full, dropping packet (count %d of %d, zone %d, mark %d)",
    "DHCPACK of 192.0.%d.%d from 192.0.%d.1 (xid=0x%08x)",
    "Started Session %d of user admin (leader %d, seat %d, class %d).",
    "pam_unix(sshd:session): session closed for user ops (uid=%d, tty=%d, %d, %d)",
    "lldp: new neighbor on port %d: chassis 52:54:00:%02x:%02x:%02x",
]
# 32 MiB of distinct lines, repeated up to the size (a repeat lies far
# beyond the compressor's window at the default level).
dense = os.environ.get("MIX") == "dense"
block, size, i, sec = [], 0, 0, 0
while size < min(mib, 32) << 20:
    if i % 5000 == 4999:
        line = "Dec 25 %02d:%02d:%02d sw01 app[7]: retry with password=Bench5ecret%d\n" % (
            i // 3600 % 24, i // 60 % 60, i % 60, i)
    elif dense:
        line = secret[(i // 20) % len(secret)] if i % 20 == 19 else ordinary[i % len(ordinary)]
    elif i % 1000 == 999:
        line = secret[sec % len(secret)]
        sec += 1
    elif i % 10 == 5:
        line = ordinary[(i // 10) % len(ordinary)]
    else:
        m = msgs[random.randrange(len(msgs))]
        n = m.count("%d") + m.count("%02x") + m.count("%08x")
        line = "Dec 25 %02d:%02d:%02d %s %s[%d]: %s\n" % (
            i // 3600 % 24, i // 60 % 60, i % 60, hosts[i % len(hosts)],
            procs[random.randrange(len(procs))], random.randrange(1, 32768),
            m % tuple(random.randrange(250) for _ in range(n)))
    block.append(line)
    size += len(line.encode("utf-8", "surrogateescape"))
    i += 1
data = "".join(block).encode("utf-8", "surrogateescape")
with open(out, "wb") as f:
    left = mib << 20
    while left > 0:
        f.write(data[:left])
        left -= min(left, len(data))
PY
marked=$(grep -c 'password=Bench5ecret' "$log")
cat "$log" > /dev/null  # every run starts from the page cache

seconds() { # the tech-bundle, then its options; the seconds it took
  local t0 t1
  rm -f "$scratch"/out/*
  t0=$(date +%s.%N)
  "$@" --root "$scratch/root" --no-registrations --cli cat --command "$log" \
    --max-output $(((mib + 1) << 20)) --output-dir "$scratch/out" --quiet || true
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b - a}'
}
median() { tr ' ' '\n' | sort -n | awk '{v[NR]=$1} END{print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
secrets_in() { # how many marked secrets the bundle in out/ holds
  local b
  b=$(ls "$scratch"/out/*.tar.zst "$scratch"/out/*.tar.gz 2>/dev/null | head -n1)
  tar -xOf "$b" --wildcards '*/commands/*' | grep -c 'password=Bench5ecret' || true
}

echo "== $mib MiB of log output (${MIX:-syslog} mix, $(wc -l < "$log") lines, $marked marked secrets), $reps runs each, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
plain=() redacted=() old_plain=() old_redacted=()
status=0
for r in $(seq "$reps"); do
  # Alternate which goes first, so that neither always meets a warmer machine.
  if [ $((r % 2)) = 1 ]; then
    p=$(seconds "$bundle" --no-redact); d=$(seconds "$bundle")
  else
    d=$(seconds "$bundle"); p=$(seconds "$bundle" --no-redact)
  fi
  plain+=("$p") redacted+=("$d")
  line="  run $r: --no-redact $p s, redacted $d s"
  if [ -n "${OLD_BUNDLE:-}" ]; then
    op=$(seconds "$OLD_BUNDLE" --no-redact); od=$(seconds "$OLD_BUNDLE")
    old_plain+=("$op") old_redacted+=("$od")
    line+="; $OLD_BUNDLE: --no-redact $op s, redacted $od s"
  fi
  echo "$line"
done
left=$(secrets_in)
[ "$left" = 0 ] || { echo "  MISSED: the redacted bundle holds $left marked secrets"; status=1; }
seconds "$bundle" --no-redact > /dev/null
kept=$(secrets_in)
[ "$kept" = "$marked" ] || { echo "  MISSED: the unredacted bundle holds $kept of $marked marked secrets"; status=1; }
mp=$(echo "${plain[*]}" | median) md=$(echo "${redacted[*]}" | median)
ratio=$(awk -v a="$md" -v b="$mp" 'BEGIN{printf "%.2f", a / b}')
echo "  medians: --no-redact $mp s, redacted $md s"
if [ -n "${OLD_BUNDLE:-}" ]; then
  omp=$(echo "${old_plain[*]}" | median) omd=$(echo "${old_redacted[*]}" | median)
  echo "  $OLD_BUNDLE medians: --no-redact $omp s, redacted $omd s, ratio $(awk -v a="$omd" -v b="$omp" 'BEGIN{printf "%.2f", a / b}')"
fi
if awk -v v="$ratio" 'BEGIN{exit !(v <= 1.5)}'; then
  echo "  redacted / --no-redact = $ratio (bound 1.5): ok"
else
  echo "  redacted / --no-redact = $ratio (bound 1.5): MISSED"; status=1
fi
exit $status
