#!/usr/bin/env python3
"""Veldrin against sshfs and OpenSSH's own client, side by side, on one loopback server.

Started by bench/run.sh, which builds the executables first. Needs root (for dropping the
kernel's caches) and the Debian packages of scripts/setup.sh. Everything it starts lives in a
private state folder in /dev/shm and is stopped at the end.

One file on purpose: the set-up, each row's workload and the report that states how a figure was
made are read together when a figure is questioned.
"""

import argparse
import datetime
import json
import os
import platform
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tarfile
import time

MiB = 1 << 20
BIG_SIZE = 256 * MiB
SMALL_FILES = 2000
SMALL_SIZE = 512
LIST_ENTRIES = 10000
RANDOM_READS = 2000
CIPHER = "aes256-gcm@openssh.com"
# The source tree for the unpack rows: C, C++ and kernel headers of the machine.
TREE_PARTS = ["c++", "linux", "x86_64-linux-gnu", "glib-2.0", "openssl"]

MOUNTS = ["veldrin", "sshfs"]
ROWS = [
    # key, label, unit, bigger is better
    ("seq_read", "sequential read 256 MiB, cold", "MB/s"),
    ("seq_write", "sequential write 256 MiB", "MB/s"),
    ("rand_read", "random 4 KiB reads, cold", "reads/s"),
    ("create", "create 2,000 small files", "files/s"),
    ("stat", "stat 2,000 files, cold", "files/s"),
    ("unlink", "unlink 2,000 files", "files/s"),
    ("ls", "ls -l of 10,000 entries, cold", "entries/s"),
    ("untar", "unpack source tarball", "files/s"),
    ("readback", "read the unpacked tree back, cold", "files/s"),
]


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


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


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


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


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.state = f"/dev/shm/veldrin-bench-{os.getuid()}"
        self.procs = []  # (name, Popen) started by us, stopped at the end
        self.env = dict(os.environ, LC_ALL="C", LANG="C")
        self.user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        self.mount_procs = {}
        self.results = {}  # (rtt, row, who) -> list of (rate, amount, seconds, capped)
        self.memory = {}  # (rtt, row, who) -> peak KiB
        self.ports = {}
        self.readahead = {}  # who -> the kernel's readahead limit of the mount, KiB
        # "before": an earlier build of veldrin-sftp measured in the same runs, row by row
        # beside the current one, so that a change is compared under the same load.
        self.mounts = MOUNTS + (["before"] if args.baseline else [])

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
        self.start_secret_service()
        self.start_sshd()
        self.make_data()

    def start_secret_service(self):
        s = self.state
        for d in ("home", "data", "config", "run"):
            os.makedirs(f"{s}/{d}")
        os.chmod(f"{s}/run", 0o700)
        self.env.update(XDG_DATA_HOME=f"{s}/data", XDG_CONFIG_HOME=f"{s}/config",
                        XDG_RUNTIME_DIR=f"{s}/run")
        bus = self.start("dbus-daemon", ["dbus-daemon", "--session", "--nofork",
                                         "--print-address=1"], stdout=subprocess.PIPE, text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        keyring = self.start("gnome-keyring", ["gnome-keyring-daemon", "--unlock",
                                               "--components=secrets", "--foreground"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=dict(self.env, HOME=f"{s}/home"))
        keyring.stdin.write(b"veldrin-bench\n")
        keyring.stdin.close()

        def ready():
            return subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.secrets"],
                env=self.env, capture_output=True).returncode == 0
        wait_for(ready, 10, "the Secret Service")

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
        log("making the test data")
        with open(f"{s}/big.bin", "wb") as f:
            rnd = random.Random(7)
            for _ in range(BIG_SIZE // MiB):
                f.write(rnd.randbytes(MiB))
        self.chunk = random.Random(8).randbytes(MiB)
        # The source tarball, made the same way every time from the machine's headers.
        self.tarball = f"{s}/source.tar"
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
        for who in self.mounts:
            base = f"{self.srv}/{who}"
            os.makedirs(f"{base}/many")
            os.link(f"{s}/big.bin", f"{base}/big.bin")
            for i in range(LIST_ENTRIES):
                with open(f"{base}/many/entry-{i:05d}", "wb") as f:
                    f.write(b"x" * (i % 100))
            shutil.copytree(self.tree_local, f"{base}/tree")
        with open(f"{s}/empty", "wb"):
            pass
        os.link(f"{s}/empty", f"{self.srv}/empty")
        os.link(f"{s}/big.bin", f"{self.srv}/big.bin")

    # ---- mounts ----------------------------------------------------------------------------

    def url(self, rtt, who="veldrin"):
        return f"sftp://{self.user}@127.0.0.1:{self.port_for(rtt)}{self.srv}/{who}"

    def ssh_options(self, rtt):
        return ["-F", "/dev/null", "-i", f"{self.state}/client_ed25519", "-p",
                str(self.port_for(rtt)), "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-o", f"Ciphers={CIPHER}", "-o", "BatchMode=yes",
                "-o", "LogLevel=ERROR", "-o", "Compression=no"]

    def credentials(self, rtt):
        url = self.url(rtt)
        subprocess.run([f"{self.bin}/veldrin", "login", url, "--key",
                        f"{self.state}/client_ed25519"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([f"{self.bin}/veldrin", "trust", url, "--fingerprint", self.fingerprint],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)

    def mountpoint(self, who):
        return f"{self.state}/mnt-{who}"

    def mount(self, who, rtt):
        mnt = self.mountpoint(who)
        os.makedirs(mnt, exist_ok=True)
        if who in ("veldrin", "before"):
            folder = self.bin if who == "veldrin" else os.path.abspath(self.args.baseline)
            argv = [f"{folder}/veldrin-sftp", "-f", self.url(rtt, who), mnt]
        else:
            argv = ["sshfs", "-f", "-p", str(self.port_for(rtt)), "-F", "/dev/null",
                    "-o", f"IdentityFile={self.state}/client_ed25519",
                    "-o", "StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null",
                    "-o", f"Ciphers={CIPHER},BatchMode=yes,LogLevel=ERROR,Compression=no",
                    f"{self.user}@127.0.0.1:{self.srv}/sshfs", mnt]
        with open(f"{self.state}/{who}.log", "ab") as out:
            p = subprocess.Popen(argv, env=self.env, stdout=out, stderr=out)
        try:
            wait_for(lambda: is_mounted(mnt) or p.poll() is not None, 60, f"mount of {who}")
        except RuntimeError:
            p.kill()
            raise
        if p.poll() is not None:
            raise RuntimeError(f"{who} did not mount (exit {p.returncode})")
        # The first request also waits until the file system answers.
        os.listdir(mnt)
        self.mount_procs[who] = p
        dev = os.stat(mnt).st_dev
        try:
            with open(f"/sys/class/bdi/{os.major(dev)}:{os.minor(dev)}/read_ahead_kb") as f:
                self.readahead[who] = int(f.read())
        except OSError:
            pass

    def unmount(self, who):
        p = self.mount_procs.pop(who, None)
        mnt = self.mountpoint(who)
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
        self.unmount(who)
        drop_caches()
        self.mount(who, rtt)

    def on_server(self, path):
        for who in self.mounts:
            mnt = self.mountpoint(who)
            if path.startswith(mnt + "/"):
                return f"{self.srv}/{who}" + path[len(mnt):]
        raise ValueError(path)

    def fs_pids(self, who):
        p = self.mount_procs.get(who)
        if p is None:
            return []
        return [p.pid] + (children(p.pid) if who == "sshfs" else [])

    # ---- measurements ------------------------------------------------------------------------
    # Each returns (amount done, seconds, capped); the rate is amount / seconds.

    def seq_read(self, path, cap):
        fd = os.open(path, os.O_RDONLY)
        buf = bytearray(MiB)
        done = 0
        start = time.monotonic()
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
        finally:
            os.close(fd)  # sshfs waits here for its outstanding writes
        return done / 1e6, time.monotonic() - start, capped

    def rand_read(self, path, cap):
        rnd = random.Random(11)
        blocks = BIG_SIZE // 4096
        fd = os.open(path, os.O_RDONLY)
        done = 0
        start = time.monotonic()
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

    def stat(self, d, count, cap):
        start = time.monotonic()
        done = 0
        while done < count:
            if os.stat(f"{d}/small-{done:05d}").st_size != SMALL_SIZE:
                raise RuntimeError("wrong size of a small file")
            done += 1
            if time.monotonic() - start > cap:
                break
        return done, time.monotonic() - start, done < count

    def unlink(self, d, count, cap):
        start = time.monotonic()
        done = 0
        while done < count:
            os.unlink(f"{d}/small-{done:05d}")
            done += 1
            if time.monotonic() - start > cap:
                break
        return done, time.monotonic() - start, done < count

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
        start = time.monotonic()
        p = subprocess.Popen(["tar", "-xf", self.tarball, "-C", d, "--no-same-owner",
                              "--no-same-permissions"], env=self.env)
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
            raise RuntimeError(f"tar failed with {p.returncode}")
        # Counted on the server's side: walking the mount would cost round trips.
        done = sum(len(files) for _, _, files in os.walk(self.on_server(d)))
        return done, seconds, capped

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

    # ---- one run -----------------------------------------------------------------------------

    def record(self, rtt, row, who, outcome, pids):
        amount, seconds, capped = outcome
        self.results.setdefault((rtt, row, who), []).append(
            (amount / seconds if seconds > 0 else 0.0, amount, seconds, capped))
        peak = sum(peak_kib(pid) for pid in pids)
        key = (rtt, row, who)
        self.memory[key] = max(self.memory.get(key, 0), peak)

    def measure(self, rtt, row, who, fn, *args, cold=False):
        if cold:
            self.remount(who, rtt)
        pids = self.fs_pids(who)
        for pid in pids:
            reset_peak(pid)
        outcome = fn(*args)
        self.record(rtt, row, who, outcome, pids)
        amount, seconds, capped = outcome
        log(f"  {rtt:>2} ms {who:8} {row:10} {amount:10.1f} in {seconds:6.2f} s"
            + (" (capped)" if capped else ""))

    def run_mount(self, who, rtt, cap):
        mnt = self.mountpoint(who)
        base = f"{self.srv}/{who}"
        self.measure(rtt, "seq_read", who, self.seq_read, f"{mnt}/big.bin", cap, cold=True)
        self.measure(rtt, "seq_write", who, self.seq_write, f"{mnt}/written.bin", cap)
        os.unlink(f"{base}/written.bin")
        self.measure(rtt, "rand_read", who, self.rand_read, f"{mnt}/big.bin", cap, cold=True)
        self.measure(rtt, "create", who, self.create, f"{mnt}/small", cap)
        created = self.results[(rtt, "create", who)][-1][1]
        self.measure(rtt, "stat", who, self.stat, f"{mnt}/small", int(created), cap, cold=True)
        self.measure(rtt, "unlink", who, self.unlink, f"{mnt}/small", int(created), cap)
        shutil.rmtree(f"{base}/small")
        self.measure(rtt, "ls", who, self.ls, f"{mnt}/many", cap, cold=True)
        self.measure(rtt, "untar", who, self.untar, f"{mnt}/unpacked", cap)
        shutil.rmtree(f"{base}/unpacked")
        self.measure(rtt, "readback", who, self.readback, f"{mnt}/tree", cap, cold=True)

    def run_openssh(self, rtt):
        """OpenSSH's own client on the same link: the transport's limit."""
        host = f"{self.user}@127.0.0.1"
        opts = self.ssh_options(rtt)
        sftp_opts = ["-P" if o == "-p" else o for o in opts]

        def timed(argv, stdin=None):
            drop_caches()
            start = time.monotonic()
            with open(stdin or os.devnull, "rb") as inp:
                subprocess.run(argv, stdin=inp, stdout=subprocess.DEVNULL, check=True,
                               env=self.env)
            return time.monotonic() - start

        def row(name, argv_for, stdin_for=None):
            # The connection's set-up is timed on an empty file and taken off.
            empty = timed(argv_for("empty"), stdin_for and stdin_for("empty"))
            full = timed(argv_for("big.bin"), stdin_for and stdin_for("big.bin"))
            seconds = max(full - empty, 1e-6)
            self.results.setdefault((rtt, name[0], name[1]), []).append(
                (BIG_SIZE / 1e6 / seconds, BIG_SIZE / 1e6, seconds, False))
            log(f"  {rtt:>2} ms {name[1]:8} {name[0]:10} {BIG_SIZE / 1e6 / seconds:8.1f} MB/s")

        row(("seq_read", "ssh cat"),
            lambda f: ["ssh", *opts, host, "cat", f"{self.srv}/{f}"])
        row(("seq_read", "sftp"),
            lambda f: ["sftp", "-q", *sftp_opts, f"{host}:{self.srv}/{f}", "/dev/null"])
        row(("seq_write", "ssh cat"),
            lambda f: ["ssh", *opts, host, f"cat > {self.srv}/up-{f}"],
            lambda f: f"{self.state}/{f}")
        put = f"{self.state}/put.batch"
        with open(put, "w") as b:
            b.write(f"put {self.state}/big.bin {self.srv}/up-sftp\n")
        with open(put + ".empty", "w") as b:
            b.write(f"put {self.state}/empty {self.srv}/up-sftp\n")
        row(("seq_write", "sftp"),
            lambda f: ["sftp", "-q", *sftp_opts, "-b", put if f == "big.bin" else put + ".empty",
                       host])
        for f in os.listdir(self.srv):
            if f.startswith("up-"):
                os.unlink(f"{self.srv}/{f}")

    def run(self):
        plan = [(int(r), int(n), float(c)) for r, n, c in
                (p.split(":") for p in self.args.plan.split(","))]
        started = time.monotonic()
        for rtt, runs, cap in plan:
            log(f"round-trip time {rtt} ms: {runs} runs, at most {cap:g} s a measurement")
            self.credentials(rtt)
            for who in self.mounts:
                self.mount(who, rtt)
            for i in range(runs):
                log(f" run {i + 1} of {runs}")
                order = self.mounts if i % 2 == 0 else list(reversed(self.mounts))
                for who in order:
                    self.run_mount(who, rtt, cap)
                self.run_openssh(rtt)
            for who in self.mounts:
                self.unmount(who)
        self.elapsed = time.monotonic() - started
        self.plan = plan
        self.tree = (self.tree_files, self.tree_bytes)

    def save(self, path):
        raw = {
            "plan": self.plan, "elapsed": self.elapsed, "tree": self.tree,
            "machine": self.machine(), "command": self.args.command,
            "results": [[list(k), v] for k, v in self.results.items()],
            "memory": [[list(k), v] for k, v in self.memory.items()],
            "readahead": self.readahead,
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

    # ---- report ------------------------------------------------------------------------------

    def cell(self, rtt, row, who):
        values = self.results.get((rtt, row, who))
        if not values:
            return None, ""
        rate = statistics.median(v[0] for v in values)
        text = f"{rate:,.1f}" if rate < 100 else f"{rate:,.0f}"
        if any(v[3] for v in values):
            text += " †"
        return rate, text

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
            return next((l for l in lines if l.startswith(prefix)), lines[0])
        return [
            f"- Kernel: `{' '.join(platform.uname())}`",
            f"- CPU: {cpu}, {os.cpu_count()} cores; RAM {mem}",
            f"- OpenSSH: {version(['ssh', '-V'])}; {version(['sshfs', '--version'], 'SSHFS')}; "
            f"{version(['fusermount3', '--version'])}",
            f"- Date: {datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}",
            f"- Built from: {self.revision()}",
        ]

    def revision(self):
        here = os.path.dirname(os.path.abspath(__file__))
        head = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip() or "?"
        dirty = subprocess.run(["git", "-C", here, "status", "--porcelain",
                                "--untracked-files=no"], capture_output=True, text=True).stdout
        return f"commit {head}" + (" with uncommitted changes in the tree" if dirty else "")

    def report(self):
        lines = [
            "# Veldrin against sshfs and OpenSSH on loopback",
            "",
            f"Made by `{self.args.command}` in {self.elapsed / 60:.1f} minutes.",
            "",
            "## Machine",
            "",
            *(getattr(self, "machine_lines", None) or self.machine()),
            "",
            "## Set-up",
            "",
            "- One OpenSSH server (sshd with its own config, `/usr/lib/openssh/sftp-server`) on "
            "127.0.0.1; the served files lie in tmpfs (`/dev/shm`), so the server's disk does "
            "not count.",
            "- Round-trip times above 0 ms come from `veldrin-delay-proxy` (bench/DelayProxy.cpp) "
            "between client and server: each direction holds the bytes for half the round-trip "
            "time, order and throughput kept. TCP itself runs on loopback on both sides of the "
            "proxy, so only the delay is added, no loss and no bandwidth limit.",
            f"- Veldrin: `veldrin-sftp -f sftp://{self.user}@127.0.0.1:PORT/… MOUNTPOINT`, no "
            "options (its own cipher list: aes256-gcm@openssh.com first).",
            "- sshfs: its defaults plus `-o IdentityFile=…,StrictHostKeyChecking=no,"
            f"UserKnownHostsFile=/dev/null,Ciphers={CIPHER},BatchMode=yes,Compression=no` "
            "and `-F /dev/null`, so both use the same cipher.",
            f"- OpenSSH client: `ssh -c {CIPHER} host cat FILE >/dev/null` (read), "
            "`ssh host 'cat > FILE' <FILE` (write), `sftp host:FILE /dev/null` (get) and "
            "`sftp -b` with `put` (put); the time of the same command on an empty file "
            "(connection set-up) is taken off.",
            "- The kernel's readahead limit of each mount (`/sys/class/bdi/…/read_ahead_kb`): "
            + ", ".join(f"{w} {kb} KiB" for w, kb in sorted(self.readahead.items()))
            + ". The kernel's default is 128 KiB; veldrin-sftp raises its own mount's limit "
            "to 1 MiB where it may (only root may write it), sshfs leaves it.",
            "- Cold: before each row marked cold the file system is unmounted, the kernel's "
            "caches are dropped (`echo 3 > /proc/sys/vm/drop_caches`) and it is mounted again, "
            "so neither the kernel nor sshfs's own caches hold anything.",
            "- Rows: sequential read and write with 1 MiB `read`/`write` calls (the write timed "
            f"from open to close); {RANDOM_READS:,} random 4 KiB `pread`s at 4 KiB-aligned offsets "
            f"of the 256 MiB file; {SMALL_FILES:,} files of {SMALL_SIZE} bytes created (open, "
            "write, close), then stat-ed after a remount, then unlinked; `ls -l` of a folder of "
            f"{LIST_ENTRIES:,} files; `tar -xf` of a tarball of {self.tree[0]:,} files "
            f"({self.tree[1] / 1e6:.1f} MB; C, C++, kernel, glib and OpenSSL headers of this "
            "machine, made deterministically) onto the mount; reading every file of that tree "
            "back (open, read, close) after a remount.",
            "- Every figure is a rate (bigger is better), the median over the runs; "
            "**V / s** is Veldrin's rate divided by sshfs's, so above 1 Veldrin is faster.",
            "- † the row stopped at its time cap before the end of the workload (the rate is "
            "over what was done in that time; see *Amounts* below).",
            "- Peak RSS: `VmHWM` of the file-system process over the row (reset with "
            "`clear_refs` before it), the largest over the runs; for sshfs the value of sshfs "
            "plus its `ssh` child, which does the encryption that Veldrin does in-process.",
            "",
        ]
        for rtt, runs, cap in self.plan:
            lines += [f"## Round-trip time {rtt} ms ({runs} runs, cap {cap:g} s per measurement)",
                      "",
                      "| Row | unit | Veldrin | sshfs | V / s | ssh cat | sftp | "
                      "Veldrin peak RSS | sshfs+ssh peak RSS |",
                      "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
            for key, label, unit in ROWS:
                v, vt = self.cell(rtt, key, "veldrin")
                s, st = self.cell(rtt, key, "sshfs")
                ratio = f"**{v / s:.2f}**" if v is not None and s else ""
                _, ct = self.cell(rtt, key, "ssh cat")
                _, ft = self.cell(rtt, key, "sftp")
                vm = self.memory.get((rtt, key, "veldrin"), 0) / 1024
                sm = self.memory.get((rtt, key, "sshfs"), 0) / 1024
                lines.append(f"| {label} | {unit} | {vt} | {st} | {ratio} | {ct} | {ft} | "
                             f"{vm:.1f} MiB | {sm:.1f} MiB |")
            lines.append("")
        lines += ["## Amounts", "",
                  "Median amount done and time taken per measurement (MB, reads, files or "
                  "entries).", "",
                  "| RTT | Row | Veldrin | sshfs |", "|---:|---|---|---|"]
        for rtt, _, _ in self.plan:
            for key, label, _ in ROWS:
                cells = []
                for who in MOUNTS:
                    values = self.results.get((rtt, key, who), [])
                    if values:
                        cells.append(f"{statistics.median(v[1] for v in values):,.0f} in "
                                     f"{statistics.median(v[2] for v in values):.2f} s")
                    else:
                        cells.append("")
                lines.append(f"| {rtt} ms | {label} | {cells[0]} | {cells[1]} |")
        lines.append("")
        lines += self.comparison()
        if self.args.notes and os.path.exists(self.args.notes):
            with open(self.args.notes) as f:
                lines += ["", f.read().rstrip(), ""]
        with open(self.args.out, "w") as f:
            f.write("\n".join(lines))
        log("wrote", self.args.out)

    def comparison(self):
        """The current build against the earlier one (--baseline), when it was measured."""
        if not any(k[2] == "before" for k in self.results):
            return []
        lines = ["## This build against the earlier one", "",
                 "Both builds mounted side by side and measured in the same runs, row by row. "
                 "**after / before** above 1 means the current build is faster. The range is the "
                 "lowest and highest rate of the runs; where the two ranges overlap the rows are "
                 "level.", ""]
        for rtt, runs, cap in self.plan:
            lines += [f"### Round-trip time {rtt} ms ({runs} runs)", "",
                      "| Row | unit | before | range | after | range | after / before | |",
                      "|---|---|---:|---|---:|---|---:|---|"]
            for key, label, unit in ROWS:
                b = [v[0] for v in self.results.get((rtt, key, "before"), [])]
                a = [v[0] for v in self.results.get((rtt, key, "veldrin"), [])]
                if not a or not b:
                    continue
                mb, ma = statistics.median(b), statistics.median(a)
                level = min(a) <= max(b) and min(b) <= max(a)
                verdict = "level" if level else ("faster" if ma > mb else "slower")
                lines.append(f"| {label} | {unit} | {mb:,.1f} | {min(b):,.1f}–{max(b):,.1f} | "
                             f"{ma:,.1f} | {min(a):,.1f}–{max(a):,.1f} | "
                             f"{ma / mb if mb else 0:.2f} | {verdict} |")
            lines.append("")
        return lines

    def cleanup(self):
        for who in list(self.mount_procs):
            self.unmount(who)
        for who in self.mounts:
            if is_mounted(self.mountpoint(who)):
                subprocess.run(["fusermount3", "-u", "-z", self.mountpoint(who)])
        for _, p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if os.path.exists(self.state) and not self.args.keep:
            shutil.rmtree(self.state, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin", required=True, help="folder with veldrin, veldrin-sftp and "
                    "veldrin-delay-proxy")
    ap.add_argument("--out", required=True)
    ap.add_argument("--plan", default="0:5:120,20:3:6,50:3:6",
                    help="RTT:RUNS:CAP,... (milliseconds, runs, seconds per measurement)")
    ap.add_argument("--command", default="bench/run.sh")
    ap.add_argument("--baseline", help="folder with an earlier build's veldrin-sftp, measured "
                    "beside the current one")
    ap.add_argument("--notes", help="text appended to the results (the analysis)")
    ap.add_argument("--keep", action="store_true", help="keep the state folder")
    ap.add_argument("--raw", help="where the measured figures are saved as JSON")
    ap.add_argument("--report-only", action="store_true",
                    help="write the table again from the figures saved with --raw")
    args = ap.parse_args()
    if args.report_only:
        bench = Bench(args)
        bench.load(args.raw)
        bench.report()
        return
    if os.getuid() != 0:
        sys.exit("bench: run as root (the kernel's caches are dropped before cold rows)")
    bench = Bench(args)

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
