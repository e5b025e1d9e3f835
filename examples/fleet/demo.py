#!/usr/bin/env python3
"""The fleet playbook against a few devices on this machine, for a
newcomer:

  demo.py --source DIR --tree DIR [--out DIR]

Four devices, each a network namespace with its own host name and sshd
(the lab of tests/fleet/fleetlab.py, keys and known_hosts made for the
demo): two healthy, one with a collector running, one whose registered
command fails. It runs fleet/collect.yml against them with case id
DEMO-1, prints the fleet's table and names the index, then stops
everything it started. Needs root. The bundles stay in --out (default
build/fleet-demo).
"""
import argparse
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "fleet"))
import fleetlab  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("--out", default="")
    args = ap.parse_args()
    why = fleetlab.can_host_lab()
    if why:
        print("fleet-demo: " + why, file=sys.stderr)
        return 1
    out = os.path.abspath(args.out or os.path.join(args.source, "build", "fleet-demo"))
    os.makedirs(out, exist_ok=True)
    lab = fleetlab.Lab(args.source, args.tree, out)
    try:
        print("Starting 4 devices (network namespaces, one sshd each) ...", flush=True)
        lab.start(4)
        for d in lab.devices:
            if d.index == 2:
                d.start_collector()
            d.register(("cmd", "show clock"), ("cmd", "show version"))
        lab.devices[3].register(("cmd", "show no-such-thing"))
        inv = lab.inventory(os.path.join(out, "inventory.json"))
        print("ansible-playbook -i %s fleet/collect.yml -e tech_bundle_case_id=DEMO-1 -e tech_fleet_out=%s"
              % (inv, out), flush=True)
        rc, log, took = lab.playbook_run(inv, {"tech_fleet_out": out, "tech_bundle_case_id": "DEMO-1",
                                               "tech_fleet_force": True}, forks=4)
        with open(os.path.join(out, "ansible.log"), "w") as f:
            f.write(log)
        summary = os.path.join(out, "summary.txt")
        if not os.path.exists(summary):
            print(log)
            return 1
        print()
        print(open(summary).read())
        print("ansible-playbook exit %d after %.1f s (non-zero: a device is not ok)" % (rc, took))
        print("index: %s" % os.path.join(out, "index.html"))
        print("log:   %s" % os.path.join(out, "ansible.log"))
        return 0
    finally:
        errors = lab.close()
        for e in errors:
            print("fleet-demo: " + e, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
