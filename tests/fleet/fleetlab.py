"""Devices on this machine for the fleet playbook: each a network namespace
with a veth pair to the controller, its own host name (a UTS namespace), its
own sshd on its own address, and its own temporary root with spooled
registrations or a running collector. Keys and known_hosts are made for the
lab alone. Everything started is stopped by its pid, and every namespace is
deleted, when the lab closes.
"""
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time

SSHD = "/usr/sbin/sshd"
# Every outcome, in the order of the summary's counts.
OUTCOMES = ("unreachable", "failed", "timed-out", "bad-checksum", "no-space", "incomplete", "ok")


class SkipLab(Exception):
    """The machine cannot host the lab (not root, no namespaces, no sshd)."""


def run(argv, check=True, **kw):
    return subprocess.run(argv, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def wait_until(what, pred, timeout_s):
    deadline = time.monotonic() + timeout_s
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout_s, what))
        time.sleep(0.05)


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return None


def can_host_lab():
    """None when the lab can run here, else why not."""
    if os.geteuid() != 0:
        return "the fleet lab needs root (network namespaces, sshd)"
    for prog in ("ip", "ansible-playbook", "ssh", "ssh-keygen", "unshare", "timeout", "setsid"):
        if shutil.which(prog) is None:
            return "%s is not installed" % prog
    if not os.access(SSHD, os.X_OK):
        return "sshd is not installed (Debian package openssh-server)"
    name = "tfprobe%d" % os.getpid()
    r = run(["ip", "netns", "add", name], check=False)
    if r.returncode != 0:
        return "ip netns add is not available here: %s" % r.stderr.strip()
    run(["ip", "netns", "delete", name], check=False)
    return None


class Device:
    def __init__(self, lab, index):
        self.lab = lab
        self.index = index
        self.name = "dev%02d" % index
        self.netns = "%s-%d" % (lab.tag, index)
        self.host_if = "%sh%d" % (lab.tag, index)
        self.dev_if = "%sd%d" % (lab.tag, index)
        self.address = "10.%d.%d.2" % (lab.net, index)
        self.gateway = "10.%d.%d.1" % (lab.net, index)
        self.root = os.path.join(lab.short, self.name, "root")
        self.outdir = os.path.join(lab.short, self.name, "out")
        self.sshd = None
        self.collector = None
        self.vars = {}

    def start(self):
        os.makedirs(self.root, mode=0o755)
        os.makedirs(self.outdir, mode=0o700)
        run(["ip", "netns", "add", self.netns])
        self.lab.netns.append(self.netns)
        run(["ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.dev_if, "netns", self.netns])
        run(["ip", "addr", "add", self.gateway + "/30", "dev", self.host_if])
        run(["ip", "link", "set", self.host_if, "up"])
        for argv in (["ip", "addr", "add", self.address + "/30", "dev", self.dev_if],
                     ["ip", "link", "set", self.dev_if, "up"], ["ip", "link", "set", "lo", "up"]):
            run(["ip", "netns", "exec", self.netns] + argv)
        config = os.path.join(self.lab.short, self.name, "sshd_config")
        with open(config, "w") as f:
            f.write("ListenAddress %s\nPort 22\nHostKey %s\nAuthorizedKeysFile %s\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\n"
                    "Subsystem sftp internal-sftp\nMaxStartups 100\nMaxSessions 100\nLogLevel ERROR\n"
                    % (self.address, self.lab.host_key, self.lab.authorized))
        log = open(os.path.join(self.lab.short, self.name, "sshd.log"), "w")
        # The UTS namespace gives the device its host name; sshd runs in the
        # foreground there, its pid the one kept.
        self.sshd = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, "unshare", "--uts", "sh", "-c",
             'hostname "$1" && exec "$2" -D -e -f "$3"', "sh", self.name, SSHD, config],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()

    def listening(self):
        r = run(["ip", "netns", "exec", self.netns, "ss", "-Htln", "src", self.address], check=False)
        return ":22" in r.stdout

    def register(self, *texts):
        """Registers through tech-reg as a daemon of the device would: into
        the collector when it runs, else into the spool."""
        env = dict(os.environ, TMPDIR=self.root)
        for kind, text in texts:
            r = run([self.lab.program("tech-reg"), kind, text], check=False, env=env)
            if r.returncode != 0:
                raise AssertionError("tech-reg %s %s: %s" % (kind, text, r.stderr))

    def start_collector(self):
        env = dict(os.environ, TMPDIR=self.root)
        self.collector = subprocess.Popen([self.lab.program("tech-collector")], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          stdin=subprocess.DEVNULL)
        sock = os.path.join(self.root, "mng", "tech_support", ".tech_listen")
        wait_until("the collector of " + self.name, lambda: os.path.exists(sock), 10)

    def stop_sshd(self):
        if self.sshd is not None and self.sshd.poll() is None:
            self.sshd.send_signal(signal.SIGTERM)
            self.sshd.wait(timeout=10)

    def pids(self):
        """The processes in the device's network namespace."""
        r = run(["ip", "netns", "pids", self.netns], check=False)
        return {int(p) for p in r.stdout.split()}

    def close(self):
        if self.collector is not None and self.collector.poll() is None:
            self.collector.send_signal(signal.SIGTERM)
            try:
                self.collector.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.collector.kill()
                self.collector.wait()
        if self.sshd is not None and self.sshd.poll() is None:
            self.sshd.kill()
            self.sshd.wait()
        # Whatever else still runs in the namespace (sessions, a run
        # left over by a fault) is killed by its pid.
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _exit_on_signal(signum, _frame):
    raise SystemExit(128 + signum)


class Lab:
    def __init__(self, source, tree, work):
        # A stop by SIGTERM (ctest's timeout, a CI runner) or SIGHUP unwinds
        # like an exception, so that the caller's cleanup removes the
        # namespaces and sshds instead of leaving them to the machine.
        for signum in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, _exit_on_signal)
        self.source = os.path.abspath(source)
        self.tree = os.path.abspath(tree)
        self.work = work
        self.tag = "tf%04x" % random.randrange(0x10000)
        self.net = 100 + random.randrange(150)
        # Below /var/tmp, short: sockets (control masters, collectors) live
        # here, and their names must fit a socket address.
        self.short = tempfile.mkdtemp(prefix="tf.", dir="/var/tmp")
        self.netns = []
        self.devices = []
        self.mounts = []
        self.playbook = os.path.join(source, "fleet", "collect.yml")
        self.control_dir = os.path.join(self.short, "cp")
        os.makedirs(self.control_dir)
        os.makedirs(os.path.join(self.short, "home"))
        # An empty configuration of the lab's own, so that no ansible.cfg of
        # the machine or the working folder applies.
        open(os.path.join(self.short, "home", "ansible.cfg"), "w").close()
        os.makedirs(os.path.join(self.short, "remote-tmp"), mode=0o700)
        self.client_key = os.path.join(self.short, "id_ed25519")
        self.host_key = os.path.join(self.short, "host_ed25519")
        self.authorized = os.path.join(self.short, "authorized_keys")
        self.known_hosts = os.path.join(self.short, "known_hosts")

    def program(self, name):
        for sub in ("tools", "tools/collector", "tools/reg", "tools/techsh"):
            path = os.path.join(self.tree, sub, name)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                return path
        raise AssertionError("%s is not built in %s" % (name, self.tree))

    def start(self, count):
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.client_key])
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.host_key])
        shutil.copy(self.client_key + ".pub", self.authorized)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        with open(self.host_key + ".pub") as f:
            host_pub = " ".join(f.read().split()[:2])
        self.devices = [Device(self, i + 1) for i in range(count)]
        with open(self.known_hosts, "w") as f:
            for d in self.devices:
                f.write("%s %s\n" % (d.address, host_pub))
        for d in self.devices:
            d.start()
        for d in self.devices:
            wait_until("sshd of " + d.name, d.listening, 20)

    def inventory(self, path, devices=None):
        hosts = {}
        for d in devices or self.devices:
            v = {"ansible_host": d.address, "ansible_user": "root",
                 "ansible_ssh_private_key_file": self.client_key,
                 "ansible_python_interpreter": "/usr/bin/python3",
                 "tech_bundle_program": self.program("tech-bundle"),
                 "tech_bundle_root": d.root,
                 "tech_bundle_cli": self.program("techsh") + " -c",
                 "tech_bundle_device_dir": d.outdir}
            v.update(d.vars)
            hosts[d.name] = v
        with open(path, "w") as f:
            json.dump({"all": {"hosts": hosts}}, f, indent=1)
        return path

    def env(self, forks):
        env = dict(os.environ)
        env.update({
            "HOME": os.path.join(self.short, "home"),
            "ANSIBLE_FORKS": str(forks),
            "ANSIBLE_HOST_KEY_CHECKING": "True",
            "ANSIBLE_SSH_ARGS": "-o ControlMaster=auto -o ControlPersist=60s -o IdentitiesOnly=yes "
                                "-o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes "
                                "-o BatchMode=yes" % self.known_hosts,
            "ANSIBLE_SSH_CONTROL_PATH_DIR": self.control_dir,
            "ANSIBLE_REMOTE_TEMP": os.path.join(self.short, "remote-tmp"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.short, "home", "local-tmp"),
            "ANSIBLE_TIMEOUT": "5",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_RETRY_FILES_ENABLED": "False",
            "ANSIBLE_PIPELINING": "True",
            "ANSIBLE_CONFIG": os.path.join(self.short, "home", "ansible.cfg"),
        })
        return env

    def playbook_run(self, inventory, extra, forks=20, timeout_s=240):
        argv = ["ansible-playbook", "-i", inventory, self.playbook]
        for k, v in extra.items():
            argv += ["-e", "%s=%s" % (k, json.dumps(v) if not isinstance(v, str) else v)]
        started = time.monotonic()
        # The playbook runs in a process group of its own, so that a hung
        # run can be ended whole by its group id.
        proc = subprocess.Popen(argv, env=self.env(forks), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
            raise AssertionError("ansible-playbook passed %d s:\n%s" % (timeout_s, out[-4000:]))
        return proc.returncode, out, time.monotonic() - started

    def masters(self):
        """The ssh processes of this lab's control masters still running."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().decode("utf-8", "replace")
            except OSError:
                continue
            # A master renames itself "ssh: PATH [mux]".
            if cmd.startswith(("ssh\0", "ssh: ")) and self.control_dir in cmd:
                found.append(int(pid))
        return found

    def mount_tmpfs(self, path, size):
        os.makedirs(path, exist_ok=True)
        run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", path])
        self.mounts.append(path)

    def close(self):
        errors = []
        for d in self.devices:
            try:
                d.close()
            except Exception as e:  # keep closing the others
                errors.append("%s: %s" % (d.name, e))
        for pid in self.masters():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for path in reversed(self.mounts):
            run(["umount", path], check=False)
        for ns in self.netns:
            r = run(["ip", "netns", "delete", ns], check=False)
            if r.returncode != 0:
                errors.append("ip netns delete %s: %s" % (ns, r.stderr.strip()))
        shutil.rmtree(self.short, ignore_errors=True)
        return errors

    def leftovers(self):
        """What of the lab is still there: namespaces, sshd, masters."""
        left = []
        r = run(["ip", "netns", "list"], check=False)
        left += [line.split()[0] for line in r.stdout.splitlines() if line.startswith(self.tag + "-")]
        left += ["sshd %d" % d.sshd.pid for d in self.devices if d.sshd is not None and d.sshd.poll() is None]
        left += ["ssh master %d" % p for p in self.masters()]
        return left
