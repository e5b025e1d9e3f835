#!/usr/bin/env python3
"""The suite from clones at several path lengths.

A test's TMPDIR is chosen when the build tree is configured, from the build
tree's path (tests/CMakeLists.txt, tech_cli_test_tmpdir): below the tree when
a case root and the collector's socket name below it still fit a socket
address, otherwise a short folder under /var/tmp. A clone's build tree is
<clone>/build/dev, so each length here stands for a clone at a path of that
many characters.

For each length this configures a real build tree at such a path, from this
source, with this tree's compilers and build type, so the rule runs as it
does in a clone there. Building it again would give the same programs, so
the tree's programs are linked into it instead, at the same places; then
ctest runs there the tests labelled "socket" (those that bind a collector's
socket, or run Chromium, below their TMPDIR), with the TMPDIRs and fixtures
that tree's configuration gave them. A test whose TMPDIR has a length it
already ran with (for example the short folder, once the tree is deep
enough) is not run again.

  paths_test.py --source DIR --tree DIR --cmake CMAKE --ctest CTEST
                [--jobs N] LENGTH...
"""
import argparse
import json
import os
import random
import shutil
import string
import subprocess
import sys
import time

# The socket address holds 107 characters and a NUL; the rule keeps a test's
# TMPDIR this much shorter (tests/CMakeLists.txt, TECH_CLI_TEST_ROOT_RESERVE).
SOCKET_PATH_MAX = 107
ROOT_RESERVE = 40
# What a clone's build tree adds to the clone's path.
TREE_BELOW_CLONE = "/build/dev"
# Folders of the tree that hold no programs, or the tests' own files.
NOT_MIRRORED = {"CMakeFiles", "Testing", "tmp", "work", "_CPack_Packages"}


def cache_values(tree, names):
    values = {}
    with open(os.path.join(tree, "CMakeCache.txt")) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            name = key.partition(":")[0]
            if sep and name in names:
                values[name] = value
    return values


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def programs_of(tree):
    """Relative paths of the tree's programs and libraries (and their
    links, such as libtech_cli.so -> libtech_cli.so.1)."""
    found = []
    for top, dirs, files in os.walk(tree):
        dirs[:] = [d for d in dirs if d not in NOT_MIRRORED]
        for name in files:
            path = os.path.join(top, name)
            if is_elf(path):
                found.append(os.path.relpath(path, tree))
    return found


def random_name(length):
    return "".join(random.choice(string.ascii_lowercase + string.digits) for _ in range(length))


def make_clone_dir(length):
    """A new empty directory whose path has exactly length characters:
    under /var/tmp where it fits, else under /tmp."""
    for _ in range(100):
        if length >= 19:
            top = "/var/tmp/pl" + random_name(5)  # 16 characters
            path = top + "/" + "c" * (length - len(top) - 1)
        elif length >= 10:
            top = path = "/tmp/" + random_name(length - 5)
        else:
            raise SystemExit(f"paths_test: {length} is too short for a clone path")
        try:
            os.mkdir(top, 0o755)
        except FileExistsError:
            continue
        os.makedirs(path, exist_ok=True)
        assert len(path) == length, path
        return top, path
    raise SystemExit("paths_test: no free directory name")


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, errors="replace", **kw)


def tmpdir_of(test):
    for prop in test.get("properties", []):
        if prop["name"] == "ENVIRONMENT":
            for kv in prop["value"]:
                if kv.startswith("TMPDIR="):
                    return kv[len("TMPDIR="):]
    return None


def is_setup(test):
    return any(p["name"] == "FIXTURES_SETUP" for p in test.get("properties", []))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--ctest", required=True)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("lengths", type=int, nargs="+")
    args = ap.parse_args()
    tree = os.path.abspath(args.tree)

    cache = cache_values(tree, {"CMAKE_GENERATOR", "CMAKE_BUILD_TYPE", "CMAKE_C_COMPILER",
                                "CMAKE_CXX_COMPILER", "CMAKE_COMPILE_WARNING_AS_ERROR",
                                "TECH_CLI_SANITIZE"})
    defines = [f"-D{k}={v}" for k, v in sorted(cache.items()) if k != "CMAKE_GENERATOR"]
    programs = programs_of(tree)
    if not programs:
        raise SystemExit(f"paths_test: no programs below {tree}; build it first")

    seen = set()  # (test, length of its TMPDIR) already run
    failures = []
    for length in args.lengths:
        started = time.monotonic()
        top, clone = make_clone_dir(length)
        scratch = clone + TREE_BELOW_CLONE
        short_dirs = set()
        try:
            r = run([args.cmake, "-S", args.source, "-B", scratch,
                     "-G", cache.get("CMAKE_GENERATOR", "Unix Makefiles")] + defines)
            if r.returncode != 0:
                failures.append(f"clone of {length}: configuring failed:\n{r.stdout}{r.stderr}")
                continue
            for rel in programs:
                dst = os.path.join(scratch, rel)
                if not os.path.lexists(dst):
                    os.makedirs(os.path.dirname(dst), exist_ok=True)
                    os.symlink(os.path.join(tree, rel), dst)

            listing = json.loads(run([args.ctest, "--test-dir", scratch, "-L", "socket",
                                      "--show-only=json-v1"], check=True).stdout)
            chosen, rows = [], []
            for t in listing["tests"]:
                if is_setup(t):
                    continue
                tmp = tmpdir_of(t)
                if tmp is None:
                    failures.append(f"clone of {length}: {t['name']} has no TMPDIR of its own")
                    continue
                if len(tmp) + ROOT_RESERVE > SOCKET_PATH_MAX:
                    failures.append(f"clone of {length}: {t['name']} got TMPDIR {tmp} "
                                    f"({len(tmp)} characters), too long for its sockets")
                if not tmp.startswith(scratch + "/"):
                    short_dirs.add(os.path.dirname(tmp))
                key = (t["name"], len(tmp))
                rows.append(f"  {len(tmp):3d} {'tree ' if tmp.startswith(scratch) else 'short'} "
                            f"{t['name']}{'' if key not in seen else ' (ran at this length)'}")
                if key not in seen:
                    seen.add(key)
                    chosen.append(t["name"])
            print(f"clone of {length} characters ({clone}): TMPDIR lengths", flush=True)
            print("\n".join(rows), flush=True)
            if not listing["tests"]:
                failures.append(f"clone of {length}: no test is labelled socket")
            if chosen:
                pattern = "^(" + "|".join(chosen) + ")$"
                r = run([args.ctest, "--test-dir", scratch, "-R", pattern, "-j", str(args.jobs),
                         "--output-on-failure"])
                summary = [line for line in r.stdout.splitlines()
                           if "tests passed" in line or "(Skipped)" in line
                           or "(Failed)" in line or "(Timeout)" in line]
                print("\n".join(summary), flush=True)
                if r.returncode != 0:
                    failures.append(f"clone of {length}: ctest failed:\n{r.stdout}{r.stderr}")
            print(f"clone of {length}: {len(chosen)} tests in "
                  f"{time.monotonic() - started:.0f} s\n", flush=True)
        finally:
            shutil.rmtree(top, ignore_errors=True)
            for d in short_dirs:
                shutil.rmtree(d, ignore_errors=True)

    if failures:
        print("\n\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
