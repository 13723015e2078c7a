#!/usr/bin/env python3
"""The benchmark's verdicts: ahead or behind only when every run of one side beats every run of
the other (times a goal's factor), and whole counts stopped by the clock compare as ranges one
item wide, so equal counts under a cap are level."""

import argparse
import importlib.util
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

# bench.py is a script, not an installed module: loaded from the path the test is given.
loader = importlib.util.spec_from_file_location("bench", sys.argv[1])
bench = importlib.util.module_from_spec(loader)
loader.loader.exec_module(bench)


def runs(*items):
    """(amount, seconds, stop) per run -> the stored form (rate, amount, seconds, stop)."""
    return [(a / s, a, s, stop) for a, s, stop in items]


CASES = [
    # name, Veldrin's runs, the other side's runs, factor, expected verdict[, row]
    ("31 against 30 files in a 2 s cap is level",
     runs((31, 2.0, "cap"), (31, 2.0, "cap"), (31, 2.0, "cap")),
     runs((30, 2.0, "cap"), (30, 2.0, "cap"), (30, 2.0, "cap")), 1.0, "level"),
    ("33 against 30 files in a 2 s cap is ahead",
     runs((33, 2.0, "cap"), (33, 2.0, "cap"), (34, 2.0, "cap")),
     runs((30, 2.0, "cap"), (30, 2.0, "cap"), (30, 2.0, "cap")), 1.0, "ahead"),
    ("whole runs that do not overlap are ahead, however close",
     runs((300, 2.0, None), (300, 1.99, None), (300, 1.98, None)),
     runs((300, 2.01, None), (300, 2.02, None), (300, 2.05, None)), 1.0, "ahead"),
    ("one run of the other side inside Veldrin's range is level",
     runs((300, 1.0, None), (300, 2.0, None), (300, 1.1, None)),
     runs((300, 1.5, None), (300, 3.0, None), (300, 3.1, None)), 1.0, "level"),
    ("every run slower is behind",
     runs((100, 2.0, None), (100, 2.1, None)),
     runs((100, 1.0, None), (100, 1.1, None)), 1.0, "behind"),
    ("MB stopped by the clock are no whole counts",
     runs((200.5, 2.0, "cap"), (201.0, 2.0, "cap")),
     runs((199.9, 2.0, "cap"), (200.0, 2.0, "cap")), 1.0, "ahead", "seq_write"),
    ("a factor scales every run of the other side: 2.9x falls short of 3x",
     runs((290, 1.0, None), (291, 1.0, None), (292, 1.0, None)),
     runs((100, 1.0, None), (100, 1.0, None), (99, 1.0, None)), 3.0, "behind"),
    ("a factor met by every run",
     runs((310, 1.0, None), (320, 1.0, None), (330, 1.0, None)),
     runs((100, 1.0, None), (101, 1.0, None), (102, 1.0, None)), 3.0, "ahead"),
    ("one run each is not judged",
     runs((300, 1.0, None)), runs((100, 1.0, None)), 1.0, "one run"),
]


def main():
    args = argparse.Namespace(bin=".", readahead_kb=1024, seq_cap=2.0, bound=20.0, notes=None,
                              command="test", contenders=bench.MOUNTS, baseline=None)
    failed = 0
    for name, mine, theirs, factor, want, *row in CASES:
        row = row[0] if row else "create"
        b = bench.Bench(args)
        b.results = {(20, "root", row, "veldrin"): mine, (20, "root", row, "sshfs"): theirs}
        got = b.ratio(20, "root", row, "veldrin", "sshfs", factor)
        verdict = got[1] if got else None
        if verdict != want:
            failed += 1
            print(f"FAIL {name}: {verdict}, expected {want}")
    # OpenSSH's client is compared with the read rows through the sequential read's runs.
    b = bench.Bench(args)
    b.results = {(20, "root", "seq_read", "ssh"): runs((100, 1.0, None), (101, 1.0, None)),
                 (20, "root", "cat", "veldrin"): runs((160, 1.0, None), (170, 1.0, None))}
    got = b.ratio(20, "root", "cat", "veldrin", "ssh", 1.5)
    if not got or got[1] != "ahead":
        failed += 1
        print(f"FAIL cat against ssh cat at 1.5x: {got}")
    total = len(CASES) + 1
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
