#!/usr/bin/env python3
"""Wall time of the fleet playbook, and the controller's peak disk use.

  bench/fleet_bench.py --tree DIR [--devices 1,10,50] [--forks 5,20,50]
                       [--dump-kib 256]

As root: starts as many namespace devices as the largest count (the lab of
tests/fleet/fleetlab.py), each with two registered commands and a dump file
of --dump-kib KiB of random bytes (incompressible, so that the bundles have
a size worth counting). For each device count and forks, one run of
fleet/collect.yml into a fresh folder on a tmpfs of its own, while a thread
samples the tmpfs's used bytes every 20 ms: the peak against the sum of
the bundles (from summary.json). Prints one table row per run.
--no-unpack leaves the bundles packed (tech_fleet_unpack=false).
"""
import argparse
import json
import os
import shutil
import sys
import threading

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.dirname(here)
sys.path.insert(0, os.path.join(source, "tests", "fleet"))
import fleetlab  # noqa: E402


def used(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


class Peak(threading.Thread):
    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.peak, self.done = path, 0, threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, used(self.path))
            self.done.wait(0.02)
        self.peak = max(self.peak, used(self.path))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tree", required=True)
    ap.add_argument("--devices", default="1,10,50")
    ap.add_argument("--forks", default="5,20,50")
    ap.add_argument("--dump-kib", type=int, default=256)
    ap.add_argument("--no-unpack", action="store_true", help="tech_fleet_unpack=false")
    args = ap.parse_args()
    why = fleetlab.can_host_lab()
    if why:
        print("fleet_bench: " + why, file=sys.stderr)
        return 1
    counts = [int(x) for x in args.devices.split(",")]
    forks = [int(x) for x in args.forks.split(",")]
    work = os.path.join(os.environ.get("TMPDIR", "/tmp"), "fleet-bench.%d" % os.getpid())
    os.makedirs(work)
    lab = fleetlab.Lab(source, args.tree, work)
    try:
        lab.start(max(counts))
        dump = os.path.join(lab.short, "dump.bin")
        with open(dump, "wb") as f:
            f.write(os.urandom(args.dump_kib * 1024))
        for d in lab.devices:
            d.register(("cmd", "show clock"), ("cmd", "show version"), ("dump", dump))
        print("| devices | forks | wall | outcomes | sum of bundles | controller peak | peak / sum |")
        print("|---|---|---|---|---|---|---|")
        for n in counts:
            inv = lab.inventory(os.path.join(work, "inv-%d.json" % n), lab.devices[:n])
            for f in forks:
                out = os.path.join(work, "out-%d-%d" % (n, f))
                lab.mount_tmpfs(out, "2g")
                base = used(out)
                peak = Peak(out)
                peak.start()
                extra = {"tech_fleet_out": out, "tech_bundle_case_id": "bench"}
                if args.no_unpack:
                    extra["tech_fleet_unpack"] = False
                rc, log, took = lab.playbook_run(inv, extra, forks=f, timeout_s=900)
                peak.done.set()
                peak.join()
                summary = json.load(open(os.path.join(out, "summary.json")))
                outcomes = ", ".join("%s %d" % (k, v) for k, v in summary["counts"].items() if v)
                total = summary["bundle_bytes"]
                grew = peak.peak - base
                print("| %d | %d | %.1f s | %s | %.1f MiB | %.1f MiB | %.2f |"
                      % (n, f, took, outcomes, total / 2**20, grew / 2**20, grew / total if total else 0),
                      flush=True)
                if rc != 0:
                    print(log[-3000:], file=sys.stderr)
    finally:
        for e in lab.close():
            print("fleet_bench: " + e, file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
