#!/usr/bin/env python3
"""Veldrin against sshfs and OpenSSH's own client, side by side, on one loopback server.

Started by bench/run.sh, which builds the executables first. Needs root (for setting both
mounts' readahead alike and running the ordinary user's rows) and the Debian packages of
scripts/setup.sh. Everything it starts lives in a private state folder in /dev/shm and is stopped
at the end.

Every round-trip time is measured twice: as root, with the kernel's readahead of both mounts set
to the same value, and as an ordinary user (created when missing), whose mounts keep the
kernel's default because neither side may raise it. Within a row the contenders take turns run
by run (Veldrin, sshfs, OpenSSH's client, in a rotating order), so load from other work on a
shared machine falls on all of them alike.

One file on purpose: the set-up, each row's workload and the report that states how a figure was
made are read together when a figure is questioned.
"""

import argparse
import datetime
import json
import os
import pickle
import platform
import pwd
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tarfile
import time
import traceback

MiB = 1 << 20
BIG_SIZE = 256 * MiB
# What OpenSSH's client moves: enough for its window to open fully at 50 ms, and short enough
# to leave the time budget to the mounts' rows.
SSH_SIZE = 64 * MiB
SMALL_FILES = 2000
SMALL_SIZE = 512
LIST_ENTRIES = 10000
RANDOM_READS = 2000
CIPHER = "aes256-gcm@openssh.com"
# The source tree for the unpack rows: C, C++ and kernel headers of the machine.
TREE_PARTS = ["c++", "linux", "x86_64-linux-gnu", "glib-2.0", "openssl"]
# The unprivileged account that mounts in the ordinary user's rows.
BENCH_USER = "veldrinbench"
# About 25 minutes on this project's two-core machine when it is otherwise idle (longer under the
# load of other builds: mounting is an SSH handshake, and the cold rows mount again every run);
# the caps keep the slow rows at 20 and 50 ms (and the small-file rows at 0 ms) within that. Rows
# that reach a cap say how much they did.
DEFAULT_PLAN = "0:5:2,20:3:2,50:3:2"
DEFAULT_READAHEAD_KB = 1024
# The sequential rows run at least this long (unless the file ends first): over a few seconds
# only, the start of a transfer (connection and window ramping up, a file system's first
# requests) weighs more than the steady rate a user copying a large file sees.
DEFAULT_SEQ_CAP = 8.0

MOUNTS = ["veldrin", "sshfs"]
SECTIONS = ["root", "user"]
SSH = "ssh"  # OpenSSH's own client, where a row has an equivalent command
ROWS = [
    # key, label (the whole workload), unit of the rate, unit of the amount
    ("seq_read", "sequential read of 256 MiB, cold", "MB/s", "MB"),
    ("seq_write", "sequential write of 256 MiB, fsync, timed to the end of close", "MB/s", "MB"),
    ("rand_read", f"{RANDOM_READS:,} random 4 KiB reads, cold", "reads/s", "reads"),
    ("create", f"create {SMALL_FILES:,} small files", "files/s", "files"),
    ("cp_r", f"cp -r of {SMALL_FILES:,} small files", "files/s", "files"),
    ("stat", f"stat {SMALL_FILES:,} files, cold", "files/s", "files"),
    ("unlink", f"unlink {SMALL_FILES:,} files", "files/s", "files"),
    ("ls", f"ls -l of {LIST_ENTRIES:,} entries, cold", "entries/s", "entries"),
    ("untar", "unpack the source tarball", "files/s", "files"),
    ("readback", "read the unpacked tree back, cold", "files/s", "files"),
]
ROW_KEYS = [r[0] for r in ROWS]
SSH_ROWS = {"seq_read", "seq_write"}
# What the product aims for, as ratios of medians: (rows, round-trip times or None for all,
# compared with, factor). A figure is "met" only when every Veldrin run beats every run of the
# other side times the factor; when the ranges overlap it is "level with the target".
TARGETS = [
    (["seq_read"], [20, 50], SSH, 1.5),
    (["seq_read"], [20, 50], "sshfs", 3.0),
    (["seq_write"], [20, 50], SSH, 0.9),
    (["seq_write"], [20, 50], "sshfs", 1.0),
    (["seq_write"], [0], "sshfs", 1.2),
    (["create", "untar", "cp_r"], [20, 50], "sshfs", 1.2),
    (["ls"], [20, 50], "sshfs", 1.0),
    (ROW_KEYS, None, "sshfs", 1.0),
]
MEMORY_TARGET_MIB = 64


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError("timed out waiting for " + what)


def is_mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path for line in f)


def device_of(path):
    """major:minor of the file system mounted at path, from the mount table: root may not
    stat another user's FUSE mount."""
    device = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == path:
                device = fields[2]  # the last mount on the path is the one on top
    if device is None:
        raise RuntimeError(f"{path} is not mounted")
    return device


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5\n")
    except OSError:
        pass


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def ssh_processes():
    """Every running OpenSSH client: pid -> argv."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() != "ssh":
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                found[int(entry)] = f.read().decode(errors="replace").split("\0")
        except OSError:
            pass
    return found


def process_uid(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Uid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def socket_inode(pid, fd):
    try:
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        return None
    return target[len("socket:["):-1] if target.startswith("socket:[") else None


def level(a, b):
    """Whether two sets of rates overlap (neither side wins in every run)."""
    return min(a) <= max(b) and min(b) <= max(a)


def fmt(rate):
    return f"{rate:,.1f}" if rate < 100 else f"{rate:,.0f}"


class Identity:
    """Who mounts and works in a section: root, or the ordinary bench user."""

    def __init__(self, name, uid, gid, home, env):
        self.name, self.uid, self.gid, self.home, self.env = name, uid, gid, home, env

    @property
    def root(self):
        return self.uid == 0

    def popen_args(self):
        if self.root:
            return {}
        return {"user": self.uid, "group": self.gid, "extra_groups": [], "cwd": "/"}


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.state = f"/dev/shm/veldrin-bench-{os.getuid()}"
        self.procs = []  # (name, Popen) started by us, stopped at the end
        self.env = dict(os.environ, LC_ALL="C", LANG="C")
        self.user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        self.mount_procs = {}
        self.mounted_at = {}  # who -> its mount point (the section's)
        self.ssh_of = {}  # who -> pid of the ssh that sshfs started and detached
        self.results = {}  # (rtt, section, row, who) -> list of (rate, amount, seconds, capped)
        self.memory = {}  # (rtt, section, row, who) -> peak KiB over the runs
        self.ports = {}
        self.readahead = {}  # "section who" -> sorted list of read_ahead_kb values seen
        # "before": an earlier build of veldrin-sftp measured in the same runs, row by row
        # beside the current one, so that a change is compared under the same load.
        baseline = getattr(args, "baseline", None)
        self.mounts = MOUNTS + (["before"] if baseline else [])
        self.section = "root"
        self.identities = {}

    # ---- set-up ----------------------------------------------------------------------------

    def start(self, name, argv, **kw):
        kw.setdefault("env", self.env)
        p = subprocess.Popen(argv, **kw)
        self.procs.append((name, p))
        return p

    def setup(self):
        if os.path.exists(self.state):
            shutil.rmtree(self.state)
        os.makedirs(self.state, mode=0o700)
        # The ordinary user passes through to its own folders, the mount points and the
        # public inputs; everything else stays root's.
        os.chmod(self.state, 0o711)
        self.start_secret_service()
        self.start_sshd()
        self.identities["root"] = Identity(self.user, 0, 0, f"{self.state}/home", self.env)
        if "user" in self.sections():
            self.identities["user"] = self.make_user()
        self.make_data()

    def sections(self):
        return [s for s in SECTIONS if s in getattr(self.args, "sections", SECTIONS)]

    def session_services(self, base, popen_args, password):
        """A private session bus with an unlocked keyring on it; returns its environment."""
        for d in ("home", "data", "config", "run"):
            os.makedirs(f"{base}/{d}", exist_ok=True)
        os.chmod(f"{base}/run", 0o700)
        env = dict(self.env, HOME=f"{base}/home", XDG_DATA_HOME=f"{base}/data",
                   XDG_CONFIG_HOME=f"{base}/config", XDG_RUNTIME_DIR=f"{base}/run")
        if popen_args:
            pw = pwd.getpwuid(popen_args["user"])
            env.update(USER=pw.pw_name, LOGNAME=pw.pw_name)
            for d in ("", "/home", "/data", "/config", "/run"):
                os.chown(base + d, popen_args["user"], popen_args["group"])
        bus = self.start("dbus-daemon", ["dbus-daemon", "--session", "--nofork",
                                         "--print-address=1"], stdout=subprocess.PIPE, text=True,
                         env=env, **popen_args)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        with open(f"{base}/keyring.log", "ab") as out:
            keyring = self.start("gnome-keyring", ["gnome-keyring-daemon", "--unlock",
                                                   "--components=secrets", "--foreground"],
                                 stdin=subprocess.PIPE, stdout=out, stderr=out, env=env,
                                 **popen_args)
        keyring.stdin.write(password + b"\n")
        keyring.stdin.close()

        def ready():
            return subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.secrets"],
                env=env, capture_output=True, **popen_args).returncode == 0
        wait_for(ready, 10, "the Secret Service")
        return env

    def start_secret_service(self):
        self.env = self.session_services(self.state, {}, b"veldrin-bench")

    def make_user(self):
        """The ordinary user of the unprivileged rows, with its own bus, keyring and key."""
        try:
            pw = pwd.getpwnam(BENCH_USER)
        except KeyError:
            subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", BENCH_USER],
                           check=True)
            pw = pwd.getpwnam(BENCH_USER)
        base = f"{self.state}/user"
        os.makedirs(base)
        args = {"user": pw.pw_uid, "group": pw.pw_gid, "extra_groups": [], "cwd": "/"}
        env = self.session_services(base, args, b"veldrin-bench-user")
        key = f"{base}/home/client_ed25519"
        shutil.copy(f"{self.state}/client_ed25519", key)
        os.chown(key, pw.pw_uid, pw.pw_gid)
        os.chmod(key, 0o600)
        log(f"ordinary user {BENCH_USER} (uid {pw.pw_uid}) ready")
        return Identity(BENCH_USER, pw.pw_uid, pw.pw_gid, f"{base}/home", env)

    def start_sshd(self):
        s = self.state
        for key in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            f"{s}/{key}_ed25519", "-C", f"veldrin-bench-{key}"], check=True)
        shutil.copy(f"{s}/client_ed25519.pub", f"{s}/authorized_keys")
        os.chmod(f"{s}/authorized_keys", 0o600)
        self.sshd_port = free_port()
        with open(f"{s}/sshd_config", "w") as f:
            f.write(f"""ListenAddress 127.0.0.1
Port {self.sshd_port}
HostKey {s}/host_ed25519
PidFile {s}/sshd.pid
AuthorizedKeysFile {s}/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
MaxStartups 100
MaxSessions 100
Subsystem sftp /usr/lib/openssh/sftp-server
""")
        if os.getuid() == 0:
            os.makedirs("/run/sshd", exist_ok=True)
        self.start("sshd", ["/usr/sbin/sshd", "-D", "-f", f"{s}/sshd_config", "-E",
                            f"{s}/sshd.log"])
        wait_for(lambda: os.path.exists(f"{s}/sshd.pid"), 10, "sshd")
        fp = subprocess.run(["ssh-keygen", "-lf", f"{s}/host_ed25519.pub"], capture_output=True,
                            text=True, check=True).stdout.split()[1]
        self.fingerprint = fp

    def port_for(self, rtt):
        if rtt == 0:
            return self.sshd_port
        if rtt not in self.ports:
            p = self.start(f"proxy {rtt} ms",
                           [f"{self.bin}/veldrin-delay-proxy", "--listen", "0", "--target",
                            str(self.sshd_port), "--rtt-ms", str(rtt)],
                           stdout=subprocess.PIPE, text=True)
            self.ports[rtt] = int(p.stdout.readline().split()[1])
        return self.ports[rtt]

    def make_data(self):
        s = self.state
        self.srv = f"{s}/srv"
        os.makedirs(self.srv)
        # Inputs the ordinary user reads too (the tarball, the folder that cp -r copies).
        self.pub = f"{s}/pub"
        os.makedirs(self.pub, mode=0o755)
        os.chmod(self.pub, 0o755)
        log("making the test data")
        with open(f"{s}/big.bin", "wb") as f:
            rnd = random.Random(7)
            for _ in range(BIG_SIZE // MiB):
                f.write(rnd.randbytes(MiB))
        self.chunk = random.Random(8).randbytes(MiB)
        # The source tarball, made the same way every time from the machine's headers.
        self.tarball = f"{self.pub}/source.tar"
        members = []
        for part in TREE_PARTS:
            root = os.path.join("/usr/include", part)
            for d, dirs, files in os.walk(root):
                dirs.sort()
                for name in sorted(files):
                    full = os.path.join(d, name)
                    if os.path.isfile(full) and not os.path.islink(full):
                        members.append(full)

        def normal(info):
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = 1700000000
            return info
        with tarfile.open(self.tarball, "w", format=tarfile.GNU_FORMAT) as t:
            for full in members:
                t.add(full, arcname="src/" + os.path.relpath(full, "/usr/include"),
                      recursive=False, filter=normal)
        os.chmod(self.tarball, 0o644)
        self.tree_files = len(members)
        self.tree_bytes = sum(os.path.getsize(m) for m in members)
        # The tree read back: unpacked on the server side, the same for every mount.
        self.tree_local = f"{s}/tree"
        subprocess.run(["tar", "-xf", self.tarball, "-C", s, "--no-same-owner"], check=True)
        os.rename(f"{s}/src", self.tree_local)
        self.tree_list = []
        for d, dirs, files in os.walk(self.tree_local):
            dirs.sort()
            for name in sorted(files):
                self.tree_list.append(os.path.relpath(os.path.join(d, name), self.tree_local))
        # The folder of small files that cp -r copies onto the mount.
        self.small_src = f"{self.pub}/small"
        self.small_files(self.small_src)
        for section in self.sections():
            for who in self.mounts:
                base = self.server_base(who, section)
                os.makedirs(f"{base}/many")
                os.link(f"{s}/big.bin", f"{base}/big.bin")
                for i in range(LIST_ENTRIES):
                    with open(f"{base}/many/entry-{i:05d}", "wb") as f:
                        f.write(b"x" * (i % 100))
                shutil.copytree(self.tree_local, f"{base}/tree", copy_function=os.link)
                self.small_files(f"{base}/stat")
        with open(f"{s}/empty", "wb"):
            pass
        os.link(f"{s}/empty", f"{self.srv}/empty")
        with open(f"{s}/big.bin", "rb") as f, open(f"{s}/ssh.bin", "wb") as out:
            out.write(f.read(SSH_SIZE))
        os.link(f"{s}/ssh.bin", f"{self.srv}/ssh.bin")

    @staticmethod
    def small_files(d):
        # Left over when the unlink row was not measured (--rows).
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        data = b"s" * SMALL_SIZE
        for i in range(SMALL_FILES):
            with open(f"{d}/small-{i:05d}", "wb") as f:
                f.write(data)
        os.chmod(d, 0o755)

    # ---- mounts ----------------------------------------------------------------------------

    def identity(self):
        return self.identities.get(self.section) or Identity(self.user, 0, 0, "", self.env)

    def server_base(self, who, section=None):
        section = section or self.section
        return f"{self.srv}/{who}" if section == "root" else f"{self.srv}/{section}-{who}"

    def url(self, rtt, who="veldrin"):
        return f"sftp://{self.user}@127.0.0.1:{self.port_for(rtt)}{self.server_base(who)}"

    def key_file(self):
        ident = self.identity()
        return f"{self.state}/client_ed25519" if ident.root else f"{ident.home}/client_ed25519"

    def ssh_options(self, rtt):
        return ["-F", "/dev/null", "-i", self.key_file(), "-p",
                str(self.port_for(rtt)), "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-o", f"Ciphers={CIPHER}", "-o", "BatchMode=yes",
                "-o", "LogLevel=ERROR", "-o", "Compression=no"]

    def check_services(self):
        for name, p in self.procs:
            if p.poll() is not None:
                raise RuntimeError(f"{name} ended (exit {p.returncode}); logs in {self.state}")

    def credentials(self, rtt):
        self.check_services()
        ident = self.identity()
        for who in self.mounts:
            if who == "sshfs":
                continue
            url = self.url(rtt, who)
            subprocess.run([f"{self.bin}/veldrin", "login", url, "--key", self.key_file(),
                            "--no-check"],
                           env=ident.env, check=True, stdout=subprocess.DEVNULL,
                           **ident.popen_args())
            subprocess.run([f"{self.bin}/veldrin", "trust", url, "--fingerprint",
                            self.fingerprint], env=ident.env, check=True,
                           stdout=subprocess.DEVNULL, **ident.popen_args())

    def mountpoint(self, who):
        return (f"{self.state}/mnt-{who}" if self.section == "root"
                else f"{self.state}/mnt-{self.section}-{who}")

    def mount(self, who, rtt):
        ident = self.identity()
        mnt = self.mountpoint(who)
        os.makedirs(mnt, exist_ok=True)
        if not ident.root:
            os.chown(mnt, ident.uid, ident.gid)
        if who in ("veldrin", "before"):
            folder = self.bin if who == "veldrin" else os.path.abspath(self.args.baseline)
            argv = [f"{folder}/veldrin-sftp", "-f", self.url(rtt, who), mnt]
        else:
            argv = ["sshfs", "-f", "-p", str(self.port_for(rtt)), "-F", "/dev/null",
                    "-o", f"IdentityFile={self.key_file()}",
                    "-o", "StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null",
                    "-o", f"Ciphers={CIPHER},BatchMode=yes,LogLevel=ERROR,Compression=no",
                    f"{self.user}@127.0.0.1:{self.server_base(who)}", mnt]
        ssh_before = set(ssh_processes()) if who == "sshfs" else set()
        with open(f"{self.state}/{self.section}-{who}.log", "ab") as out:
            p = subprocess.Popen(argv, env=ident.env, stdout=out, stderr=out,
                                 **ident.popen_args())
        try:
            wait_for(lambda: is_mounted(mnt) or p.poll() is not None, 60, f"mount of {who}")
        except RuntimeError:
            p.kill()
            raise
        if p.poll() is not None:
            raise RuntimeError(f"{who} did not mount as {ident.name} (exit {p.returncode}; "
                               f"see {self.state}/{self.section}-{who}.log)")
        self.mount_procs[who] = p
        self.mounted_at[who] = mnt
        bdi = f"/sys/class/bdi/{device_of(mnt)}/read_ahead_kb"
        if ident.root:
            # The same readahead for every mount of the section, whatever each side asked for.
            with open(bdi, "w") as f:
                f.write(f"{self.readahead_kb()}\n")
        with open(bdi) as f:
            kb = int(f.read())
        seen = self.readahead.setdefault(f"{self.section} {who}", [])
        if kb not in seen:
            seen.append(kb)
        # The first request also waits until the file system answers (sshfs mounts first and
        # connects then).
        self.as_identity(os.listdir, mnt)
        if who == "sshfs":
            self.ssh_of[who] = self.find_sshfs_ssh(ssh_before, rtt)

    def seq_cap(self):
        return getattr(self.args, "seq_cap", DEFAULT_SEQ_CAP)

    def readahead_kb(self):
        return getattr(self.args, "readahead_kb", DEFAULT_READAHEAD_KB)

    def find_sshfs_ssh(self, before, rtt):
        """The ssh process sshfs started. sshfs forks twice to start it, so it is no child of
        sshfs: it is the new OpenSSH client of the mounting user that runs the sftp subsystem
        through this round-trip time's port, with a socket (to sshfs) as its standard input.
        """
        uid = self.identity().uid
        port = str(self.port_for(rtt))

        def candidates():
            found = []
            for pid, argv in ssh_processes().items():
                if pid in before or "sftp" not in argv or not any(
                        a == port or a.endswith("Port=" + port) for a in argv):
                    continue
                # ssh makes itself undumpable, which leaves /proc/PID owned by root: the real
                # uid comes from its status.
                if process_uid(pid) == uid and socket_inode(pid, 0):
                    found.append(pid)
            return found
        end = time.monotonic() + 10
        while True:
            found = candidates()
            if len(found) == 1 or time.monotonic() > end:
                break
            time.sleep(0.05)
        if len(found) != 1:
            raise RuntimeError(f"expected one ssh process of sshfs, found {found} among " +
                               ", ".join(f"{pid} uid {process_uid(pid)} stdin "
                                         f"{socket_inode(pid, 0)}: {' '.join(argv)}"
                                         for pid, argv in ssh_processes().items()))
        return found[0]

    def unmount(self, who):
        p = self.mount_procs.pop(who, None)
        self.ssh_of.pop(who, None)
        mnt = self.mounted_at.pop(who, self.mountpoint(who))
        if is_mounted(mnt):
            r = subprocess.run(["fusermount3", "-u", mnt], capture_output=True)
            if r.returncode != 0:
                subprocess.run(["fusermount3", "-u", "-z", mnt], capture_output=True)
        if p is not None:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def remount(self, who, rtt):
        # Unmounting drops everything the kernel cached for the mount (its pages go with the
        # mount) and whatever the file system process kept; the served files lie in tmpfs, so
        # the server's side is always in memory and no cache there needs dropping.
        self.unmount(who)
        self.mount(who, rtt)

    def fs_pids(self, who):
        p = self.mount_procs.get(who)
        if p is None:
            return []
        return [p.pid] + ([self.ssh_of[who]] if who in self.ssh_of else [])

    def as_identity(self, fn, *args):
        """fn(*args) in a process of the section's user (root runs it in place).

        A FUSE mount without allow_other answers only its own user, root included, so the
        ordinary user's workloads run in a child that has dropped to that user.
        """
        ident = self.identity()
        if ident.root:
            return fn(*args)
        rd, wr = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                os.close(rd)
                os.setgroups([])
                os.setgid(ident.gid)
                os.setuid(ident.uid)
                os.chdir("/")
                self.env = ident.env
                result = ("ok", fn(*args))
            except BaseException:
                result = ("error", traceback.format_exc())
                code = 1
            try:
                with os.fdopen(wr, "wb") as out:
                    pickle.dump(result, out)
            finally:
                os._exit(code)
        os.close(wr)
        with os.fdopen(rd, "rb") as inp:
            data = inp.read()
        os.waitpid(pid, 0)
        kind, value = pickle.loads(data)
        if kind != "ok":
            raise RuntimeError(f"as {ident.name}:\n{value}")
        return value

    # ---- measurements ------------------------------------------------------------------------
    # Each returns (amount done, seconds, capped); the rate is amount / seconds. They run as the
    # section's user (see as_identity).

    def seq_read(self, path, cap):
        # Timed from the open, as the write is: a file system may open the file on the server
        # only at its first read, and the open's round trip then counts wherever it falls.
        buf = bytearray(MiB)
        done = 0
        start = time.monotonic()
        fd = os.open(path, os.O_RDONLY)
        capped = False
        try:
            while True:
                n = os.readv(fd, [buf])
                if n == 0:
                    break
                done += n
                if time.monotonic() - start > cap:
                    capped = True
                    break
        finally:
            os.close(fd)
        return done / 1e6, time.monotonic() - start, capped

    def seq_write(self, path, cap):
        # What `dd bs=1M conv=fsync` does: 1 MiB writes, fsync, close; timed to the end of close,
        # so data a file system still holds counts against it.
        start = time.monotonic()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        done = 0
        capped = False
        try:
            while done < BIG_SIZE:
                done += os.write(fd, self.chunk)
                if time.monotonic() - start > cap:
                    capped = True
                    break
            os.fsync(fd)
        finally:
            os.close(fd)
        return done / 1e6, time.monotonic() - start, capped

    def rand_read(self, path, cap):
        rnd = random.Random(11)
        blocks = BIG_SIZE // 4096
        done = 0
        start = time.monotonic()  # from the open, as the sequential read
        fd = os.open(path, os.O_RDONLY)
        capped = False
        try:
            while done < RANDOM_READS:
                if len(os.pread(fd, 4096, rnd.randrange(blocks) * 4096)) != 4096:
                    raise RuntimeError("short random read")
                done += 1
                if time.monotonic() - start > cap:
                    capped = True
                    break
        finally:
            os.close(fd)
        return done, time.monotonic() - start, capped

    def create(self, d, cap):
        os.mkdir(d)
        data = b"s" * SMALL_SIZE
        start = time.monotonic()
        done = 0
        while done < SMALL_FILES:
            fd = os.open(f"{d}/small-{done:05d}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, data)
            os.close(fd)
            done += 1
            if time.monotonic() - start > cap:
                break
        return done, time.monotonic() - start, done < SMALL_FILES

    def command(self, argv, cap):
        """A command run to its end or killed at the cap: (seconds, capped)."""
        start = time.monotonic()
        p = subprocess.Popen(argv, env=self.env)
        capped = False
        try:
            p.wait(timeout=cap)
        except subprocess.TimeoutExpired:
            # SIGKILL: a shell that starts the bench in the background leaves SIGINT ignored.
            p.kill()
            p.wait()
            capped = True
        seconds = time.monotonic() - start
        if not capped and p.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed with {p.returncode}")
        return seconds, capped

    def cp_r(self, d, cap):
        seconds, capped = self.command(["cp", "-r", self.small_src, d], cap)
        return 0, seconds, capped  # counted on the server's side

    def stat(self, d, cap):
        start = time.monotonic()
        done = 0
        while done < SMALL_FILES:
            if os.stat(f"{d}/small-{done:05d}").st_size != SMALL_SIZE:
                raise RuntimeError("wrong size of a small file")
            done += 1
            if time.monotonic() - start > cap:
                break
        return done, time.monotonic() - start, done < SMALL_FILES

    def unlink(self, d, cap):
        start = time.monotonic()
        done = 0
        while done < SMALL_FILES:
            os.unlink(f"{d}/small-{done:05d}")
            done += 1
            if time.monotonic() - start > cap:
                break
        return done, time.monotonic() - start, done < SMALL_FILES

    def ls(self, d, cap):
        start = time.monotonic()
        try:
            r = subprocess.run(["ls", "-l", d], stdout=subprocess.PIPE, env=self.env,
                               timeout=max(cap * 4, 60), check=True)
        except subprocess.TimeoutExpired:
            return 0, time.monotonic() - start, True
        seconds = time.monotonic() - start
        lines = r.stdout.count(b"\n") - 1
        if lines != LIST_ENTRIES:
            raise RuntimeError(f"ls -l showed {lines} entries")
        return lines, seconds, False

    def untar(self, d, cap):
        os.mkdir(d)
        seconds, capped = self.command(["tar", "-xf", self.tarball, "-C", d, "--no-same-owner",
                                        "--no-same-permissions"], cap)
        return 0, seconds, capped  # counted on the server's side

    def readback(self, d, cap):
        buf = bytearray(MiB)
        start = time.monotonic()
        done = 0
        for rel in self.tree_list:
            fd = os.open(f"{d}/{rel}", os.O_RDONLY)
            try:
                while os.readv(fd, [buf]) > 0:
                    pass
            finally:
                os.close(fd)
            done += 1
            if time.monotonic() - start > cap:
                break
        return done, time.monotonic() - start, done < len(self.tree_list)

    # ---- one row -----------------------------------------------------------------------------

    def key(self, rtt, row, who):
        return (rtt, self.section, row, who)

    def record(self, rtt, row, who, outcome, peak=None):
        amount, seconds, capped = outcome
        k = self.key(rtt, row, who)
        self.results.setdefault(k, []).append(
            (amount / seconds if seconds > 0 else 0.0, amount, seconds, capped))
        if peak is not None:
            self.memory[k] = max(self.memory.get(k, 0), peak)

    def measure_mount(self, rtt, row, who, cap, run):
        """One run of a row on one mount, with its preparation and clean-up on the server."""
        mnt = self.mountpoint(who)
        base = self.server_base(who)
        cold = {"seq_read", "rand_read", "stat", "ls", "readback"}
        count = None  # files to count on the server's side afterwards
        seq_cap = max(cap, self.seq_cap())
        if row == "seq_read":
            fn, args = self.seq_read, (f"{mnt}/big.bin", seq_cap)
        elif row == "seq_write":
            fn, args = self.seq_write, (f"{mnt}/written.bin", seq_cap)
        elif row == "rand_read":
            fn, args = self.rand_read, (f"{mnt}/big.bin", cap)
        elif row == "create":
            fn, args = self.create, (f"{mnt}/created-{run}", cap)
        elif row == "cp_r":
            fn, args, count = self.cp_r, (f"{mnt}/copied-{run}", cap), f"{base}/copied-{run}"
        elif row == "stat":
            fn, args = self.stat, (f"{mnt}/stat", cap)
        elif row == "unlink":
            fn, args = self.unlink, (f"{mnt}/unlink-{run}", cap)
        elif row == "ls":
            fn, args = self.ls, (f"{mnt}/many", cap)
        elif row == "untar":
            fn, args, count = self.untar, (f"{mnt}/unpacked-{run}", cap), \
                f"{base}/unpacked-{run}"
        elif row == "readback":
            fn, args = self.readback, (f"{mnt}/tree", cap)
        else:
            raise ValueError(row)
        if row in cold:
            self.remount(who, rtt)
        pids = self.fs_pids(who)
        for pid in pids:
            reset_peak(pid)
        amount, seconds, capped = self.as_identity(fn, *args)
        peak = sum(peak_kib(pid) for pid in pids)
        if count:
            amount = sum(len(files) for _, _, files in os.walk(count))
        self.record(rtt, row, who, (amount, seconds, capped), peak)
        log(f"  {rtt:>2} ms {self.section:4} {who:8} {row:10} {amount:10.1f} in "
            f"{seconds:6.2f} s" + (" (capped)" if capped else ""))
        leftover = {"seq_write": "written.bin", "create": f"created-{run}",
                    "cp_r": f"copied-{run}", "unlink": f"unlink-{run}",
                    "untar": f"unpacked-{run}"}.get(row)
        path = f"{base}/{leftover}"
        # A workload stopped at its cap may still have its last request on the way through the
        # mount: a file can appear in the folder while it is being removed, so try again.
        for attempt in range(50):
            try:
                if leftover and os.path.isdir(path):
                    shutil.rmtree(path)
                elif leftover and os.path.exists(path):
                    os.unlink(path)
                break
            except OSError:
                if attempt == 49:
                    raise
                time.sleep(0.1)

    def measure_ssh(self, rtt, row):
        """OpenSSH's own client on the same link and cipher: the transport's limit."""
        ident = self.identity()
        host = f"{self.user}@127.0.0.1"
        opts = self.ssh_options(rtt)

        def timed(name):
            if row == "seq_read":
                argv, stdin = ["ssh", *opts, host, "cat", f"{self.srv}/{name}"], os.devnull
            else:
                argv = ["ssh", *opts, host, f"cat > {self.srv}/up-{name}"]
                stdin = f"{self.state}/{name}"
            start = time.monotonic()
            with open(stdin, "rb") as inp:
                subprocess.run(argv, stdin=inp, stdout=subprocess.DEVNULL, check=True,
                               env=ident.env, **ident.popen_args())
            return time.monotonic() - start

        # The connection's set-up is timed on an empty file and taken off.
        seconds = max(timed("ssh.bin") - timed("empty"), 1e-6)
        for f in os.listdir(self.srv):
            if f.startswith("up-"):
                os.unlink(f"{self.srv}/{f}")
        self.record(rtt, row, SSH, (SSH_SIZE / 1e6, seconds, False))
        log(f"  {rtt:>2} ms {self.section:4} {SSH:8} {row:10} "
            f"{SSH_SIZE / 1e6 / seconds:8.1f} MB/s")

    def run(self):
        plan = parse_plan(self.args.plan)
        started = time.monotonic()
        for rtt, runs, cap in plan:
            for section in self.sections():
                self.section = section
                log(f"round-trip time {rtt} ms as {self.identity().name}: {runs} runs, "
                    f"at most {cap:g} s a measurement")
                self.credentials(rtt)
                # The files the unlink row removes, one folder per run, put there by the server
                # before the mount: a file system may answer for a folder it listed from that
                # listing for a while, so files added behind its back later would not be seen.
                for who in self.mounts:
                    for i in range(runs):
                        self.small_files(f"{self.server_base(who)}/unlink-{i}")
                for who in self.mounts:
                    self.mount(who, rtt)
                for row in self.args.rows:
                    contenders = self.mounts + ([SSH] if row in SSH_ROWS else [])
                    for i in range(runs):
                        # Rotate who goes first, so no side always follows the same one.
                        shift = i % len(contenders)
                        for who in contenders[shift:] + contenders[:shift]:
                            if who == SSH:
                                self.measure_ssh(rtt, row)
                            else:
                                self.measure_mount(rtt, row, who, cap, i)
                for who in self.mounts:
                    self.unmount(who)
        self.section = "root"
        self.elapsed = time.monotonic() - started
        self.plan = plan
        self.tree = (self.tree_files, self.tree_bytes)

    def save(self, path):
        raw = {
            "plan": self.plan, "elapsed": self.elapsed, "tree": self.tree,
            "machine": self.machine_lines, "command": self.args.command,
            "results": [[list(k), v] for k, v in self.results.items()],
            "memory": [[list(k), v] for k, v in self.memory.items()],
            "readahead": self.readahead, "readahead_kb": self.args.readahead_kb,
            "seq_cap": self.seq_cap(),
            "user": self.identities["user"].name if "user" in self.identities else None,
        }
        with open(path, "w") as f:
            json.dump(raw, f, indent=1)

    def load(self, path):
        with open(path) as f:
            raw = json.load(f)
        self.plan = [tuple(p) for p in raw["plan"]]
        self.elapsed = raw["elapsed"]
        self.tree = tuple(raw["tree"])
        self.machine_lines = raw["machine"]
        self.args.command = raw["command"]
        self.results = {tuple(k): [tuple(x) for x in v] for k, v in raw["results"]}
        self.memory = {tuple(k): v for k, v in raw["memory"]}
        self.readahead = raw.get("readahead", {})
        self.args.readahead_kb = raw.get("readahead_kb", DEFAULT_READAHEAD_KB)
        self.args.seq_cap = raw.get("seq_cap", 0)
        self.bench_user = raw.get("user")

    # ---- report ------------------------------------------------------------------------------

    def rates(self, rtt, section, row, who):
        return [v[0] for v in self.results.get((rtt, section, row, who), [])]

    def cell(self, rtt, section, row, who):
        values = self.results.get((rtt, section, row, who))
        if not values:
            return ""
        rates = [v[0] for v in values]
        text = fmt(statistics.median(rates))
        if len(rates) > 1:
            text += f" ({fmt(min(rates))}–{fmt(max(rates))})"
        if any(v[3] for v in values):
            text += " †"
        return text

    def ratio(self, rtt, section, row, who, other, factor=1.0):
        """(median ratio, verdict) of Veldrin against another side; None when not measured."""
        a = self.rates(rtt, section, row, who)
        b = self.rates(rtt, section, row, other)
        if not a or not b or not statistics.median(b):
            return None
        r = statistics.median(a) / statistics.median(b)
        scaled = [x * factor for x in b]
        if len(a) < 2 or len(b) < 2:
            verdict = "one run"
        elif level(a, scaled):
            verdict = "level"
        elif statistics.median(a) > statistics.median(scaled):
            verdict = "ahead"
        else:
            verdict = "behind"
        return r, verdict

    def ratio_text(self, rtt, section, row, other):
        got = self.ratio(rtt, section, row, "veldrin", other)
        if got is None:
            return ""
        r, verdict = got
        return f"**{r:.2f}** {verdict}"

    def label(self, rtt, section, key):
        """The row's label, saying how much was done when a run stopped at its time cap."""
        label, amount_unit = next((r[1], r[3]) for r in ROWS if r[0] == key)
        capped = []
        for who in self.mounts:
            values = self.results.get((rtt, section, key, who), [])
            if any(v[3] for v in values):
                done = statistics.median(v[1] for v in values)
                capped.append(f"{who} {done:,.0f} {amount_unit}")
        if capped:
            label += " — stopped at the time cap after " + ", ".join(capped) + " (median)"
        return label

    def machine(self):
        cpu = "?"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        mem = "?"
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal"):
                    mem = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"

        def version(argv, prefix=""):
            r = subprocess.run(argv, capture_output=True, text=True)
            lines = (r.stdout + r.stderr).strip().splitlines()
            return next((line for line in lines if line.startswith(prefix)), lines[0])
        return [
            f"- Kernel: `{' '.join(platform.uname())}`",
            f"- CPU: {cpu}, {os.cpu_count()} cores; RAM {mem}",
            f"- OpenSSH: {version(['ssh', '-V'])}; {version(['sshfs', '--version'], 'SSHFS')}; "
            f"{version(['fusermount3', '--version'])}",
            f"- Date: {datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}",
            f"- Built from: {self.revision()}",
        ]

    def revision(self):
        # Judged when the run starts, before it writes any result into the tree.
        here = os.path.dirname(os.path.abspath(__file__))
        head = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip() or "?"
        dirty = subprocess.run(["git", "-C", here, "status", "--porcelain",
                                "--untracked-files=no"], capture_output=True, text=True).stdout
        return f"commit {head}" + (" with uncommitted changes in the tree" if dirty else "")

    def section_title(self, section):
        if section == "root":
            return f"as root, readahead of every mount set to {self.args.readahead_kb} KiB"
        user = getattr(self, "bench_user", None) or BENCH_USER
        return f"as the ordinary user {user}, the kernel's readahead left as it is"

    def readahead_text(self):
        parts = []
        for section in SECTIONS:
            seen = {k.split()[1]: v for k, v in self.readahead.items()
                    if k.split()[0] == section}
            if not seen:
                continue
            values = {kb for v in seen.values() for kb in v}
            desc = ", ".join(f"{w} {'/'.join(str(kb) for kb in v)} KiB"
                             for w, v in sorted(seen.items()))
            same = "the same for all" if len(values) == 1 else "NOT the same for all"
            parts.append(f"{section}: {desc} ({same})")
        return "; ".join(parts)

    def report(self):
        sections = [s for s in SECTIONS if any(k[1] == s for k in self.results)]
        lines = [
            "# Veldrin against sshfs and OpenSSH on loopback",
            "",
            f"Made by `{self.args.command}` in {self.elapsed / 60:.1f} minutes.",
            "",
            "## Machine",
            "",
            *self.machine_lines,
            "",
            "## Set-up",
            "",
            "- One OpenSSH server (sshd with its own config, `/usr/lib/openssh/sftp-server`) on "
            "127.0.0.1; the served files lie in tmpfs (`/dev/shm`), so the server's disk does "
            "not count. Every client logs in as the same server account.",
            "- Round-trip times above 0 ms come from `veldrin-delay-proxy` (bench/DelayProxy.cpp) "
            "between client and server: each direction holds the bytes for half the round-trip "
            "time, order and throughput kept. TCP itself runs on loopback on both sides of the "
            "proxy, so only the delay is added, no loss and no bandwidth limit.",
            f"- Veldrin: `veldrin-sftp -f sftp://{self.user}@127.0.0.1:PORT/… MOUNTPOINT`, no "
            "options (its own cipher list: aes256-gcm@openssh.com first); credentials and the "
            "host key come from `veldrin login` and `veldrin trust` in the mounting user's own "
            "session bus and keyring.",
            "- sshfs: its defaults plus `-o IdentityFile=…,StrictHostKeyChecking=no,"
            f"UserKnownHostsFile=/dev/null,Ciphers={CIPHER},BatchMode=yes,Compression=no` "
            "and `-F /dev/null`, so both use the same cipher.",
            f"- OpenSSH's client (**ssh** column): `ssh -c {CIPHER} host cat FILE >/dev/null` "
            "for the sequential read, `ssh host 'cat > FILE' <FILE` for the sequential write, "
            f"of a {SSH_SIZE // MiB} MiB file (the first part of the mounts' file), "
            "through the same delay proxy, run by the same user as the mounts; the time of the "
            "same command on an empty file (connection set-up) is taken off.",
            "- Two sections per round-trip time. **As root**: right after every mount the "
            "kernel's readahead limit of that mount (`/sys/class/bdi/…/read_ahead_kb`) is set "
            f"to {self.args.readahead_kb} KiB, for Veldrin and sshfs alike. **As an ordinary "
            "user**: both file systems are mounted by an unprivileged account through "
            "`fusermount3` and the workloads run as that account; nobody changes the readahead "
            "(only root may), so the kernel's default applies to both. Values read back after "
            f"each mount: {self.readahead_text()}.",
            "- Order: within a row, the contenders take turns run by run (Veldrin, sshfs, ssh; "
            "the first place rotates), so load from other work on the machine falls on every "
            "side of a row alike.",
            "- Cold: before each run of a row marked cold the file system is unmounted and "
            "mounted again, so neither the kernel's cache of the mount nor the file system's "
            "own caches hold anything (the served files lie in tmpfs, always in memory).",
            "- Rows: sequential read with 1 MiB `read` calls, timed from the open; sequential "
            "write with 1 MiB `write` calls followed by `fsync`, timed from open to the end of "
            f"`close` (what `dd bs=1M conv=fsync` does); {RANDOM_READS:,} random 4 KiB `pread`s "
            "at 4 KiB-aligned offsets of the 256 MiB file, timed from the open (a file system "
            "may open a file on the server at its first read rather than at `open`, so the "
            "open's round trip is counted on both sides wherever it falls); "
            f"{SMALL_FILES:,} files of {SMALL_SIZE} bytes created (open, write, close) in a new "
            f"folder; `cp -r` of a local folder of {SMALL_FILES:,} such files; `stat` of {SMALL_FILES:,} files that the server "
            f"already holds, after a remount; `unlink` of {SMALL_FILES:,} files of a folder the "
            "server held before the mount and the mount has not looked into (so each name is "
            "looked up first); `ls -l` of a "
            f"folder of {LIST_ENTRIES:,} files; `tar -xf` of a tarball of {self.tree[0]:,} "
            f"files ({self.tree[1] / 1e6:.1f} MB; C, C++, kernel, glib and OpenSSL headers of "
            "this machine, made deterministically) onto the mount; reading every file of that "
            "tree back (open, read, close) after a remount. Files made by `cp -r` and `tar` "
            "are counted on the server afterwards.",
            "- Every figure is a rate (bigger is better): the median over the runs, with the "
            "lowest and highest run in brackets. **V / s** is Veldrin's median divided by "
            "sshfs's, **V / ssh** divided by OpenSSH's client's. **ahead** or **behind** only "
            "when every run of one side beats every run of the other; where the ranges "
            "overlap the row is **level**, whatever the ratio of the medians. A single run "
            "shows no spread and gets no verdict.",
            "- † a run stopped at its time cap before the end of the workload: the rate is "
            "over what was done in that time, and the row's label says how much that was. The "
            "sequential rows may run longer than the plan's cap, at least "
            f"{self.seq_cap():g} s, so that the start of a transfer does not dominate them.",
            "- Peak RSS: `VmHWM` over the row (reset with `clear_refs` before each run), the "
            "largest over the runs: of veldrin-sftp; of sshfs plus the `ssh` process it starts "
            "(sshfs forks it twice, so it is found by its command line, owner and socket, not "
            "as a child of sshfs), "
            "which does the encryption that Veldrin does in-process.",
            "",
        ]
        for rtt, runs, cap in self.plan:
            for section in sections:
                lines += [f"## {rtt} ms round-trip time, {self.section_title(section)} "
                          f"({runs} runs, cap {cap:g} s per measurement, "
                          f"{max(cap, self.seq_cap()):g} s for the sequential rows)", "",
                          "| Row | unit | Veldrin | sshfs | V / s | ssh | V / ssh | "
                          "Veldrin peak RSS | sshfs+ssh peak RSS |",
                          "|---|---|---:|---:|---|---:|---|---:|---:|"]
                for key, _, unit, _ in ROWS:
                    vm = self.memory.get((rtt, section, key, "veldrin"), 0) / 1024
                    sm = self.memory.get((rtt, section, key, "sshfs"), 0) / 1024
                    lines.append(
                        f"| {self.label(rtt, section, key)} | {unit} | "
                        f"{self.cell(rtt, section, key, 'veldrin')} | "
                        f"{self.cell(rtt, section, key, 'sshfs')} | "
                        f"{self.ratio_text(rtt, section, key, 'sshfs')} | "
                        f"{self.cell(rtt, section, key, SSH)} | "
                        f"{self.ratio_text(rtt, section, key, SSH)} | "
                        f"{vm:.1f} MiB | {sm:.1f} MiB |")
                lines.append("")
        lines += self.amounts(sections)
        lines += self.findings(sections)
        lines += self.targets(sections)
        lines += self.comparison(sections)
        if self.args.notes and os.path.exists(self.args.notes):
            with open(self.args.notes) as f:
                lines += ["", f.read().rstrip(), ""]
        with open(self.args.out, "w") as f:
            f.write("\n".join(lines) + "\n")
        log("wrote", self.args.out)

    def amounts(self, sections):
        lines = ["## Amounts", "",
                 "Median amount done and time taken per measurement (MB, reads, files or "
                 "entries).", "",
                 "| RTT | as | Row | Veldrin | sshfs |", "|---:|---|---|---|---|"]
        for rtt, _, _ in self.plan:
            for section in sections:
                for key, label, _, _ in ROWS:
                    cells = []
                    for who in MOUNTS:
                        values = self.results.get((rtt, section, key, who), [])
                        if values:
                            cells.append(f"{statistics.median(v[1] for v in values):,.0f} in "
                                         f"{statistics.median(v[2] for v in values):.2f} s")
                        else:
                            cells.append("")
                    lines.append(f"| {rtt} ms | {section} | {label} | {cells[0]} | "
                                 f"{cells[1]} |")
        return lines + [""]

    def findings(self, sections):
        """What this run's figures say, written from them."""
        lines = ["## Findings of this run", "",
                 "Written from the figures above by bench/bench.py; a row counts as ahead or "
                 "behind only when the runs do not overlap.", ""]
        names = {key: label for key, label, _, _ in ROWS}
        for rtt, runs, _ in self.plan:
            for section in sections:
                groups = {"ahead": [], "level": [], "behind": [], "one run": []}
                for key in ROW_KEYS:
                    got = self.ratio(rtt, section, key, "veldrin", "sshfs")
                    if got:
                        groups[got[1]].append(f"{names[key]} ({got[0]:.2f})")
                parts = [f"{verdict if verdict != 'one run' else 'not judged (one run)'} in "
                         f"{len(rows)} ({'; '.join(rows)})"
                         for verdict, rows in groups.items() if rows]
                line = (f"- {rtt} ms, {section}: against sshfs, Veldrin is "
                        + ", ".join(parts) + ".")
                ssh_parts = []
                for key in sorted(SSH_ROWS, key=ROW_KEYS.index):
                    got = self.ratio(rtt, section, key, "veldrin", SSH)
                    if got:
                        ssh_parts.append(f"{names[key]} {got[0]:.2f}× ({got[1]})")
                if ssh_parts:
                    line += " Against OpenSSH's client: " + "; ".join(ssh_parts) + "."
                lines.append(line)
        for who, title in (("veldrin", "veldrin-sftp"), ("sshfs", "sshfs with its ssh")):
            peaks = [(v, k) for k, v in self.memory.items() if k[3] == who]
            if peaks:
                top, k = max(peaks)
                low = min(v for v, _ in peaks)
                lines.append(f"- Peak RSS of {title}: {low / 1024:.1f} to {top / 1024:.1f} MiB "
                             f"over all rows; the highest in {names[k[2]]} at {k[0]} ms, "
                             f"{k[1]}.")
        return lines + [""]

    def targets(self, sections):
        lines = ["## Targets", "",
                 "Each target compared with this run: **met** when every Veldrin run beats "
                 "every run of the other side times the factor, **not met** when every one falls "
                 "short, **level** when the ranges overlap.", "",
                 "| RTT | as | Row | target | median ratio | |", "|---:|---|---|---|---:|---|"]
        names = {key: label for key, label, _, _ in ROWS}
        verdicts = {"ahead": "met", "behind": "not met", "level": "level",
                    "one run": "not judged (one run)"}
        for rtt, _, _ in self.plan:
            for section in sections:
                listed = set()
                for rows, rtts, other, factor in TARGETS:
                    if rtts is not None and rtt not in rtts:
                        continue
                    for key in rows:
                        if (key, other, factor) in listed:
                            continue
                        listed.add((key, other, factor))
                        got = self.ratio(rtt, section, key, "veldrin", other, factor)
                        if got is None:
                            continue
                        lines.append(f"| {rtt} ms | {section} | {names[key]} | ≥ {factor:g}× "
                                     f"{other} | {got[0]:.2f} | {verdicts[got[1]]} |")
                peak = max((v for k, v in self.memory.items()
                            if k[0] == rtt and k[1] == section and k[3] == "veldrin"),
                           default=None)
                if peak is not None:
                    ok = "met" if peak <= MEMORY_TARGET_MIB * 1024 else "not met"
                    lines.append(f"| {rtt} ms | {section} | peak RSS of veldrin-sftp, every row "
                                 f"| ≤ {MEMORY_TARGET_MIB} MiB | {peak / 1024:.1f} MiB | {ok} |")
        return lines + [""]

    def comparison(self, sections):
        """The current build against the earlier one (--baseline), when it was measured."""
        if not any(k[3] == "before" for k in self.results):
            return []
        lines = ["## This build against the earlier one", "",
                 "Both builds mounted side by side and measured in the same runs, row by row. "
                 "**after / before** above 1 means the current build is faster. The range is the "
                 "lowest and highest rate of the runs; where the two ranges overlap the rows are "
                 "level.", ""]
        for rtt, runs, cap in self.plan:
            for section in sections:
                lines += [f"### {rtt} ms, {section} ({runs} runs)", "",
                          "| Row | unit | before | range | after | range | after / before | |",
                          "|---|---|---:|---|---:|---|---:|---|"]
                for key, label, unit, _ in ROWS:
                    b = self.rates(rtt, section, key, "before")
                    a = self.rates(rtt, section, key, "veldrin")
                    if not a or not b:
                        continue
                    mb, ma = statistics.median(b), statistics.median(a)
                    verdict = "level" if level(a, b) else ("faster" if ma > mb else "slower")
                    lines.append(f"| {label} | {unit} | {mb:,.1f} | {min(b):,.1f}–{max(b):,.1f} "
                                 f"| {ma:,.1f} | {min(a):,.1f}–{max(a):,.1f} | "
                                 f"{ma / mb if mb else 0:.2f} | {verdict} |")
                lines.append("")
        return lines

    def cleanup(self):
        for who in list(self.mount_procs):
            self.unmount(who)
        for section in SECTIONS:
            self.section = section
            for who in self.mounts:
                if is_mounted(self.mountpoint(who)):
                    subprocess.run(["fusermount3", "-u", "-z", self.mountpoint(who)])
        self.section = "root"
        for _, p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if os.path.exists(self.state) and not self.args.keep:
            shutil.rmtree(self.state, ignore_errors=True)


def parse_plan(text):
    plan = [(int(r), int(n), float(c)) for r, n, c in (p.split(":") for p in text.split(","))]
    for rtt, runs, cap in plan:
        if runs < 1 or cap <= 0 or rtt < 0:
            raise SystemExit(f"bench: bad plan entry {rtt}:{runs}:{cap}")
    return plan


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin", required=True, help="folder with veldrin, veldrin-sftp and "
                    "veldrin-delay-proxy")
    ap.add_argument("--out", required=True)
    ap.add_argument("--plan", default=DEFAULT_PLAN,
                    help="RTT:RUNS:CAP,... (milliseconds, runs, seconds per measurement)")
    ap.add_argument("--sections", default=",".join(SECTIONS),
                    help="root, user or both (comma-separated): who mounts")
    ap.add_argument("--seq-cap", type=float, default=DEFAULT_SEQ_CAP,
                    help="seconds the sequential rows may run at least, whatever the plan's cap")
    ap.add_argument("--rows", default=",".join(ROW_KEYS),
                    help="the rows to measure (comma-separated), for a quick look at a few")
    ap.add_argument("--readahead-kb", type=int, default=DEFAULT_READAHEAD_KB,
                    help="readahead set on every mount in the root rows")
    ap.add_argument("--command", default="bench/run.sh")
    ap.add_argument("--baseline", help="folder with an earlier build's veldrin-sftp, measured "
                    "beside the current one")
    ap.add_argument("--notes", help="method notes appended to the results (no figures)")
    ap.add_argument("--keep", action="store_true", help="keep the state folder")
    ap.add_argument("--raw", help="where the measured figures are saved as JSON")
    ap.add_argument("--report-only", action="store_true",
                    help="write the table again from the figures saved with --raw")
    args = ap.parse_args()
    args.rows = [r for r in args.rows.split(",") if r]
    if not args.rows or any(r not in ROW_KEYS for r in args.rows):
        sys.exit(f"bench: --rows takes some of {','.join(ROW_KEYS)}")
    args.sections = [s for s in args.sections.split(",") if s]
    if not args.sections or any(s not in SECTIONS for s in args.sections):
        sys.exit("bench: --sections takes root, user or both")
    if args.report_only:
        bench = Bench(args)
        bench.load(args.raw)
        bench.report()
        return
    if os.getuid() != 0:
        sys.exit("bench: run as root (readahead and the ordinary user's rows)")
    parse_plan(args.plan)
    bench = Bench(args)
    # Before anything is written into the tree: the state of the tree this run measures.
    bench.machine_lines = bench.machine()

    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    try:
        bench.setup()
        bench.run()
        if args.raw:
            bench.save(args.raw)
        bench.report()
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
