#!/usr/bin/env python3
"""Veldrin against sshfs, rclone mount and OpenSSH's own client, side by side, on one loopback
server.

Started by bench/run.sh, which builds the executables first. Needs root (for setting both
mounts' readahead alike and running the ordinary user's rows) and the Debian packages of
scripts/setup.sh. Everything it starts lives in a private state folder in /dev/shm and is stopped
at the end.

Every round-trip time is measured twice: as root, with the kernel's readahead of both mounts set
to the same value, and as an ordinary user (created when missing), whose mounts keep the
kernel's default because no side may raise it. Within a row the contenders take turns run by
run (in a rotating order), so load from other work on a shared machine falls on all of them
alike.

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
SMALL_FILES = 2000
SMALL_SIZE = 512
LIST_ENTRIES = 10000
RANDOM_READS = 2000
CIPHER = "aes256-gcm@openssh.com"
# The source tree for the unpack rows: C, C++ and kernel headers of the machine.
TREE_PARTS = ["c++", "linux", "x86_64-linux-gnu", "glib-2.0", "openssl"]
# The unprivileged account that mounts in the ordinary user's rows.
BENCH_USER = "veldrinbench"
# 0 ms is left out of the default plan: the goals are at 20 and 50 ms, and the time goes to those
# (pass --plan 0:3:1,... for it). With 1 s caps (every measurement still counts at least
# MIN_ITEMS items, which at 50 ms takes longer than the cap in most rows) the whole plan is
# estimated at about an hour on this project's machine under the load of other work, most of
# it in the tree walks at 50 ms and in the waits for rclone's uploads; results.md says how long
# the run took. Rows that stop part-way say how much they did.
DEFAULT_PLAN = "20:3:1,50:3:1"
DEFAULT_READAHEAD_KB = 1024
# The sequential rows run at least this long (unless the file ends first): over a few seconds
# only, the start of a transfer (connection and window ramping up, a file system's first
# requests) weighs more than the steady rate a user copying a large file sees.
DEFAULT_SEQ_CAP = 1.5

# Veldrin's mount options, all in one place (passed as `-o a,b`); empty: its defaults.
# --veldrin-options replaces them for one run.
VELDRIN_OPTIONS = []
MOUNTS = ["veldrin", "sshfs", "rclone", "rclone-w"]
# The ordinary user's rows leave rclone's write cache out, to keep the full run within its
# time (its writing rows wait for the uploads; the rows as root show it).
USER_MOUNTS = ["veldrin", "sshfs", "rclone"]
# rclone mount of an sftp remote in the two cache modes its users run.
RCLONE_CACHE = {"rclone": "off", "rclone-w": "writes"}
# The rows whose data goes through rclone's write cache; in the others (they only read, list
# or remove) both modes run the same code and measured alike, so the write cache is measured
# in these only.
CACHED_ROWS = {"seq_write", "par_write2", "par_write4", "create", "cp_r", "untar"}
NAMES = {"veldrin": "Veldrin", "sshfs": "sshfs", "rclone": "rclone off",
         "rclone-w": "rclone writes", "before": "before", "ssh": "ssh"}
SECTIONS = ["root", "user"]
SSH = "ssh"  # OpenSSH's own client, where a row has an equivalent command
# Every measurement counts at least this many items (reads, files, entries) unless the
# workload ends first or the upper bound stops it.
MIN_ITEMS = 30
# The item of the rows that move bytes: what cat reads at once.
BLOCK = 128 * 1024
DEFAULT_BOUND = 20.0
# The tree walks run to their end: their bound is this many times the other rows'.
TREE_BOUND_FACTOR = 4
# The source tree with links for the tree-walk rows: a git repository checked out on the server.
REPO_PARTS = ["openssl", "nlohmann", "gtest", "uriparser"]
ROWS = [
    # key, label (the whole workload), unit of the rate, unit of the amount
    ("seq_read", "sequential read of 256 MiB (1 MiB reads), cold", "MB/s", "MB"),
    ("read_128k", "sequential read of 256 MiB with 128 KiB reads, cold", "MB/s", "MB"),
    ("cat", "`cat` of the 256 MiB file, cold", "MB/s", "MB"),
    ("cp_big", "`cp` of the 256 MiB file to local tmpfs, cold", "MB/s", "MB"),
    ("seq_write", "sequential write of 256 MiB, fsync, timed to the end of close", "MB/s", "MB"),
    ("par_read2", "2 parallel readers of different 256 MiB files, cold", "MB/s", "MB"),
    ("par_read4", "4 parallel readers of different 256 MiB files, cold", "MB/s", "MB"),
    ("par_write2", "2 parallel writers of different files, fsync", "MB/s", "MB"),
    ("par_write4", "4 parallel writers of different files, fsync", "MB/s", "MB"),
    ("rand_read", f"{RANDOM_READS:,} random 4 KiB reads, cold", "reads/s", "reads"),
    ("create", f"create {SMALL_FILES:,} small files", "files/s", "files"),
    ("cp_r", f"cp -r of {SMALL_FILES:,} small files into the mount", "files/s", "files"),
    ("cp_r_out", f"cp -r of {SMALL_FILES:,} small files out of the mount to local tmpfs, cold",
     "files/s", "files"),
    ("stat", f"stat {SMALL_FILES:,} files, cold", "files/s", "files"),
    ("unlink", f"unlink {SMALL_FILES:,} files", "files/s", "files"),
    ("ls", f"ls -l of {LIST_ENTRIES:,} entries, cold", "entries/s", "entries"),
    ("find", "`find` over the source tree with links, cold", "entries/s", "entries"),
    ("du", "`du -s` of the source tree with links, cold", "entries/s", "entries"),
    ("ls_lR", "`ls -lR` of the source tree with links, cold", "entries/s", "entries"),
    ("git_status", "`git status` in the source tree with links, cold", "files/s", "files"),
    ("untar", "unpack the source tarball", "files/s", "files"),
    ("readback", "read the unpacked tree back, cold", "files/s", "files"),
]
ROW_KEYS = [r[0] for r in ROWS]
# OpenSSH's client measured in these rows; the read rows with another read size are compared
# with the same runs.
SSH_ROWS = {"seq_read", "seq_write"}
SSH_OF = {"seq_read": "seq_read", "read_128k": "seq_read", "cat": "seq_read",
          "cp_big": "seq_read",
          "seq_write": "seq_write"}
COLD = {"seq_read", "read_128k", "cat", "cp_big", "par_read2", "par_read4", "rand_read", "stat", "ls",
        "readback", "cp_r_out", "find", "du", "ls_lR", "git_status"}
TREE_ROWS = ["find", "du", "ls_lR", "git_status"]
# The goals: (rows, compared with, factor). Met only when every Veldrin run beats every run of
# the other side times the factor, at 20 and 50 ms, in both sections.
GOAL_RTTS = [20, 50]
GOALS = [
    (TREE_ROWS, "sshfs", 3.0),
    (TREE_ROWS, "rclone", 1.0),
    (["seq_write"], "sshfs", 1.5),
    (["seq_write"], SSH, 1.3),
    (["par_write2"], "sshfs", 2.0),
    (["create", "untar", "cp_r", "cp_r_out"], "sshfs", 2.0),
    (["read_128k", "cat", "cp_big"], SSH, 1.5),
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


def count_files(d):
    return sum(len(f) for _, _, f in os.walk(d))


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
        # Its own folder per run: other benches may run on the same machine at the same time.
        self.state = f"/dev/shm/veldrin-bench-{os.getuid()}-{os.getpid()}"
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
        self.walk_errors = []  # what the current tree walk met (see command)
        self.blksize = {}  # who -> st_blksize of the big file on its mount
        self.walk_notes = {}  # "rtt section row who" -> what the tree walks met
        # "before": an earlier build of veldrin-sftp measured in the same runs, row by row
        # beside the current one, so that a change is compared under the same load.
        baseline = getattr(args, "baseline", None)
        chosen = getattr(args, "contenders", None) or MOUNTS
        self.mounts = [w for w in MOUNTS if w in chosen] + (["before"] if baseline else [])
        self.section = "root"
        self.identities = {}

    # ---- set-up ----------------------------------------------------------------------------

    def start(self, name, argv, **kw):
        kw.setdefault("env", self.env)
        p = subprocess.Popen(argv, **kw)
        self.procs.append((name, p))
        return p

    def setup(self):
        # What runs that were killed left behind (their process is gone); mounts first, so
        # that no file is removed through one.
        prefix = f"veldrin-bench-{os.getuid()}-"
        for name in os.listdir("/dev/shm"):
            if not name.startswith(prefix) or not name[len(prefix):].isdigit():
                continue
            if os.path.exists(f"/proc/{name[len(prefix):]}"):
                continue
            old = f"/dev/shm/{name}"
            with open("/proc/self/mounts") as f:
                left = [line.split()[1] for line in f
                        if line.split()[1].startswith(old + "/")]
            for mnt in left:
                subprocess.run(["fusermount3", "-u", "-z", mnt], capture_output=True)
            shutil.rmtree(old, ignore_errors=True)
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

    def section_mounts(self):
        """The mounts measured in the current section."""
        if self.section == "root":
            return self.mounts
        return [w for w in self.mounts if w in USER_MOUNTS or w == "before"]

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
        # Four different large files: the sequential rows read the first, the parallel
        # readers one each.
        for i in range(4):
            with open(f"{s}/{self.big_name(i)}", "wb") as f:
                rnd = random.Random(7 + 100 * i)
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
        self.make_repo()
        # The folder of small files that cp -r copies onto the mount.
        self.small_src = f"{self.pub}/small"
        self.small_files(self.small_src)
        for section in self.sections():
            for who in self.mounts:
                base = self.server_base(who, section)
                os.makedirs(f"{base}/many")
                for i in range(4):
                    os.link(f"{s}/{self.big_name(i)}", f"{base}/{self.big_name(i)}")
                subprocess.run(["cp", "-a", self.repo_local, f"{base}/repo"], check=True)
                for i in range(LIST_ENTRIES):
                    with open(f"{base}/many/entry-{i:05d}", "wb") as f:
                        f.write(b"x" * (i % 100))
                shutil.copytree(self.tree_local, f"{base}/tree", copy_function=os.link)
                self.small_files(f"{base}/stat")
        os.link(f"{s}/big.bin", f"{self.srv}/big.bin")  # what OpenSSH's client reads

    def make_repo(self):
        """A checked-out git repository with links, the same on every run: the headers of
        REPO_PARTS committed with fixed names and dates, plus links to files, to folders and
        to nothing."""
        s = self.state
        repo = self.repo_local = f"{s}/repo-src"
        os.makedirs(repo)
        files = []
        for part in REPO_PARTS:
            root = os.path.join("/usr/include", part)
            for d, dirs, names in os.walk(root):
                dirs.sort()
                for name in sorted(names):
                    full = os.path.join(d, name)
                    if os.path.isfile(full) and not os.path.islink(full):
                        files.append(os.path.relpath(full, "/usr/include"))
        for rel in files:
            os.makedirs(os.path.dirname(f"{repo}/{rel}"), exist_ok=True)
            shutil.copyfile(f"/usr/include/{rel}", f"{repo}/{rel}")
        links = 0
        # Every tenth file gets a link beside it; every folder with subfolders a link to its
        # first subfolder (no link to a folder above it: a client that follows links would walk
        # in circles), and every folder one link that points nowhere.
        for rel in files[::10]:
            os.symlink(os.path.basename(rel), f"{repo}/{rel}.link")
            links += 1
        folders = sorted({os.path.dirname(rel) for rel in files})
        for rel in folders:
            subs = sorted(e.name for e in os.scandir(f"{repo}/{rel}") if e.is_dir())
            if subs:
                os.symlink(subs[0], f"{repo}/{rel}/{subs[0]}.dirlink")
                links += 1
            os.symlink("missing-target", f"{repo}/{rel}/dangling.link")
            links += 1
        env = dict(self.env, GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="bench@localhost",
                   GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="bench@localhost",
                   GIT_AUTHOR_DATE="1700000000 +0000", GIT_COMMITTER_DATE="1700000000 +0000",
                   GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
        for argv in (["git", "init", "-q", "-b", "main"], ["git", "add", "-A"],
                     ["git", "commit", "-q", "-m", "headers"], ["git", "gc", "-q", "--prune=now"]):
            subprocess.run(argv, cwd=repo, env=env, check=True)
        # Fixed times for the checked-out files, so every copy is alike.
        for d, dirs, names in os.walk(repo):
            if ".git" in dirs:
                dirs.remove(".git")
            for name in names:
                os.utime(os.path.join(d, name), (1700000000, 1700000000), follow_symlinks=False)
        subprocess.run(["git", "update-index", "--refresh", "-q"], cwd=repo, env=env)
        shutil.copy2(f"{repo}/.git/index", f"{s}/repo-index")
        self.repo_files = len(files) + links
        # Entries below the top folder, as find lists them (its .git folder included).
        self.repo_entries = sum(len(dirs) + len(names) for _, dirs, names in os.walk(repo))
        log(f"source tree: {len(files)} files, {links} links, {len(folders)} folders, "
            f"{self.repo_entries} entries with .git")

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
            # A keyring that ended is started again where a mount needs it (restart_keyring).
            if p.poll() is not None and name != "gnome-keyring":
                raise RuntimeError(f"{name} ended (exit {p.returncode}); logs in {self.state}")

    def restart_keyring(self, rtt):
        """Starts the section's keyring again on its bus, when something on the machine ended
        it (the bus then starts a locked one of its own), and stores the credentials again."""
        ident = self.identity()
        base = self.state if ident.root else f"{self.state}/user"
        password = b"veldrin-bench" if ident.root else b"veldrin-bench-user"
        with open(f"{base}/keyring.log", "ab") as out:
            keyring = self.start("gnome-keyring", ["gnome-keyring-daemon", "--replace",
                                                   "--unlock", "--components=secrets",
                                                   "--foreground"],
                                 stdin=subprocess.PIPE, stdout=out, stderr=out, env=ident.env,
                                 **ident.popen_args())
        keyring.stdin.write(password + b"\n")
        keyring.stdin.close()
        time.sleep(1)
        self.credentials(rtt)

    def credentials(self, rtt):
        self.check_services()
        ident = self.identity()
        for who in self.section_mounts():
            if who not in ("veldrin", "before"):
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

    def mount(self, who, rtt, retry=True):
        ident = self.identity()
        mnt = self.mountpoint(who)
        os.makedirs(mnt, exist_ok=True)
        if not ident.root:
            os.chown(mnt, ident.uid, ident.gid)
        if who in ("veldrin", "before"):
            folder = self.bin if who == "veldrin" else os.path.abspath(self.args.baseline)
            argv = [f"{folder}/veldrin-sftp", "-f", self.url(rtt, who), mnt]
            if self.veldrin_options():
                argv[2:2] = ["-o", ",".join(self.veldrin_options())]
        elif who in RCLONE_CACHE:
            # An sftp remote given wholly by flags (no config file), key authentication, the
            # server's key checked against a known_hosts file, no shell commands on the server
            # (no probing of the shell, no hash commands).
            cache = f"{self.state}/rclone-cache-{self.section}-{who}"
            shutil.rmtree(cache, ignore_errors=True)
            os.makedirs(cache)
            if not ident.root:
                os.chown(cache, ident.uid, ident.gid)
            argv = ["rclone", "mount", f":sftp:{self.server_base(who)}", mnt,
                    "--config", f"{self.state}/rclone.conf",
                    "--sftp-host", "127.0.0.1", "--sftp-port", str(self.port_for(rtt)),
                    "--sftp-user", self.user, "--sftp-key-file", self.key_file(),
                    "--sftp-known-hosts-file", self.known_hosts(rtt),
                    "--sftp-shell-type", "none", "--sftp-disable-hashcheck",
                    "--vfs-cache-mode", RCLONE_CACHE[who], "--cache-dir", cache]
            if ident.root:
                # rclone caps the kernel's readahead at its own limit (128 KiB unless told):
                # as root it gets the same as the others.
                argv += ["--max-read-ahead", f"{self.readahead_kb()}Ki"]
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
        if p.poll() is not None and who in ("veldrin", "before") and retry:
            log(f"  {who} did not mount (exit {p.returncode}): the keyring is started again "
                "and the mount tried once more")
            self.restart_keyring(rtt)
            return self.mount(who, rtt, retry=False)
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
        # cat and cp read max(128 KiB, st_blksize) at a time: what each mount reports.
        if who not in self.blksize:
            self.blksize[who] = self.as_identity(lambda f: os.stat(f).st_blksize,
                                                 f"{mnt}/big.bin")
        if who == "sshfs":
            self.ssh_of[who] = self.find_sshfs_ssh(ssh_before, rtt)

    def veldrin_options(self):
        given = getattr(self.args, "veldrin_options", None)
        if given is None:
            return VELDRIN_OPTIONS
        return [o for o in given.split(",") if o]

    def known_hosts(self, rtt):
        path = f"{self.state}/known_hosts-{rtt}"
        if not os.path.exists(path):
            with open(f"{self.state}/host_ed25519.pub") as f:
                key = " ".join(f.read().split()[:2])
            with open(path, "w") as f:
                f.write(f"[127.0.0.1]:{self.port_for(rtt)} {key}\n")
            os.chmod(path, 0o644)
        return path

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
                result = ("ok", (fn(*args), self.walk_errors))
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
        self.walk_errors = value[1]
        return value[0]

    # ---- measurements ------------------------------------------------------------------------
    # Each returns (amount done, seconds, stop); the rate is amount / seconds. stop is None when
    # the workload ran to its end, "cap" when it had done at least MIN_ITEMS items and run the
    # time cap, "bound" when the upper bound stopped it whatever it had done. They run as the
    # section's user (see as_identity).

    def bound(self):
        return getattr(self.args, "bound", DEFAULT_BOUND)

    def tree_bound(self):
        return self.bound() * TREE_BOUND_FACTOR

    def stop_now(self, start, cap, items):
        elapsed = time.monotonic() - start
        if elapsed >= self.bound():
            return "bound"
        if elapsed >= cap and items >= MIN_ITEMS:
            return "cap"
        return None

    def read_file(self, path, cap, size, start):
        """Reads path with reads of size bytes until its end or a stop: (bytes, stop)."""
        buf = bytearray(size)
        done = 0
        stop = None
        fd = os.open(path, os.O_RDONLY)
        try:
            while True:
                n = os.readv(fd, [buf])
                if n == 0:
                    break
                done += n
                stop = self.stop_now(start, cap, done // BLOCK)
                if stop:
                    break
        finally:
            os.close(fd)
        return done, stop

    def write_file(self, path, cap, start):
        # What `dd bs=1M conv=fsync` does: 1 MiB writes, fsync, close; timed to the end of close,
        # so data a file system still holds counts against it.
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        done = 0
        stop = None
        try:
            while done < BIG_SIZE:
                done += os.write(fd, self.chunk)
                stop = self.stop_now(start, cap, done // BLOCK)
                if stop:
                    break
            os.fsync(fd)
        finally:
            os.close(fd)
        return done, stop

    def seq_read(self, path, cap):
        # Timed from the open, as the write is: a file system may open the file on the server
        # only at its first read, and the open's round trip then counts wherever it falls.
        start = time.monotonic()
        done, stop = self.read_file(path, cap, MiB, start)
        return done / 1e6, time.monotonic() - start, stop

    def read_128k(self, path, cap):
        start = time.monotonic()
        done, stop = self.read_file(path, cap, BLOCK, start)
        return done / 1e6, time.monotonic() - start, stop

    def seq_write(self, path, cap):
        start = time.monotonic()
        done, stop = self.write_file(path, cap, start)
        return done / 1e6, time.monotonic() - start, stop

    def parallel(self, paths, cap, fn):
        """fn(path, cap, start) in one thread per path, all started together: the bytes of all
        over the time until the last one ended."""
        import threading
        start = time.monotonic()
        results = [None] * len(paths)
        errors = []

        def one(i):
            try:
                results[i] = fn(paths[i], cap, start)
            except BaseException as e:  # reported below, after every thread ended
                errors.append(e)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(paths))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = time.monotonic() - start
        if errors:
            raise errors[0]
        stops = [r[1] for r in results if r[1]]
        stop = "bound" if "bound" in stops else ("cap" if stops else None)
        return sum(r[0] for r in results) / 1e6, seconds, stop

    def par_read(self, paths, cap):
        return self.parallel(paths, cap, lambda p, c, s: self.read_file(p, c, MiB, s))

    def par_write(self, paths, cap):
        return self.parallel(paths, cap, self.write_file)

    def rand_read(self, path, cap):
        rnd = random.Random(11)
        blocks = BIG_SIZE // 4096
        done = 0
        start = time.monotonic()  # from the open, as the sequential read
        fd = os.open(path, os.O_RDONLY)
        stop = None
        try:
            while done < RANDOM_READS:
                if len(os.pread(fd, 4096, rnd.randrange(blocks) * 4096)) != 4096:
                    raise RuntimeError("short random read")
                done += 1
                stop = self.stop_now(start, cap, done)
                if stop:
                    break
        finally:
            os.close(fd)
        return done, time.monotonic() - start, stop

    def create(self, d, cap):
        os.mkdir(d)
        data = b"s" * SMALL_SIZE
        start = time.monotonic()
        done = 0
        stop = None
        while done < SMALL_FILES:
            fd = os.open(f"{d}/small-{done:05d}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, data)
            os.close(fd)
            done += 1
            stop = self.stop_now(start, cap, done)
            if stop:
                break
        return done, time.monotonic() - start, stop if done < SMALL_FILES else None

    def command(self, argv, cap, progress=None, lines=False, cwd=None, tolerate=False,
                bound=None):
        """Runs argv to its end, or stops it (SIGKILL: a shell that starts the bench in the
        background leaves SIGINT ignored) once progress() counts MIN_ITEMS items and the cap
        has passed, or at the upper bound in any case. Without progress() only the bound stops
        it. lines: standard output is read and its lines counted (progress() then gets that
        count). Returns (seconds, stop, lines counted)."""
        import threading
        start = time.monotonic()
        p = subprocess.Popen(argv, env=self.env, cwd=cwd,
                             stdout=subprocess.PIPE if lines else subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL if tolerate else None)
        counted = [0]

        def reader():
            for _ in p.stdout:
                counted[0] += 1
        t = None
        if lines:
            t = threading.Thread(target=reader)
            t.start()
        stop = None
        while p.poll() is None:
            time.sleep(0.02)
            elapsed = time.monotonic() - start
            if elapsed >= (bound or self.bound()):
                stop = "bound"
            elif progress is not None and elapsed >= cap and progress(counted[0]) >= MIN_ITEMS:
                stop = "cap"
            if stop:
                p.kill()
                break
        p.wait()
        seconds = time.monotonic() - start
        if t is not None:
            t.join()
            p.stdout.close()
        if not stop and p.returncode != 0:
            if not tolerate:
                raise RuntimeError(f"{argv[0]} failed with {p.returncode}")
            # A tree walk that met entries it could not read (a client's own limits with
            # links): timed all the same, and said so.
            self.walk_errors.append(f"{' '.join(argv[:2])} exit {p.returncode}")
        return seconds, stop, counted[0]

    def cat(self, path, cap):
        # The real cat, its output read through a pipe: the bytes are counted as they arrive.
        import threading
        start = time.monotonic()
        p = subprocess.Popen(["cat", path], stdout=subprocess.PIPE, env=self.env)
        got = [0]

        def reader():
            while True:
                b = p.stdout.read1(MiB)
                if not b:
                    break
                got[0] += len(b)
        t = threading.Thread(target=reader)
        t.start()
        stop = None
        while p.poll() is None:
            time.sleep(0.01)
            stop = self.stop_now(start, cap, got[0] // BLOCK)
            if stop:
                p.kill()
                break
        p.wait()
        t.join()
        seconds = time.monotonic() - start
        p.stdout.close()
        if not stop and p.returncode != 0:
            raise RuntimeError(f"cat failed with {p.returncode}")
        return got[0] / 1e6, seconds, stop

    def cp_big(self, path, cap):
        target = f"{self.local_out()}/big.bin"
        seconds, stop, _ = self.command(
            ["cp", path, target], cap,
            progress=lambda _: (os.path.getsize(target) if os.path.exists(target) else 0)
            // BLOCK)
        done = os.path.getsize(target)
        os.unlink(target)
        return done / 1e6, seconds, stop

    def local_out(self):
        """A local tmpfs folder of the section's user for what is copied out of a mount."""
        d = f"{self.identity().home}/out"
        os.makedirs(d, exist_ok=True)
        return d

    def cp_r(self, d, cap):
        seconds, stop, _ = self.command(["cp", "-r", self.small_src, d], cap,
                                        progress=lambda _: self.server_count())
        return 0, seconds, stop  # counted on the server's side

    def cp_r_out(self, d, cap):
        target = f"{self.local_out()}/copied"
        shutil.rmtree(target, ignore_errors=True)

        def count(_):
            return sum(len(f) for _, _, f in os.walk(target))
        seconds, stop, _ = self.command(["cp", "-r", d, target], cap, progress=count)
        done = count(0)
        shutil.rmtree(target, ignore_errors=True)
        return done, seconds, stop

    def stat(self, d, cap):
        start = time.monotonic()
        done = 0
        stop = None
        while done < SMALL_FILES:
            if os.stat(f"{d}/small-{done:05d}").st_size != SMALL_SIZE:
                raise RuntimeError("wrong size of a small file")
            done += 1
            stop = self.stop_now(start, cap, done)
            if stop:
                break
        return done, time.monotonic() - start, stop if done < SMALL_FILES else None

    def unlink(self, d, cap):
        start = time.monotonic()
        done = 0
        stop = None
        while done < SMALL_FILES:
            os.unlink(f"{d}/small-{done:05d}")
            done += 1
            stop = self.stop_now(start, cap, done)
            if stop:
                break
        return done, time.monotonic() - start, stop if done < SMALL_FILES else None

    def ls(self, d, cap):
        seconds, stop, lines = self.command(["ls", "-l", d], cap, lines=True)
        lines -= 1  # the "total" line
        if not stop and lines != LIST_ENTRIES:
            raise RuntimeError(f"ls -l showed {lines} entries")
        return max(lines, 0), seconds, stop

    # The tree walks run to their end (their whole tree is the workload, well over MIN_ITEMS
    # entries) unless the upper bound stops them; find and ls -lR then count what they printed.

    # A client that shows links to folders as folders walks them too and prints more; the
    # amount is the tree's entries all the same (the same workload for everyone), and the
    # difference is logged.

    def walked(self, what, lines, expected):
        if lines != expected:
            self.walk_errors.append(f"{what} printed {lines} lines, not {expected}")

    def find(self, d, cap):
        seconds, stop, lines = self.command(["find", d], cap, lines=True, tolerate=True,
                                            bound=self.tree_bound())
        if not stop:
            self.walked("find", lines, self.repo_entries + 1)
        return (self.repo_entries if not stop else lines), seconds, stop

    def du(self, d, cap):
        seconds, stop, _ = self.command(["du", "-s", d], cap, tolerate=True,
                                        bound=self.tree_bound())
        return (self.repo_entries if not stop else 0), seconds, stop

    def ls_lR(self, d, cap):
        seconds, stop, lines = self.command(["ls", "-lR", d], cap, lines=True, tolerate=True,
                                            bound=self.tree_bound())
        return (self.repo_entries if not stop else lines), seconds, stop

    def git_status(self, d, cap):
        # Run in the tree, as a developer would; safe.directory because the files belong to the
        # server's account, not to the ordinary user. A new mount numbers its inodes anew and
        # SFTP carries no change time, so with git's defaults every status after a mount reads
        # every file again (about 3 round trips a file); the settings git gives for such file
        # systems compare what SFTP carries, the modification time's seconds and the size.
        seconds, stop, lines = self.command(
            ["git", "-c", "safe.directory=*", "-c", "core.checkStat=minimal", "-c",
             "core.trustCtime=false", "status", "--porcelain"], cap, lines=True, cwd=d,
            tolerate=True, bound=self.tree_bound())
        if not stop and lines != 0:
            self.walk_errors.append(f"git status reported {lines} changes in an unchanged tree")
        return (self.repo_files if not stop else 0), seconds, stop

    def untar(self, d, cap):
        os.mkdir(d)
        seconds, stop, _ = self.command(["tar", "-xf", self.tarball, "-C", d, "--no-same-owner",
                                         "--no-same-permissions"], cap,
                                        progress=lambda _: self.server_count())
        return 0, seconds, stop  # counted on the server's side

    def readback(self, d, cap):
        buf = bytearray(MiB)
        start = time.monotonic()
        done = 0
        stop = None
        for rel in self.tree_list:
            fd = os.open(f"{d}/{rel}", os.O_RDONLY)
            try:
                while os.readv(fd, [buf]) > 0:
                    pass
            finally:
                os.close(fd)
            done += 1
            stop = self.stop_now(start, cap, done)
            if stop:
                break
        return done, time.monotonic() - start, stop if done < len(self.tree_list) else None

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

    def server_count(self):
        """Files the server holds in the folder the current row writes into."""
        d = self.count_dir
        return sum(len(f) for _, _, f in os.walk(d)) if d and os.path.isdir(d) else 0

    def server_holds(self, row, base, run, amount, stop):
        """What the server must hold once a writing row is done, as a predicate; None for rows
        that write nothing. A file system may answer close before the server has the data
        (rclone's write cache uploads afterwards): the time counts until the server has it."""
        if row in ("seq_write", "par_write2", "par_write4"):
            files = ([f"{base}/written.bin"] if row == "seq_write" else
                     [f"{base}/pw-{i}.bin" for i in range(int(row[-1]))])
            total = amount * 1e6

            def held():
                return sum(os.path.getsize(f) for f in files if os.path.exists(f)) >= total
            return held
        if row == "create":
            return lambda: self.server_count() >= amount
        if row in ("cp_r", "untar"):
            want = SMALL_FILES if row == "cp_r" else self.tree_files
            if stop:
                # Stopped part-way: what the mount shows as made is what the server must hold.
                want = self.as_identity(count_files, f"{self.mountpoint(self.current)}/"
                                        f"{os.path.basename(self.count_dir)}")
            return lambda: self.server_count() >= want
        return None

    def server_now(self, row, base):
        """The amount the server holds of what a writing row made."""
        if row in ("seq_write", "par_write2", "par_write4"):
            names = (["written.bin"] if row == "seq_write" else
                     [f"pw-{i}.bin" for i in range(int(row[-1]))])
            return sum(os.path.getsize(f"{base}/{n}") for n in names
                       if os.path.exists(f"{base}/{n}")) / 1e6
        return self.server_count()

    def measure_mount(self, rtt, row, who, cap, run):
        """One run of a row on one mount, with its preparation and clean-up on the server."""
        mnt = self.mountpoint(who)
        base = self.server_base(who)
        self.current = who
        self.count_dir = None  # files to count on the server's side afterwards
        seq_cap = max(cap, self.seq_cap())
        n = int(row[-1]) if row.startswith("par_") else 0
        if row == "seq_read":
            fn, args = self.seq_read, (f"{mnt}/big.bin", seq_cap)
        elif row == "read_128k":
            fn, args = self.read_128k, (f"{mnt}/big.bin", seq_cap)
        elif row == "cat":
            fn, args = self.cat, (f"{mnt}/big.bin", seq_cap)
        elif row == "cp_big":
            fn, args = self.cp_big, (f"{mnt}/big.bin", seq_cap)
        elif row == "seq_write":
            fn, args = self.seq_write, (f"{mnt}/written.bin", seq_cap)
        elif row.startswith("par_read"):
            fn, args = self.par_read, ([f"{mnt}/{self.big_name(i)}" for i in range(n)], seq_cap)
        elif row.startswith("par_write"):
            fn, args = self.par_write, ([f"{mnt}/pw-{i}.bin" for i in range(n)], seq_cap)
        elif row == "rand_read":
            fn, args = self.rand_read, (f"{mnt}/big.bin", cap)
        elif row == "create":
            fn, args = self.create, (f"{mnt}/created-{run}", cap)
            self.count_dir = f"{base}/created-{run}"
        elif row == "cp_r":
            fn, args = self.cp_r, (f"{mnt}/copied-{run}", cap)
            self.count_dir = f"{base}/copied-{run}"
        elif row == "cp_r_out":
            fn, args = self.cp_r_out, (f"{mnt}/stat", cap)
        elif row == "stat":
            fn, args = self.stat, (f"{mnt}/stat", cap)
        elif row == "unlink":
            fn, args = self.unlink, (f"{mnt}/unlink-{run}", cap)
        elif row == "ls":
            fn, args = self.ls, (f"{mnt}/many", cap)
        elif row in TREE_ROWS:
            fn, args = getattr(self, row), (f"{mnt}/repo", cap)
            # git status refreshes the index it keeps in the tree: every run starts from the
            # index of the checkout.
            shutil.copy2(f"{self.state}/repo-index", f"{base}/repo/.git/index")
        elif row == "untar":
            fn, args = self.untar, (f"{mnt}/unpacked-{run}", cap)
            self.count_dir = f"{base}/unpacked-{run}"
        elif row == "readback":
            fn, args = self.readback, (f"{mnt}/tree", cap)
        else:
            raise ValueError(row)
        if row in COLD:
            self.remount(who, rtt)
        pids = self.fs_pids(who)
        for pid in pids:
            reset_peak(pid)
        started = time.monotonic()
        self.walk_errors = []
        amount, seconds, stop = self.as_identity(fn, *args)
        if self.walk_errors:
            if who in ("veldrin", "before"):
                raise RuntimeError(f"{who} {row}: " + "; ".join(self.walk_errors))
            notes = self.walk_notes.setdefault(f"{rtt} {self.section} {row} {who}", [])
            for e in self.walk_errors:
                if e not in notes:
                    notes.append(e)
            log(f"  {who} {row}: " + "; ".join(self.walk_errors))
        ended = started + seconds
        if row in ("cp_r", "untar"):
            amount = self.server_count()
        held = self.server_holds(row, base, run, amount, stop)
        if held is not None and not held():
            # Polled from here on; the time counts until the server holds it all, or to the
            # upper bound: then the amount is what the server holds by then.
            end = max(started + self.bound(), ended)
            while not held() and time.monotonic() < end:
                time.sleep(0.02)
            now = time.monotonic()
            waited = now - ended
            seconds = now - started
            if not held():
                stop = "bound"
                amount = self.server_now(row, base)
            elif row in ("cp_r", "untar"):
                amount = self.server_count()
            log(f"  {who} {row}: the server had {'everything' if stop != 'bound' else amount} "
                f"{waited:.2f} s after the workload ended")
        peak = sum(peak_kib(pid) for pid in pids)
        self.record(rtt, row, who, (amount, seconds, stop), peak)
        log(f"  {rtt:>2} ms {self.section:4} {who:8} {row:10} {amount:10.1f} in "
            f"{seconds:6.2f} s" + (f" (stopped at the {stop})" if stop else ""))
        leftover = {"seq_write": ["written.bin"], "create": [f"created-{run}"],
                    "cp_r": [f"copied-{run}"], "unlink": [f"unlink-{run}"],
                    "untar": [f"unpacked-{run}"],
                    "par_write2": ["pw-0.bin", "pw-1.bin"],
                    "par_write4": [f"pw-{i}.bin" for i in range(4)]}.get(row, [])
        reset = who == "rclone-w" and row in CACHED_ROWS
        if reset:
            # rclone goes on uploading from its write cache after a run stopped at the bound
            # (and on unmount): it is stopped hard, so that nothing of this run reaches the
            # server after its leftovers are removed, and mounted anew below.
            p = self.mount_procs.pop(who, None)
            if p is not None:
                p.kill()
                p.wait()
            subprocess.run(["fusermount3", "-u", "-z", mnt], capture_output=True)
            self.mounted_at.pop(who, None)
        for name in leftover:
            path = f"{base}/{name}"
            # A workload stopped at its cap may still have its last request on the way through
            # the mount: a file can appear in the folder while it is being removed, so try
            # again.
            for attempt in range(50):
                try:
                    if os.path.isdir(path):
                        shutil.rmtree(path)
                    elif os.path.exists(path):
                        os.unlink(path)
                    break
                except OSError:
                    if attempt == 49:
                        raise
                    time.sleep(0.1)
        if reset:
            self.mount(who, rtt)

    def measure_ssh(self, rtt, row, cap):
        """OpenSSH's own client on the same link and cipher: the transport's limit. The
        transfer itself is timed, from the first byte the server sends to the end, so the
        connection's set-up is not in the figure (nor taken off another run's time)."""
        ident = self.identity()
        host = f"{self.user}@127.0.0.1"
        opts = self.ssh_options(rtt)
        cap = max(cap, self.seq_cap())
        target = f"{self.srv}/up-ssh.bin"
        # The remote side writes one byte first when it is ready: the clock starts on it.
        remote = (f"printf R; exec cat {self.srv}/big.bin" if row == "seq_read" else
                  f"printf R; exec cat > {target}")
        p = subprocess.Popen(["ssh", *opts, host, remote], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=ident.env, **ident.popen_args())
        try:
            if p.stdout.read(1) != b"R":
                raise RuntimeError("ssh: the remote command did not start")
            start = time.monotonic()
            done = 0
            stop = None
            if row == "seq_read":
                p.stdin.close()
                while True:
                    b = p.stdout.read1(MiB)
                    if not b:
                        break
                    done += len(b)
                    stop = self.stop_now(start, cap, done // BLOCK)
                    if stop:
                        p.kill()
                        break
            else:
                while done < BIG_SIZE:
                    p.stdin.write(self.chunk)
                    done += len(self.chunk)
                    stop = self.stop_now(start, cap, done // BLOCK)
                    if stop:
                        break
                p.stdin.close()
            p.wait(timeout=self.bound() + 60)
            seconds = time.monotonic() - start
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        if not stop and p.returncode != 0:
            raise RuntimeError(f"ssh failed with {p.returncode}")
        if row == "seq_write":
            held = os.path.getsize(target) if os.path.exists(target) else 0
            if held != done:
                raise RuntimeError(f"ssh cat >: the server holds {held} of {done} bytes")
            os.unlink(target)
        self.record(rtt, row, SSH, (done / 1e6, seconds, stop))
        log(f"  {rtt:>2} ms {self.section:4} {SSH:8} {row:10} "
            f"{done / 1e6 / seconds:8.1f} MB/s in {seconds:.2f} s")

    def big_name(self, i):
        return "big.bin" if i == 0 else f"big-{i}.bin"

    def run(self):
        plan = parse_plan(self.args.plan)
        started = time.monotonic()
        self.plan = plan
        self.tree = (self.tree_files, self.tree_bytes)
        self.repo = (self.repo_files, self.repo_entries)
        for rtt, runs, cap in plan:
            for section in self.sections():
                self.section = section
                log(f"round-trip time {rtt} ms as {self.identity().name}: {runs} runs, "
                    f"at most {cap:g} s a measurement")
                mounts = self.section_mounts()
                self.credentials(rtt)
                # The files the unlink row removes, one folder per run, put there by the server
                # before the mount: a file system may answer for a folder it listed from that
                # listing for a while, so files added behind its back later would not be seen.
                for who in mounts:
                    for i in range(runs):
                        self.small_files(f"{self.server_base(who)}/unlink-{rtt}-{i}")
                for who in mounts:
                    self.mount(who, rtt)
                for row in self.args.rows:
                    contenders = [w for w in mounts
                                  if w != "rclone-w" or row in CACHED_ROWS]
                    contenders += [SSH] if row in SSH_ROWS else []
                    for i in range(runs):
                        # Rotate who goes first, so no side always follows the same one.
                        shift = i % len(contenders)
                        for who in contenders[shift:] + contenders[:shift]:
                            if who == SSH:
                                self.measure_ssh(rtt, row, cap)
                            else:
                                # Names of what a run makes: unique over the whole plan.
                                self.measure_mount(rtt, row, who, cap, f"{rtt}-{i}")
                    if getattr(self.args, "raw", None):
                        # Saved row by row: a run that fails later keeps what it measured.
                        self.elapsed = time.monotonic() - started
                        self.save(self.args.raw)
                for who in mounts:
                    self.unmount(who)
        self.section = "root"
        self.elapsed = time.monotonic() - started
        self.plan = plan
        self.tree = (self.tree_files, self.tree_bytes)
        self.repo = (self.repo_files, self.repo_entries)

    def save(self, path):
        raw = {
            "plan": self.plan, "elapsed": self.elapsed, "tree": self.tree,
            "machine": self.machine_lines, "command": self.args.command,
            "results": [[list(k), v] for k, v in self.results.items()],
            "memory": [[list(k), v] for k, v in self.memory.items()],
            "readahead": self.readahead, "readahead_kb": self.args.readahead_kb,
            "seq_cap": self.seq_cap(), "bound": self.bound(), "repo": self.repo,
            "mounts": self.mounts, "veldrin_options": self.veldrin_options(),
            "walk_notes": self.walk_notes, "blksize": self.blksize,
            "user": self.identities["user"].name if "user" in self.identities else None,
        }
        with open(path, "w") as f:
            json.dump(raw, f, indent=1)

    def load(self, paths):
        """The figures of one run, or of several runs over different sections (comma-separated
        paths, e.g. the root and the ordinary user's rows measured at the same time): their
        figures together, the longest run's time."""
        raws = []
        for path in paths.split(","):
            with open(path) as f:
                raws.append(json.load(f))
        raw = raws[0]
        for more in raws[1:]:
            raw["results"] += more["results"]
            raw["memory"] += more["memory"]
            raw["elapsed"] = max(raw["elapsed"], more["elapsed"])
            for key in ("readahead", "walk_notes", "blksize"):
                raw.setdefault(key, {}).update(more.get(key, {}))
        self.loaded = raw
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
        self.args.bound = raw.get("bound", DEFAULT_BOUND)
        self.repo = tuple(raw.get("repo", (0, 0)))
        self.mounts = raw.get("mounts", ["veldrin", "sshfs"])
        self.walk_notes = raw.get("walk_notes", {})
        self.blksize = raw.get("blksize", {})
        self.args.veldrin_options = ",".join(raw.get("veldrin_options", []))
        # Older figures: True for a run stopped at the cap.
        self.results = {k: [(r, a, t, "cap" if c is True else (c or None)) for r, a, t, c in v]
                        for k, v in self.results.items()}
        self.bench_user = raw.get("user")

    # ---- report ------------------------------------------------------------------------------

    def rates(self, rtt, section, row, who):
        return [v[0] for v in self.results.get((rtt, section, row, who), [])]

    def runs_of(self, rtt, section, row, who):
        if who == SSH:
            row = SSH_OF.get(row)
        return self.results.get((rtt, section, row, who), []) if row else []

    @staticmethod
    def spans(values, row):
        """The rate of each run as the range it may lie in: a run stopped part-way counted
        whole items, so its count may be one item short of or past what another run of the same
        cap counted for the same speed. Amounts in MB are not whole counts."""
        counted = next(r[3] for r in ROWS if r[0] == row) != "MB"
        out = []
        for rate, amount, seconds, stop in values:
            whole = counted and stop and seconds > 0
            q = 1.0 / seconds if whole else 0.0
            out.append((max(rate - q, 0.0), rate + q))
        return out

    def cell(self, rtt, section, row, who):
        values = self.runs_of(rtt, section, row, who)
        if not values:
            return ""
        rates = [v[0] for v in values]
        text = fmt(statistics.median(rates))
        if len(rates) > 1:
            text += f" ({fmt(min(rates))}–{fmt(max(rates))})"
        stops = {v[3] for v in values if v[3]}
        if "bound" in stops:
            text += " ‡"
        elif stops:
            text += " †"
        return text

    def ratio(self, rtt, section, row, who, other, factor=1.0):
        """(median ratio, verdict) of Veldrin against another side; None when not measured.
        ahead: every run of who beats every run of the other times factor; behind: every run of
        the other times factor beats every run of who; level otherwise."""
        a = self.runs_of(rtt, section, row, who)
        b = self.runs_of(rtt, section, row, other)
        if not a or not b or not statistics.median(v[0] for v in b):
            return None
        r = statistics.median(v[0] for v in a) / statistics.median(v[0] for v in b)
        sa, sb = self.spans(a, row), self.spans(b, row)
        if len(a) < 2 or len(b) < 2:
            verdict = "one run"
        elif min(lo for lo, _ in sa) > max(hi for _, hi in sb) * factor:
            verdict = "ahead"
        elif max(hi for _, hi in sa) < min(lo for lo, _ in sb) * factor:
            verdict = "behind"
        else:
            verdict = "level"
        return r, verdict

    def ratio_text(self, rtt, section, row, other):
        got = self.ratio(rtt, section, row, "veldrin", other)
        if got is None:
            return ""
        r, verdict = got
        return f"**{r:.2f}** {verdict}"

    def label(self, rtt, section, key):
        """The row's label, saying how much was done when a run stopped part-way."""
        label, amount_unit = next((r[1], r[3]) for r in ROWS if r[0] == key)
        stopped = []
        for who in self.mounts + [SSH]:
            values = self.results.get((rtt, section, key, who), [])
            stops = [v for v in values if v[3]]
            if stops:
                done = statistics.median(v[1] for v in values)
                by = ("the upper bound" if any(v[3] == "bound" for v in stops)
                      else "the cap")
                stopped.append(f"{NAMES[who]} {done:,.0f} {amount_unit} ({len(stops)} of "
                               f"{len(values)} runs stopped by {by})")
        if stopped:
            label += " — stopped part-way: " + ", ".join(stopped) + " (median amount)"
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
        others = [w for w in self.mounts if w != "veldrin"]
        options = ",".join(self.veldrin_options())
        lines = [
            "# Veldrin against sshfs, rclone and OpenSSH on loopback",
            "",
            f"Made by `{self.args.command}` in {self.elapsed / 60:.1f} minutes."
            + (" The sections as root and as the ordinary user ran at the same time, as two "
               "processes sharing the machine; within each, a row's contenders take turns."
               if "--parallel" in self.args.command.split() else ""),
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
            f"- Veldrin: `veldrin-sftp -f{' -o ' + options if options else ''} "
            f"sftp://{self.user}@127.0.0.1:PORT/… MOUNTPOINT` "
            f"({'these mount options' if options else 'no mount options'}; its own cipher "
            "list: aes256-gcm@openssh.com first); credentials and the host key come from "
            "`veldrin login` and `veldrin trust` in the mounting user's own session bus and "
            "keyring.",
            "- sshfs: its defaults plus `-o IdentityFile=…,StrictHostKeyChecking=no,"
            f"UserKnownHostsFile=/dev/null,Ciphers={CIPHER},BatchMode=yes,Compression=no` "
            "and `-F /dev/null`, so both use the same cipher.",
            "- rclone (two contenders, **rclone off** and **rclone writes**): `rclone mount "
            ":sftp:/… MOUNTPOINT --sftp-host 127.0.0.1 --sftp-port PORT --sftp-user … "
            "--sftp-key-file … --sftp-known-hosts-file … --sftp-shell-type none "
            "--sftp-disable-hashcheck --vfs-cache-mode off|writes --cache-dir …`, the remote "
            "given by flags only (no configuration file), plus `--max-read-ahead` of the "
            "readahead below as root (rclone caps the kernel's readahead at its own limit, "
            "128 KiB unless told). This rclone has no option to choose the cipher and does "
            "not offer aes256-gcm@openssh.com; it negotiates its own first choice with the "
            "server. With `--vfs-cache-mode writes` rclone answers `close` before the upload "
            "ends: every writing row is timed until the server holds what the run wrote "
            "(polled on the server's side), for every contender alike. **rclone writes** is "
            "measured in the rows whose data goes through that cache ("
            + ", ".join(k for k in ROW_KEYS if k in CACHED_ROWS) + "); in the others both "
            "modes run the same code, and **rclone off** stands for both.",
            "- OpenSSH's client (**ssh** column): `ssh -c "
            f"{CIPHER} host 'printf R; exec cat FILE'` read to the end (the sequential read rows "
            "compare with it), and `ssh host 'printf R; exec cat > FILE'` fed with 1 MiB writes "
            "(the sequential write), on the same 256 MiB file and with the same time cap as "
            "the mounts, through the same delay proxy, run by the same user. The transfer "
            "itself is timed: from the byte the remote command prints once it runs, to the end "
            "of the data (read) or to the exit of ssh (write). The connection's set-up is not "
            "in the figure, and nothing is taken off another run's time.",
            "- Two sections per round-trip time. **As root**: right after every mount the "
            "kernel's readahead limit of that mount (`/sys/class/bdi/…/read_ahead_kb`) is set "
            f"to {self.args.readahead_kb} KiB, for every mount alike. **As an ordinary "
            "user**: every file system is mounted by an unprivileged account through "
            "`fusermount3` and the workloads run as that account; nobody changes the readahead "
            "(only root may), so the kernel's default applies. Values read back after "
            f"each mount: {self.readahead_text()}.",
            "- Order: within a row, the contenders take turns run by run (the first place "
            "rotates), so load from other work on the machine falls on every side of a row "
            "alike.",
            "- Cold: before each run of a row marked cold the file system is unmounted and "
            "mounted again, so neither the kernel's cache of the mount nor the file system's "
            "own caches hold anything (the served files lie in tmpfs, always in memory).",
            "- Rows: sequential read with 1 MiB and with 128 KiB `read` calls, timed from the "
            "open; `cat FILE` (the real `cat`, its output counted through a pipe) and "
            "`cp FILE /dev/shm/…`, which read the larger of 128 KiB and the block size the file "
            "system reports (`st_blksize` of the file: "
            + (", ".join(f"{NAMES[w]} {kb // 1024} KiB" for w, kb in sorted(self.blksize.items()))
               or "not recorded") + "); sequential write with 1 MiB `write` calls followed by "
            "`fsync`, timed from open to the end of `close` (what `dd bs=1M conv=fsync` does); "
            "2 and 4 parallel readers (1 MiB reads) of four different 256 MiB files and 2 and "
            "4 parallel writers of different new files, started together and timed until "
            f"the last one ends; {RANDOM_READS:,} random 4 KiB `pread`s at 4 KiB-aligned "
            "offsets of the 256 MiB file, timed from the open; "
            f"{SMALL_FILES:,} files of {SMALL_SIZE} bytes created (open, write, close) in a new "
            f"folder; `cp -r` of a local folder of {SMALL_FILES:,} such files into the mount, "
            "and `cp -r` of such a folder on the server out of the mount into /dev/shm; "
            f"`stat` of {SMALL_FILES:,} files that the server already holds, after a remount; "
            f"`unlink` of {SMALL_FILES:,} files of a folder the server held before the mount "
            "and the mount has not looked into; `ls -l` of a folder of "
            f"{LIST_ENTRIES:,} files; `find`, `du -s`, `ls -lR` and `git status --porcelain` "
            f"over a git repository checked out on the server ({self.repo[0]:,} tracked files "
            f"and links, {self.repo[1]:,} entries with its .git folder: the headers of "
            f"{', '.join(REPO_PARTS)} committed with fixed names and dates, plus a link beside "
            "every tenth file, and a link to the parent folder and a dangling link in every "
            "folder), mounted cold, with the checkout's index put back before each run "
            "(git status refreshes it); `tar -xf` of a tarball of "
            f"{self.tree[0]:,} files ({self.tree[1] / 1e6:.1f} MB; C, C++, kernel, glib and "
            "OpenSSL headers of this machine, made deterministically) onto the mount; reading "
            "every file of that tree back (open, read, close) after a remount. Files made by "
            "`cp -r` and `tar` are counted on the server afterwards.",
            "- Every figure is a rate (bigger is better): the median over the runs, with the "
            "lowest and highest run in brackets. **V / x** is Veldrin's median divided by that "
            "of x. **ahead** or **behind** only when every run of one side beats every run of "
            "the other; otherwise **level**, whatever the ratio of the medians. A run stopped "
            "part-way counted whole items, so its rate counts as anywhere within one item "
            "more or less: equal whole counts under a cap are level. A single run shows no "
            "spread and gets no verdict.",
            f"- Caps: a measurement runs until it has counted at least {MIN_ITEMS} items "
            "(reads, files, entries) and run the plan's cap, whichever is later, or to the end "
            f"of its workload; the sequential and parallel rows at least {self.seq_cap():g} s. "
            f"An upper bound of {self.bound():g} s "
            f"({self.bound() * TREE_BOUND_FACTOR:g} s for the tree rows) stops any "
            "measurement. † some run stopped at "
            f"the cap (with at least {MIN_ITEMS} items), ‡ some run stopped at the upper bound "
            f"(maybe fewer than {MIN_ITEMS}); the row's label says how much was done. The tree "
            "rows run to their end unless the bound stops them (then `du` and `git status` "
            "count nothing, `find` and `ls -lR` the lines they printed).",
            "- Peak RSS: `VmHWM` over the row (reset with `clear_refs` before each run), the "
            "largest over the runs: of veldrin-sftp; of sshfs plus the `ssh` process it starts "
            "(sshfs forks it twice, so it is found by its command line, owner and socket, not "
            "as a child of sshfs), which does the encryption that Veldrin does in-process; of "
            "rclone.",
            "",
        ]
        for rtt, runs, cap in self.plan:
            for section in sections:
                head = "| Row | unit | Veldrin |"
                rule = "|---|---|---:|"
                for w in others:
                    head += f" {NAMES[w]} | V / {NAMES[w]} |"
                    rule += "---:|---|"
                head += " ssh | V / ssh | peak RSS: " + ", ".join(
                    NAMES[w] for w in self.mounts) + " |"
                rule += "---:|---|---|"
                lines += [f"## {rtt} ms round-trip time, {self.section_title(section)} "
                          f"({runs} runs, cap {cap:g} s per measurement, "
                          f"{max(cap, self.seq_cap()):g} s for the sequential rows)", "",
                          head, rule]
                for key, _, unit, _ in ROWS:
                    if not any((rtt, section, key, w) in self.results for w in self.mounts):
                        continue
                    row = (f"| {self.label(rtt, section, key)} | {unit} | "
                           f"{self.cell(rtt, section, key, 'veldrin')} |")
                    for w in others:
                        row += (f" {self.cell(rtt, section, key, w)} | "
                                f"{self.ratio_text(rtt, section, key, w)} |")
                    mem = ", ".join(
                        f"{self.memory[(rtt, section, key, w)] / 1024:.1f}"
                        if (rtt, section, key, w) in self.memory else "–" for w in self.mounts)
                    row += (f" {self.cell(rtt, section, key, SSH)} | "
                            f"{self.ratio_text(rtt, section, key, SSH)} | {mem} MiB |")
                    lines.append(row)
                lines.append("")
        lines += self.goals(sections)
        lines += self.amounts(sections)
        lines += self.findings(sections)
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
                 "| RTT | as | Row | " + " | ".join(NAMES[w] for w in self.mounts) + " |",
                 "|---:|---|---|" + "---|" * len(self.mounts)]
        for rtt, _, _ in self.plan:
            for section in sections:
                for key, label, _, _ in ROWS:
                    cells = []
                    for who in self.mounts:
                        values = self.results.get((rtt, section, key, who), [])
                        if values:
                            cells.append(f"{statistics.median(v[1] for v in values):,.0f} in "
                                         f"{statistics.median(v[2] for v in values):.2f} s")
                        else:
                            cells.append("")
                    if any(cells):
                        lines.append(f"| {rtt} ms | {section} | {label} | "
                                     + " | ".join(cells) + " |")
        return lines + [""]

    def findings(self, sections):
        """What this run's figures say, written from them."""
        lines = ["## Findings of this run", "",
                 "Written from the figures above by bench/bench.py; a row counts as ahead or "
                 "behind only when the runs do not overlap.", ""]
        names = {key: label for key, label, _, _ in ROWS}
        for rtt, runs, _ in self.plan:
            for section in sections:
                for other in [w for w in self.mounts if w != "veldrin"] + [SSH]:
                    groups = {"ahead": [], "level": [], "behind": [], "one run": []}
                    for key in ROW_KEYS:
                        if other == SSH and key not in SSH_OF:
                            continue
                        got = self.ratio(rtt, section, key, "veldrin", other)
                        if got:
                            groups[got[1]].append(f"{names[key]} ({got[0]:.2f})")
                    parts = [f"{verdict if verdict != 'one run' else 'not judged (one run)'} "
                             f"in {len(rows)} ({'; '.join(rows)})"
                             for verdict, rows in groups.items() if rows]
                    if parts:
                        lines.append(f"- {rtt} ms, {section}: against {NAMES[other]}, Veldrin "
                                     "is " + ", ".join(parts) + ".")
        for key, notes in sorted(self.walk_notes.items()):
            rtt, section, row, who = key.split()
            lines.append(f"- {NAMES[who]}, {names[row]}, {rtt} ms, {section}: "
                         + "; ".join(notes) + ".")
        for who in self.mounts:
            peaks = [(v, k) for k, v in self.memory.items() if k[3] == who]
            if peaks:
                top, k = max(peaks)
                low = min(v for v, _ in peaks)
                lines.append(f"- Peak RSS of {NAMES[who]}: {low / 1024:.1f} to "
                             f"{top / 1024:.1f} MiB over all rows; the highest in "
                             f"{names[k[2]]} at {k[0]} ms, {k[1]}.")
        return lines + [""]

    def goals(self, sections):
        lines = ["## Goals", "",
                 "Each goal at 20 and 50 ms, as root and as the ordinary user: **met** only when "
                 "every Veldrin run beats every run of the other side times the factor; "
                 "**not met** otherwise, with the figures (median ratio; the lowest Veldrin run "
                 "against the highest run of the other side times the factor). A rate counted "
                 "in whole items under a cap counts as anywhere within one item.", "",
                 "| RTT | as | goal | median ratio | lowest V / highest other × factor | |",
                 "|---:|---|---|---:|---|---|"]
        names = {key: label for key, label, _, _ in ROWS}
        for rtt, _, _ in self.plan:
            if rtt not in GOAL_RTTS:
                continue
            for section in sections:
                for rows, other, factor in GOALS:
                    for key in rows:
                        a = self.runs_of(rtt, section, key, "veldrin")
                        b = self.runs_of(rtt, section, key, other)
                        if not a or not b:
                            continue
                        got = self.ratio(rtt, section, key, "veldrin", other, factor)
                        if got is None:
                            continue
                        low = min(lo for lo, _ in self.spans(a, key))
                        high = max(hi for _, hi in self.spans(b, key)) * factor
                        verdict = {"ahead": "met", "one run": "not judged (one run)"}.get(
                            got[1], "not met")
                        lines.append(f"| {rtt} ms | {section} | {names[key]}: ≥ {factor:g}× "
                                     f"{NAMES[other]} | {got[0]:.2f} | {fmt(low)} / "
                                     f"{fmt(high)} | {verdict} |")
                # No row behind sshfs or rclone: listed by name, with the rows that are only
                # level, since level is not behind.
                for other in [w for w in self.mounts if w in ("sshfs", "rclone", "rclone-w")]:
                    behind, level_rows = [], []
                    for key in ROW_KEYS:
                        got = self.ratio(rtt, section, key, "veldrin", other)
                        if got and got[1] == "behind":
                            behind.append(f"{names[key]} ({got[0]:.2f})")
                        elif got and got[1] in ("level", "one run"):
                            level_rows.append(key)
                    text = ("not met: behind in " + "; ".join(behind)) if behind else "met"
                    if level_rows:
                        text += f" ({len(level_rows)} rows level: {', '.join(level_rows)})"
                    lines.append(f"| {rtt} ms | {section} | no row behind {NAMES[other]} | | | "
                                 f"{text} |")
                peak = max((v for k, v in self.memory.items()
                            if k[0] == rtt and k[1] == section and k[3] == "veldrin"),
                           default=None)
                if peak is not None:
                    ok = "met" if peak <= MEMORY_TARGET_MIB * 1024 else "not met"
                    lines.append(f"| {rtt} ms | {section} | peak RSS of veldrin-sftp, every row "
                                 f"≤ {MEMORY_TARGET_MIB} MiB | | {peak / 1024:.1f} MiB | {ok} |")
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
                    got = self.ratio(rtt, section, key, "veldrin", "before")
                    verdict = {"ahead": "faster", "behind": "slower"}.get(got[1], got[1])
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
    ap.add_argument("--bound", type=float, default=DEFAULT_BOUND,
                    help="seconds after which any measurement stops, whatever it has done")
    ap.add_argument("--contenders", default=",".join(MOUNTS),
                    help="the mounts to measure (comma-separated, veldrin always)")
    ap.add_argument("--veldrin-options",
                    help="Veldrin's mount options for this run (comma-separated), instead of "
                    "VELDRIN_OPTIONS in bench.py")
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
                    help="write the table again from the figures saved with --raw (several "
                    "files, comma-separated, are reported together)")
    ap.add_argument("--save-raw", help="with --report-only: the figures read, saved together "
                    "as one file (what --raw would have saved of one run)")
    args = ap.parse_args()
    args.rows = [r for r in args.rows.split(",") if r]
    if not args.rows or any(r not in ROW_KEYS for r in args.rows):
        sys.exit(f"bench: --rows takes some of {','.join(ROW_KEYS)}")
    args.contenders = ["veldrin"] + [c for c in args.contenders.split(",") if c and c != "veldrin"]
    if any(c not in MOUNTS for c in args.contenders):
        sys.exit(f"bench: --contenders takes some of {','.join(MOUNTS)}")
    args.sections = [s for s in args.sections.split(",") if s]
    if not args.sections or any(s not in SECTIONS for s in args.sections):
        sys.exit("bench: --sections takes root, user or both")
    if args.report_only:
        bench = Bench(args)
        command = args.command
        bench.load(args.raw)
        if "--command" in sys.argv:
            bench.args.command = command  # how the figures were made, when told
        if args.save_raw:
            bench.loaded["command"] = bench.args.command
            with open(args.save_raw, "w") as f:
                json.dump(bench.loaded, f, indent=1)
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
