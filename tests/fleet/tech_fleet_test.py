#!/usr/bin/env python3
"""tech-fleet, the controller side of the fleet playbook, on real bundles
made by this tree's tech-bundle: verification and final names, unpacking,
the already-collected check, space reservations, the summary, and the
fleet index in headless Chromium.

  tech_fleet_test.py --source DIR --tree DIR (tool|index)

Exits 77 when every selected case was skipped (no Chromium, say).
"""
import argparse
import glob
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zlib
import struct

SKIP = 77
ARGS = None


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


class FleetCase(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("TMPDIR") or "/tmp"
        os.makedirs(base, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="t.", dir=base)
        self.out = os.path.join(self.dir, "out")
        self.tool = os.path.join(ARGS.source, "fleet", "bin", "tech-fleet")
        os.makedirs(os.path.join(self.out, ".incoming"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def fleet(self, *argv):
        return run(["python3", self.tool] + list(argv))

    def make_bundle(self, commands, case="c-1"):
        """A real bundle of COMMANDS (run by sh -c) in a folder of its own;
        returns (bundle path, tech-bundle's exit status)."""
        root = tempfile.mkdtemp(prefix="root.", dir=self.dir)
        where = tempfile.mkdtemp(prefix="dev.", dir=self.dir)
        argv = [os.path.join(ARGS.tree, "tools", "tech-bundle"), "--root", root, "--output-dir", where,
                "--cli", "sh -c", "--case-id", case, "--quiet"]
        for c in commands:
            argv += ["--command", c]
        r = run(argv)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        (bundle,) = glob.glob(os.path.join(where, "*.tar.zst"))
        return bundle, r.returncode

    def fetched(self, bundle, device, extra=b""):
        """BUNDLE and its .sha256 as a fetch leaves them: temporary names in
        .incoming, EXTRA appended to the bundle."""
        part = os.path.join(self.out, ".incoming", device)
        shutil.copy(bundle, part + ".bundle.partial")
        shutil.copy(bundle + ".sha256", part + ".sha256.partial")
        with open(part + ".bundle.partial", "ab") as f:
            f.write(extra)
        return part + ".bundle.partial", part + ".sha256.partial"

    def accept(self, device, bundle_part, sum_part, name, exit_status, case="c-1"):
        facts = {"run_id": "r1", "run": "fleet-exit=%s\nfleet-dir=/var/tmp/x\n" % exit_status,
                 "probe": "fleet-t0=100.0\nfleet-now=100.5\nfleet-host=probe-host\n", "t1": "100.2"}
        r = self.fleet("accept", "--out", self.out, "--device", device, "--case", case, "--facts",
                       json.dumps(facts), "--bundle-part", bundle_part, "--sum-part", sum_part,
                       "--name", name, "--reserve", "0")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip(), self.result(device)

    def result(self, device):
        """The result of DEVICE, from the one folder that holds it."""
        found = []
        for path in glob.glob(os.path.join(self.out, "*", "result.json")):
            with open(path) as f:
                r = json.load(f)
            if r["device"] == device:
                found.append(r)
                self.assertRegex(os.path.basename(os.path.dirname(path)), r"^[A-Za-z0-9][A-Za-z0-9._-]*$")
        self.assertEqual(len(found), 1, device)
        return found[0]

    def finals(self, device):
        folder = os.path.join(self.out, device)
        return sorted(n for n in os.listdir(folder) if n.startswith("tech-support-") and "." in n)


class ToolTest(FleetCase):
    def test_accept_verifies_before_any_final_name(self):
        good, _ = self.make_bundle(["echo hello"])
        failing, status = self.make_bundle(["echo hello", "exit 3"])
        self.assertEqual(status, 1)
        name = os.path.basename(good)
        cases = [
            # device, bundle, bytes added after its checksum, exit, outcome
            ("good", good, b"", 0, "ok"),
            ("changed", good, b"x", 0, "bad-checksum"),
            ("exit1", failing, b"", 1, "incomplete"),
        ]
        for device, bundle, extra, exit_status, want in cases:
            with self.subTest(device=device):
                b, s = self.fetched(bundle, device, extra)
                outcome, r = self.accept(device, b, s, os.path.basename(bundle), exit_status)
                self.assertEqual((outcome, r["outcome"]), (want, want))
                self.assertFalse(os.path.exists(b) or os.path.exists(s), "partials are removed")
                if want == "bad-checksum":
                    self.assertEqual(self.finals(device), [])
                    self.assertIsNone(r["bundle"])
                    self.assertEqual(r["device_copy"], "/var/tmp/x")  # kept on the device
                    continue
                final = os.path.join(self.out, r["bundle"])
                self.assertEqual(hashlib.sha256(open(final, "rb").read()).hexdigest(), r["sha256"])
                self.assertTrue(os.path.isfile(os.path.join(self.out, r["page"])))
                self.assertIsNone(r["device_copy"])
        _, r = self.accept("exit1-again", *self.fetched(failing, "exit1-again"), os.path.basename(failing), 1)
        self.assertEqual((r["problems"]["commands"], r["problems"]["commands_not_ok"]), ({"failed": 1}, 1))
        # Identity from the bundle's manifest wins over the probe's; the
        # clock offset is the device's time less the middle of the two
        # controller times around the probe.
        self.assertEqual((r["host_name"], r["version"]), (os.uname().nodename, "1.0.0"))
        self.assertEqual((r["clock_offset_s"], r["clock_uncertainty_s"]), (0.4, 0.1))
        # A checksum file naming another file is no checksum of this one.
        b, s = self.fetched(good, "renamed")
        with open(s, "w") as f:
            f.write(open(good + ".sha256").read().replace(name, "tech-support-other.tar.zst"))
        self.assertEqual(self.accept("renamed", b, s, name, 0)[0], "bad-checksum")

    def test_unpack_keeps_to_the_bundle_folder(self):
        # A device may send any archive: members outside the top folder, a
        # ".." path, a link and a FIFO are left out; the page stays.
        top = "tech-support-evil-20260101T000000Z-abcdef"
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as t:
            for name, kind, data in [
                (top + "/index.html", tarfile.REGTYPE, b"<p>page</p>"),
                (top + "/../escaped.txt", tarfile.REGTYPE, b"out"),
                ("other/file.txt", tarfile.REGTYPE, b"other"),
                (top + "/link", tarfile.SYMTYPE, b""),
                (top + "/fifo", tarfile.FIFOTYPE, b""),
                (top + "/link/through.txt", tarfile.REGTYPE, b"via link"),
            ]:
                info = tarfile.TarInfo(name)
                info.type = kind
                info.size = len(data)
                if kind == tarfile.SYMTYPE:
                    info.linkname = self.dir
                t.addfile(info, io.BytesIO(data))
        name = top + ".tar.gz"
        b = os.path.join(self.out, ".incoming", "evil.bundle.partial")
        s = os.path.join(self.out, ".incoming", "evil.sha256.partial")
        with open(b, "wb") as f:
            f.write(buf.getvalue())
        with open(s, "w") as f:
            f.write("%s  %s\n" % (hashlib.sha256(buf.getvalue()).hexdigest(), name))
        outcome, r = self.accept("evil", b, s, name, 0)
        self.assertEqual(outcome, "incomplete")  # no manifest
        self.assertIn("manifest", r["detail"])
        unpacked = os.path.join(self.out, "evil", top)
        found = sorted(os.path.relpath(os.path.join(d, f), unpacked)
                       for d, _, fs in os.walk(unpacked) for f in fs)
        self.assertEqual(found, ["index.html", "link/through.txt"])
        self.assertFalse(os.path.islink(os.path.join(unpacked, "link")))
        self.assertFalse(os.path.exists(os.path.join(self.out, "evil", "escaped.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "through.txt")))

    def test_check_finds_only_a_verified_bundle_of_the_case(self):
        bundle, _ = self.make_bundle(["echo hello"])
        _, r = self.accept("d", *self.fetched(bundle, "d"), os.path.basename(bundle), 0)
        final = os.path.join(self.out, r["bundle"])

        def check(case):
            return self.fleet("check", "--out", self.out, "--device", "d", "--case", case).returncode

        self.assertEqual((check("c-1"), check("c-2"), check("")), (0, 1, 1))
        with open(final, "ab") as f:  # changed on the controller since
            f.write(b"x")
        self.assertEqual(check("c-1"), 1)
        os.truncate(final, r["size"])
        self.assertEqual(check("c-1"), 0)
        os.unlink(final + ".sha256")
        self.assertEqual(check("c-1"), 1)

    def test_space_counts_the_fetches_under_way(self):
        st = os.statvfs(self.out)
        free = st.f_bavail * st.f_frsize
        need = str(int(free * 0.6))

        def space(device, reserve="0"):
            return self.fleet("space", "--out", self.out, "--device", device, "--need", need,
                              "--reserve", reserve)

        self.assertEqual(space("a").returncode, 0)
        r = space("b")
        self.assertEqual(r.returncode, 1)
        self.assertIn("reserved for other fetches", r.stdout)
        self.assertEqual(space("a").returncode, 0, "a device's own reservation is not counted twice")
        self.assertEqual(self.fleet("record", "--out", self.out, "--device", "a", "--outcome", "failed")
                         .returncode, 0)
        self.assertEqual(space("b").returncode, 0, "the room comes back with the result")
        self.assertEqual(space("c", reserve=str(free)).returncode, 1)

    def test_report_sorts_problems_first_and_counts(self):
        bundle, _ = self.make_bundle(["echo hello"])
        self.accept("z-ok", *self.fetched(bundle, "z-ok"), os.path.basename(bundle), 0)
        for device, outcome in [("a-late", "timed-out"), ("m-gone", "unreachable")]:
            self.assertEqual(self.fleet("record", "--out", self.out, "--device", device, "--outcome", outcome,
                                        "--detail", "why <b>").returncode, 0)
        devices = ["z-ok", "a-late", "m-gone", "never-recorded"]
        r = self.fleet("report", "--out", self.out, "--case", "c-1", "--devices-json", json.dumps(devices))
        self.assertEqual(r.returncode, 1)
        summary = json.load(open(os.path.join(self.out, "summary.json")))
        self.assertEqual([x["device"] for x in summary["results"]], ["m-gone", "never-recorded", "a-late", "z-ok"])
        self.assertEqual({k: v for k, v in summary["counts"].items() if v},
                         {"unreachable": 1, "failed": 1, "timed-out": 1, "ok": 1})
        self.assertIn("devices 4: unreachable 1, failed 1, timed-out 1", r.stdout)
        self.assertEqual(open(os.path.join(self.out, "summary.txt")).read(), r.stdout)
        page = open(os.path.join(self.out, "index.html")).read()
        self.assertIn("why &lt;b&gt;", page)
        for bad in ("<script", "http:", "https:", "src=", "url("):
            self.assertNotIn(bad, page)
        r = self.fleet("report", "--out", self.out, "--devices-json", json.dumps(["z-ok"]))
        self.assertEqual(r.returncode, 0, "every device ok")


# Distinct byte values in a PNG's image data: a blank page gives a handful.
def png_variety(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + n]
        pos += 12 + n
    return len(set(zlib.decompress(idat)))


class IndexTest(FleetCase):
    def chromium(self, what, page):
        browser = next((p for p in ("/usr/bin/chromium", "/usr/bin/chromium-browser") if os.access(p, os.X_OK)),
                       None)
        if browser is None:
            self.skipTest("chromium is not installed (Debian package chromium)")
        # A short private TMPDIR: Chromium's singleton socket name must fit
        # a socket address.
        tmp = tempfile.mkdtemp(prefix="tf-index.", dir="/tmp")
        self.addCleanup(shutil.rmtree, tmp, True)
        argv = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + tmp + "/profile",
                "--window-size=1280,900", what, "file://" + page]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=90,
                              env=dict(os.environ, HOME=tmp, TMPDIR=tmp))

    def test_index_renders_every_device_with_links_into_its_page(self):
        bundle, _ = self.make_bundle(["echo hello"])
        failing, _ = self.make_bundle(["echo hello", "exit 3"])
        self.accept("edge-1", *self.fetched(bundle, "edge-1"), os.path.basename(bundle), 0)
        self.accept("core<b>2", *self.fetched(failing, "core<b>2"), os.path.basename(failing), 1)
        self.accept("edge-3", *self.fetched(bundle, "edge-3", b"x"), os.path.basename(bundle), 0)
        self.fleet("record", "--out", self.out, "--device", "edge-4", "--outcome", "unreachable",
                   "--detail", "<script>alert(1)</script>")
        devices = ["edge-1", "core<b>2", "edge-3", "edge-4"]
        self.assertEqual(self.fleet("report", "--out", self.out, "--devices-json", json.dumps(devices))
                         .returncode, 1)
        page = os.path.join(self.out, "index.html")
        dom = self.chromium("--dump-dom", page)
        self.assertEqual(dom.returncode, 0, dom.stderr)
        html = dom.stdout
        self.assertNotIn("<script", html)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", html)
        self.assertIn("core&lt;b&gt;2", html)
        rows = [html.find('<tr class="%s">' % o) for o in ("unreachable", "bad-checksum", "incomplete", "ok")]
        self.assertTrue(all(p > 0 for p in rows) and rows == sorted(rows), rows)
        self.assertEqual(html.count("<rect "), 4)  # one bar piece per outcome present
        # Each device's name links into its own bundle page, which exists.
        links = [line.split('href="')[1].split('"')[0] for line in html.split("<a ")[1:]]
        pages = [link for link in links if link.endswith("/index.html")]
        self.assertEqual(len(pages), 2, links)
        for link in pages:
            from urllib.parse import unquote
            self.assertTrue(os.path.isfile(os.path.join(self.out, unquote(link))), link)
        shot = os.path.join(self.dir, "shot.png")
        ss = self.chromium("--screenshot=" + shot, page)
        self.assertEqual(ss.returncode, 0, ss.stderr)
        self.assertGreater(png_variety(shot), 32, "the screenshot looks blank")
        if os.environ.get("TECH_FLEET_KEEP_SHOT"):
            shutil.copy(shot, os.environ["TECH_FLEET_KEEP_SHOT"])


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("which", choices=("tool", "index"))
    ARGS = ap.parse_args()
    ARGS.source, ARGS.tree = os.path.abspath(ARGS.source), os.path.abspath(ARGS.tree)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(ToolTest if ARGS.which == "tool" else IndexTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    return SKIP if len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
