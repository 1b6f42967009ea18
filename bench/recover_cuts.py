#!/usr/bin/env python3
"""Recovery of floppies cut off anywhere: securing killed before each of its
disk writes (placement, the system area's rebuild, the mark taken off),
restoring killed before each of its writes, restores cut after sampled
frontiers, and an unreadable sector at sampled places, each recovered with
vaultix --recover and compared with what restoring with the password gives
(the original's sectors 0 to 2764, the floppy's above).

Counts per family: cuts, images equal to it, refusals, certain sectors that
are wrong (must be 0). For an unreadable sector "equal" counts the images
that differ in at most the two sectors it costs, both doubtful: an
unreadable image sector costs itself and the one after it, whose first
byte needs its last. The others are listed as where:state/doubtful.

    bench/recover_cuts.py [--build DIR] [-j N] [--step N] [--kind KIND]
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

SECTOR = 512
PASSWORD = b"cut anywhere 7"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("-j", type=int, default=4)
    parser.add_argument("--step", type=int, default=1,
                        help="every Nth write and every 10*Nth frontier")
    parser.add_argument("--kind", default="mixed")
    parser.add_argument("--share", type=float, default=0.8)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ["VAULTIX_BUILD"] = build
    os.environ["VAULTIX_SOURCE"] = SOURCE
    import faults
    import recovercorpus as rc
    slurp = rc.slurp
    scratch = tempfile.mkdtemp(prefix="vaultix-cuts-")
    try:
        plain_path = rc.make_plain(args.kind, args.share, 1, os.path.join(scratch, "plain.img"),
                                   rc.Sources())
        original = slurp(plain_path)
        secured_path = os.path.join(scratch, "secured.img")
        rc.secure(os.path.join(build, "vaultix"), plain_path, secured_path, PASSWORD, scratch)
        secured = slurp(secured_path)

        def run(case):
            family, value = case
            work = tempfile.mkdtemp(dir=scratch)
            image = os.path.join(work, "cut.img")
            env = None
            if family in ("securing killed", "restoring killed"):
                program = "vaultix" if family == "securing killed" else "vaultix-restore"
                shutil.copyfile(plain_path if program == "vaultix" else secured_path, image)
                key = os.path.join(work, "key")
                with open(key, "wb") as f:
                    f.write(PASSWORD + b"\n")
                done = subprocess.run(
                    [os.path.join(build, program), "--key-file", key, image],
                    capture_output=True, stdin=subprocess.DEVNULL, timeout=120,
                    env=dict(os.environ, VAULTIX_C=work, **faults.fault_env(image, kill=value)))
                if done.returncode == 0:
                    return family, value, "not cut", 0, 0
            elif family == "restore cut":
                with open(image, "wb") as f:
                    f.write(secured[:19] + (2880).to_bytes(2, "little") + secured[21:SECTOR] +
                            original[SECTOR:(value + 1) * SECTOR] +
                            secured[(value + 1) * SECTOR:])
            else:
                shutil.copyfile(secured_path, image)
                env = faults.fault_env(image, sectors="%d-%d:1:1000:r" % (value, value))
            floppy = slurp(image)
            expected = original[:2765 * SECTOR] + floppy[2765 * SECTOR:]
            out, report = image + ".out", image + ".report"
            done = subprocess.run([os.path.join(build, "vaultix"), "--recover", image,
                                   "--output", out, "--report", report], capture_output=True,
                                  env=dict(os.environ, **(env or {})))
            if done.returncode not in (0, 2):
                shutil.rmtree(work, ignore_errors=True)
                return family, value, "refused", 0, 0
            got = slurp(out)
            text = slurp(report, "r")
            doubtful = {int(s) for s in re.findall(r"^ (\d+): ", text, re.M)}
            wrong = {s for s in range(1, 2765)
                     if got[s * SECTOR:(s + 1) * SECTOR] != expected[s * SECTOR:(s + 1) * SECTOR]}
            shutil.rmtree(work, ignore_errors=True)
            sector0 = got[:SECTOR] == original[:SECTOR]
            state = "equal" if got == expected else "differs" if sector0 else "sector 0 differs"
            return family, value, state, len(wrong - doubtful), len(doubtful)

        cases = [("securing killed", n) for n in range(1, 175, args.step)]
        cases += [("restoring killed", n) for n in range(1, 100, args.step)]
        cases += [("restore cut", f) for f in range(1, 2765, 10 * args.step)] + \
                 [("restore cut", f) for f in (2627, 2700, 2753, 2763, 2764)]
        rng = random.Random(5)
        cases += [("unreadable", s) for s in sorted(rng.sample(range(1, 2880), 40 // args.step))
                  + [0, 1, 115, 119, 130, 146, 2878, 2879]]
        with ThreadPoolExecutor(args.j) as pool:
            results = list(pool.map(run, cases))
        families = {}
        for family, value, state, wrong, doubtful in results:
            f = families.setdefault(family, dict(cuts=0, equal=0, refused=0, wrong=0,
                                                 notcut=0, worst=0, other=[]))
            if state == "not cut":
                f["notcut"] += 1
                continue
            f["cuts"] += 1
            f["equal"] += state == "equal"
            f["refused"] += state == "refused"
            f["wrong"] += wrong
            if family == "unreadable":
                f["worst"] = max(f["worst"], doubtful)
                f["equal"] += state == "differs" and doubtful <= 2
            if state != "equal" and not (family == "unreadable" and state == "differs"
                                         and doubtful <= 2):
                f["other"].append("%d:%s/%d" % (value, state, doubtful))
        print("%-17s %5s %6s %8s %14s %s" % ("cut", "cuts", "equal", "refused",
                                            "certain+wrong", "others (where:state/doubtful)"))
        for family, f in families.items():
            print("%-17s %5d %6d %8d %14d %s" % (family, f["cuts"], f["equal"], f["refused"],
                                                f["wrong"], " ".join(f["other"][:30])))
        return 1 if any(f["wrong"] for f in families.values()) else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
