#!/usr/bin/env python3
"""Memory and threads of veldrin-sftp under load and after it.

8 writers and 8 readers work on one folder of 20,000 entries through the mount for two rounds
(120 s each by default), with an idle pause after each round. The module's resident memory (RSS)
and thread count are sampled every half second; the figures are the value before the load, the
peak during each round and the value after each idle pause.

    sudo bench/memory.sh [--seconds 120] [--idle 30] [--bin BUILD/bin]

Readers list the folder and read files, checking every byte against what the writers put there
(each file holds its own name and a generation, repeated); writers rewrite random files of the
folder. The goal: peak RSS at most 128 MiB, and idle RSS within 32 MiB of its value before the
load.
"""
import argparse
import json
import os
import random
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the shared set-up: keyring and sshd)

ENTRIES = 20000
WRITERS = 8
READERS = 8
MiB = 1 << 20


def status(pid):
    rss = threads = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
    except OSError:
        pass
    return rss, threads


def content(name, generation):
    unit = f"{name}:{generation};".encode()
    return unit * (1 + sum(name.encode()) % 64)


class Load:
    def __init__(self, folder, seconds):
        self.folder = folder
        self.deadline = time.monotonic() + seconds
        self.writes = 0
        self.reads = 0
        self.mismatches = 0
        self.errors = 0
        self.lock = threading.Lock()

    def writer(self, seed):
        rnd = random.Random(seed)
        while time.monotonic() < self.deadline:
            name = f"entry-{rnd.randrange(ENTRIES):05d}"
            try:
                with open(os.path.join(self.folder, name), "wb") as f:
                    f.write(content(name, rnd.randrange(1 << 30)))
                with self.lock:
                    self.writes += 1
            except OSError:
                with self.lock:
                    self.errors += 1

    def reader(self, seed):
        rnd = random.Random(seed)
        while time.monotonic() < self.deadline:
            try:
                names = os.listdir(self.folder)
                for name in rnd.sample(names, 50):
                    with open(os.path.join(self.folder, name), "rb") as f:
                        data = f.read()
                    # A file is either whole (one generation, repeated) or being rewritten.
                    if data:
                        unit = data.split(b";", 1)[0] + b";"
                        ok = unit.startswith(name.encode() + b":") and data == unit * (
                            len(data) // len(unit))
                        if not ok:
                            with self.lock:
                                self.mismatches += 1
                with self.lock:
                    self.reads += 1
            except OSError:
                with self.lock:
                    self.errors += 1

    def run(self, sample):
        threads = [threading.Thread(target=self.writer, args=(i,)) for i in range(WRITERS)]
        threads += [threading.Thread(target=self.reader, args=(100 + i,)) for i in range(READERS)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            sample()
            time.sleep(0.5)
        for t in threads:
            t.join()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="folder with veldrin and veldrin-sftp")
    ap.add_argument("--seconds", type=int, default=120, help="length of each load round")
    ap.add_argument("--idle", type=int, default=30, help="idle pause after each round")
    ap.add_argument("--out", help="where the figures are written as JSON")
    args = ap.parse_args()
    if os.getuid() != 0:
        sys.exit("memory: run as root (mounting)")
    setup = bench.Bench(argparse.Namespace(bin=args.bin, keep=False))
    try:
        if os.path.exists(setup.state):
            shutil.rmtree(setup.state)
        os.makedirs(setup.state, mode=0o700)
        setup.start_secret_service()
        setup.start_sshd()
        setup.srv = f"{setup.state}/srv"
        folder_on_server = f"{setup.srv}/veldrin/many"
        os.makedirs(folder_on_server)
        for i in range(ENTRIES):
            name = f"entry-{i:05d}"
            with open(os.path.join(folder_on_server, name), "wb") as f:
                f.write(content(name, 0))
        setup.credentials(0)
        setup.mount("veldrin", 0)
        pid = setup.mount_procs["veldrin"].pid
        folder = os.path.join(setup.mountpoint("veldrin"), "many")
        os.listdir(folder)
        time.sleep(3)
        figures = {"before": status(pid), "rounds": []}
        bench.log(f"before: RSS {figures['before'][0] / 1024:.1f} MiB, "
                  f"{figures['before'][1]} threads")
        for round_no in (1, 2):
            peak = [0, 0]

            def sample():
                rss, threads = status(pid)
                peak[0] = max(peak[0], rss)
                peak[1] = max(peak[1], threads)
            load = Load(folder, args.seconds)
            load.run(sample)
            time.sleep(args.idle)
            idle = status(pid)
            r = {"peak_rss_kib": peak[0], "peak_threads": peak[1], "idle_rss_kib": idle[0],
                 "idle_threads": idle[1], "writes": load.writes, "read_passes": load.reads,
                 "mismatches": load.mismatches, "errors": load.errors}
            figures["rounds"].append(r)
            bench.log(f"round {round_no}: peak RSS {peak[0] / 1024:.1f} MiB, peak threads "
                      f"{peak[1]}; after {args.idle} s idle RSS {idle[0] / 1024:.1f} MiB, "
                      f"{idle[1]} threads; {load.writes} writes, {load.reads} read passes, "
                      f"{load.mismatches} mismatches, {load.errors} errors")
        before = figures["before"][0]
        peak = max(r["peak_rss_kib"] for r in figures["rounds"])
        idle = figures["rounds"][-1]["idle_rss_kib"]
        figures["goal_peak_met"] = peak <= 128 * 1024
        figures["goal_idle_met"] = idle - before <= 32 * 1024
        bench.log(f"goal: peak {peak / 1024:.1f} MiB (<= 128): {figures['goal_peak_met']}; "
                  f"idle {idle / 1024:.1f} MiB vs {before / 1024:.1f} before (<= +32): "
                  f"{figures['goal_idle_met']}")
        if args.out:
            with open(args.out, "w") as f:
                json.dump(figures, f, indent=2)
    finally:
        setup.cleanup()


if __name__ == "__main__":
    main()
