#!/usr/bin/env python3
"""The fleet playbook against devices on this machine, over real SSH.

  fleet_test.py --source DIR --tree DIR [--devices N]

N devices (20 by default; see fleetlab.py) run the playbook in one table of
cases: healthy devices (spooled registrations, or a running collector, a
dump file each), a device whose run hangs past its wall, one whose
tech-bundle exits 1, one whose bundle is changed after its checksum, one
whose sshd is stopped, one whose program ignores SIGTERM and leaves a
child out of its process group. Then a second run with the same case id,
which collects none of the verified devices again, a run into a small
tmpfs, which runs out of room, and a run whose limit is shorter than a
device's wall. Exits 77 (skipped) when the machine cannot host the lab:
not root, no network namespaces, no sshd or Ansible.
"""
import argparse
import hashlib
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleetlab  # noqa: E402

SKIP = 77
CASE = "INC-4711"


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, what):
        if not ok:
            self.items.append(what)
            print("FAIL: " + what, flush=True)
        return ok

    def equal(self, got, want, what):
        return self.check(got == want, "%s: got %r, want %r" % (what, got, want))


def load(path):
    with open(path) as f:
        return json.load(f)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def result_of(out, device):
    return load(os.path.join(out, device, "result.json"))


def files_below(top):
    for base, dirs, files in os.walk(top):
        for name in files:
            yield os.path.join(base, name)


def process_with(marker):
    """Pids of processes whose command line holds MARKER."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if marker.encode() in f.read():
                        found.append(int(pid))
            except OSError:
                pass
    return found


def check_no_partials(fail, out, what):
    """Nothing empty or partial under a final name, every final bundle
    matching its checksum file."""
    for path in files_below(out):
        name = os.path.basename(path)
        fail.check(not name.endswith((".partial", ".tmp")), "%s: partial file left: %s" % (what, path))
        # The bundles' own members (below their unpacked folders) may be
        # empty; the controller's files may not.
        depth = os.path.relpath(path, out).count(os.sep)
        fail.check(depth > 1 or name == ".lock" or os.path.getsize(path) > 0, "%s: empty file: %s" % (what, path))
        if name.endswith((".tar.zst", ".tar.gz")):
            with open(path + ".sha256") as f:
                fail.equal(f.read().split()[0], sha256(path), "%s: checksum of %s" % (what, path))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("--devices", type=int, default=int(os.environ.get("TECH_FLEET_DEVICES", "20")))
    args = ap.parse_args()
    why = fleetlab.can_host_lab()
    if why:
        print("skipped: " + why)
        return SKIP
    if args.devices < 7:
        print("at least 7 devices: one per case")
        return 2
    work = os.environ.get("TMPDIR") or "/tmp"
    os.makedirs(work, exist_ok=True)
    fail = Failures()
    lab = fleetlab.Lab(args.source, args.tree, work)
    try:
        body(lab, args, work, fail)
    finally:
        errors = lab.close()
        for e in errors:
            fail.check(False, "closing the lab: " + e)
        left = lab.leftovers()
        fail.equal(left, [], "namespaces, sshd or control masters left")
    if fail.items:
        print("%d checks failed" % len(fail.items))
        return 1
    print("all checks passed")
    return 0


def body(lab, args, work, fail):
    lab.start(args.devices)
    marker = "sleep %d" % (7000 + random.randrange(1000))
    dump = os.path.join(lab.short, "core.txt")
    with open(dump, "w") as f:
        f.write("a dump file of a daemon\n")
    hang, exit1, tamper, unreachable, stuck = lab.devices[1:6]
    # Healthy devices alternate: spooled registrations, or a collector.
    for d in lab.devices:
        if d.index % 2 == 0:
            d.start_collector()
        d.register(("cmd", "show clock"), ("cmd", "show version"), ("dump", dump))
    tamper_prog = os.path.join(lab.short, "tamper.sh")
    with open(tamper_prog, "w") as f:
        # tech-bundle as it is, then one more byte on its archive: the
        # checksum beside it no longer matches.
        f.write('#!/bin/sh\n"%s" "$@"; st=$?\nfor a; do last=$a; done\n'
                'for f in "$last"/*.tar.zst; do printf x >>"$f"; done\nexit $st\n'
                % lab.program("tech-bundle"))
    os.chmod(tamper_prog, 0o755)
    stuck_prog = os.path.join(lab.short, "stuck.sh")
    with open(stuck_prog, "w") as f:
        # Not tech-bundle: a program that ignores SIGTERM and leaves a
        # child in a process group of its own, out of timeout(1)'s reach;
        # only the sweep of the run's session ends it.
        f.write("#!/bin/sh\ntrap '' TERM\n"
                "python3 -c 'import os; os.setpgid(0, 0); os.execvp(\"sleep\", [\"sleep\", \"%s3\"])' &\n"
                "sleep %s4\n" % (marker.split()[1], marker.split()[1]))
    os.chmod(stuck_prog, 0o755)
    cases = [
        # device, inventory vars, outcome
        (hang, {"tech_bundle_cli": "sh -c", "tech_bundle_timeout": 300, "tech_bundle_command_timeout": 300,
                "tech_bundle_device_timeout": 4, "tech_bundle_kill_grace": 8,
                "tech_bundle_args": ["--command", "setsid %s1 & trap '' TERM; %s2" % (marker, marker)]},
         "timed-out"),
        (exit1, {"tech_bundle_args": ["--command", "no such command"]}, "incomplete"),
        (tamper, {"tech_bundle_program": tamper_prog}, "bad-checksum"),
        (unreachable, {}, "unreachable"),
        (stuck, {"tech_bundle_program": stuck_prog, "tech_bundle_device_timeout": 3,
                 "tech_bundle_kill_grace": 2}, "timed-out"),
    ]
    want = {d.name: "ok" for d in lab.devices}
    for d, v, outcome in cases:
        d.vars.update(v)
        want[d.name] = outcome
    unreachable.stop_sshd()
    inv = lab.inventory(os.path.join(work, "inventory.json"))
    out = os.path.join(work, "collected")

    rc, log, took = lab.playbook_run(inv, {"tech_fleet_out": out, "tech_bundle_case_id": CASE})
    print("first run: %d devices in %.1f s, exit %d" % (len(lab.devices), took, rc), flush=True)
    fail.check(rc != 0, "the run's exit status is 0 although devices are not ok")
    summary = load(os.path.join(out, "summary.json"))
    got = {r["device"]: r["outcome"] for r in summary["results"]}
    if not fail.equal(got, want, "outcome per device"):
        print(log[-8000:])
    counts = {o: sum(1 for v in want.values() if v == o) for o in fleetlab.OUTCOMES}
    fail.equal(summary["counts"], counts, "summary counts")
    fail.equal(summary["devices"], len(lab.devices), "devices in the summary")
    fail.equal(summary["exit_status"], 1, "summary exit status")
    # Problems first: the order of the outcomes.
    order = [fleetlab.OUTCOMES.index(r["outcome"]) for r in summary["results"]]
    fail.equal(order, sorted(order), "results sorted problems first")
    table = open(os.path.join(out, "summary.txt")).read()
    fail.check("devices %d:" % len(lab.devices) in table and "bad-checksum 1" in table, "the table's counts")

    healthy = lab.devices[0]
    r = result_of(out, healthy.name)
    fail.equal(r["host_name"], healthy.name, "host name from the device's own bundle")
    fail.check(r["bundle"] and os.path.isfile(os.path.join(out, r["bundle"])), "the ok bundle is kept")
    fail.check(r["page"] and os.path.isfile(os.path.join(out, r["page"])), "the ok bundle's page is unpacked")
    fail.check(isinstance(r["clock_offset_s"], float) and abs(r["clock_offset_s"]) <= r["clock_uncertainty_s"] + 0.05,
               "clock offset of a device on the controller's own clock: %r" % r)
    fail.equal(r["problems"]["commands_not_ok"], 0, "problems of a healthy device")
    for d in lab.devices:
        left = os.listdir(d.outdir)
        if want[d.name] in ("ok", "incomplete", "timed-out"):
            fail.equal(left, [], "the device copy of %s after a verified fetch" % d.name)

    r = result_of(out, exit1.name)
    fail.equal((r["tech_bundle_exit"], r["problems"]["commands"]), (1, {"failed": 1}),
               "the device whose tech-bundle exits 1")
    r = result_of(out, hang.name)
    fail.equal(r["tech_bundle_exit"], "timeout", "the hung device's run")
    fail.equal(process_with(marker), [], "processes of the hung run left on the device")
    r = result_of(out, stuck.name)
    fail.check(r["bundle"] is None and (r["killed_on_device"] or 0) >= 1,
               "the stuck run's leftovers are killed on the device: %r" % r)
    r = result_of(out, tamper.name)
    fail.check(r["bundle"] is None and r["device_copy"] and os.listdir(r["device_copy"] + "/out"),
               "a changed bundle is not kept, and the device keeps its copy: %r" % r)
    fail.check("sha256" in (r["detail"] or ""), "the bad checksum is said: %r" % r["detail"])
    r = result_of(out, unreachable.name)
    fail.check(r["bundle"] is None and r["detail"], "an unreachable device says why: %r" % r)
    check_no_partials(fail, out, "first run")
    # Nothing of a run is left in a device's namespace but its sshd: the
    # control masters end with the last play, and their sessions on the
    # devices right after.
    def left_on_devices():
        left = {}
        for d in lab.devices:
            if d is not unreachable:
                pids = {p: fleetlab.cmdline(p) for p in d.pids() - {d.sshd.pid}}
                if pids:
                    left[d.name] = pids
        return left

    try:
        fleetlab.wait_until("the devices' sessions to end", lambda: not left_on_devices(), 15)
    except AssertionError as e:
        fail.check(False, "%s: %r" % (e, left_on_devices()))
    fail.equal(lab.masters(), [], "control masters left after the run")

    # The same case again: the verified bundles stay as they are.
    before = {d.name: result_of(out, d.name) for d in lab.devices}
    rc, log, took = lab.playbook_run(inv, {"tech_fleet_out": out, "tech_bundle_case_id": CASE})
    print("second run: %.1f s, exit %d" % (took, rc), flush=True)
    summary = load(os.path.join(out, "summary.json"))
    got = {r["device"]: r["outcome"] for r in summary["results"]}
    fail.equal(got, want, "outcome per device, second run")
    again = [name for name, r in before.items() if r["outcome"] not in ("ok", "incomplete")]
    fail.equal(summary["collected_this_run"], len(again), "devices collected by the second run")
    for d in lab.devices:
        r = result_of(out, d.name)
        if before[d.name]["outcome"] in ("ok", "incomplete"):
            fail.equal((r["run_id"], r["bundle"]), (before[d.name]["run_id"], before[d.name]["bundle"]),
                       "%s collected twice" % d.name)
            bundles = [n for n in os.listdir(os.path.join(out, d.name)) if n.endswith(".tar.zst")]
            fail.equal(len(bundles), 1, "bundles of %s" % d.name)

    # No room: a tmpfs that holds one bundle and the reserve, not more.
    small = os.path.join(work, "small")
    lab.mount_tmpfs(small, "256k")
    big = [d for d in lab.devices if want[d.name] == "ok"][:4]
    core = os.path.join(lab.short, "big.core")
    with open(core, "wb") as f:
        f.write(os.urandom(96 * 1024))
    for d in big:
        d.register(("dump", core))
    inv2 = lab.inventory(os.path.join(work, "inventory-small.json"), big)
    rc, log, took = lab.playbook_run(inv2, {"tech_fleet_out": small, "tech_bundle_case_id": CASE,
                                           "tech_fleet_reserve": 64 * 1024})
    print("small run: %.1f s, exit %d" % (took, rc), flush=True)
    summary = load(os.path.join(small, "summary.json"))
    got = sorted(r["outcome"] for r in summary["results"])
    fail.check(rc != 0 and "no-space" in got and set(got) <= {"ok", "no-space"},
               "outcomes on a small disk: %r\n%s" % (got, log[-4000:] if "no-space" not in got else ""))
    check_no_partials(fail, small, "small disk")
    for r in summary["results"]:
        if r["outcome"] == "no-space":
            fail.check(r["bundle"] is None and r["device_copy"], "a no-space device keeps its copy: %r" % r)
    fail.equal(lab.masters(), [], "control masters left after the small run")

    # The run's limit binds the device's wall and tech-bundle's own limit:
    # the hanging device, its wall lifted, cannot hold the run past it.
    inv3 = lab.inventory(os.path.join(work, "inventory-limit.json"), [hang])
    limit = 30
    rc, log, took = lab.playbook_run(inv3, {"tech_fleet_out": os.path.join(work, "limited"),
                                           "tech_bundle_case_id": CASE, "tech_fleet_run_timeout": limit,
                                           "tech_bundle_device_timeout": 300})
    print("limited run: %.1f s, exit %d" % (took, rc), flush=True)
    fail.check(took < limit, "a run limited to %d s took %.1f s" % (limit, took))
    r = result_of(os.path.join(work, "limited"), hang.name)
    fail.check(r["outcome"] in ("incomplete", "timed-out") and rc != 0, "the limited run's outcome: %r" % r)
    fail.equal(process_with(marker), [], "processes of the limited run left on the device")


if __name__ == "__main__":
    sys.exit(main())
