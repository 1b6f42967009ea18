#!/usr/bin/env python3
"""Time and yield of a whole recovery run (vaultix --recover).

Makes floppies of several kinds (random data, text, executables, a mix,
sectors of one repeated non-zero byte; filled to 10% to 95% of their
clusters) with mkfs.fat and mcopy, secures
each with build/vaultix under a password, and times build/vaultix --recover
on each, several runs, the median reported. Each result is checked against
the original: certain sectors, sectors recovered exactly, and certain
sectors that are wrong (which must be none).

    bench/recover_run.py [--runs N] [--build DIR]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

KINDS = [("random", 0.10), ("random", 0.50), ("random", 0.90), ("text", 0.90),
         ("exe", 0.90), ("halfblank", 0.90), ("exe", 0.95), ("padded", 0.84),
         ("spacefill", 0.85), ("fill_ff", 0.85)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    args = parser.parse_args()
    os.environ["VAULTIX_BUILD"] = os.path.abspath(args.build)
    os.environ["VAULTIX_SOURCE"] = SOURCE
    import recoverfloppies as rf
    program = os.path.join(args.build, "vaultix")
    scratch = tempfile.mkdtemp(prefix="vaultix-bench-")
    try:
        key = os.path.join(scratch, "key.txt")
        with open(key, "w") as f:
            f.write("bench password\n")
        print("%-10s %5s %9s %8s %7s %13s" % ("kind", "full", "median s", "certain",
                                             "exact", "wrong+certain"))
        for kind, share in KINDS:
            plain = os.path.join(scratch, "plain.img")
            rf.make_plain(plain, rf.contents(kind, share))
            secured = os.path.join(scratch, "secured.img")
            shutil.copyfile(plain, secured)
            subprocess.run([program, "--key-file", key, secured], check=True,
                           stdin=subprocess.DEVNULL, capture_output=True,
                           env=dict(os.environ, VAULTIX_C=scratch))
            output, report = secured + ".out", secured + ".report"
            times = []
            for _ in range(args.runs):
                for path in (output, report):
                    if os.path.exists(path):
                        os.unlink(path)
                start = time.perf_counter()
                done = subprocess.run([program, "--recover", secured, "--output", output,
                                       "--report", report], capture_output=True)
                times.append(time.perf_counter() - start)
                if done.returncode not in (0, 2):
                    sys.exit("recovery failed: %s" % done.stderr.decode())
            with open(report) as f:
                text = f.read()
            with open(output, "rb") as f:
                got = f.read()
            wrong = rf.compare(rf.restored_form(plain, secured), got)
            doubtful = {int(s) for s in re.findall(r"^ (\d+): ", text, re.M)}
            certain = 2764 - len(doubtful)
            print("%-10s %4d%% %9.3f %8d %7d %13d" % (
                kind, share * 100, statistics.median(times), certain, 2764 - len(wrong),
                len([s for s in wrong if s not in doubtful])))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
