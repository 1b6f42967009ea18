#!/usr/bin/env python3
"""Cuts securing and restoring off at every write to the floppy, runs the
program that finishes the job, and tells per phase how many cut points it
repaired.

Securing is killed just before each of its disk writes, and torn inside its
multi-sector transfers (only some leading sectors written, perhaps one half
written): around sectors 32, 62, 114 and 115 where a transfer crosses them,
in the middle and at both ends of every one; then `vaultix` runs again
with the same password, and the floppy must come out as an uninterrupted
securing run leaves it (byte for byte but for the program's directory time
stamps), with nothing left in C:. Restoring is cut the same way; then
`vaultix-restore` runs, and the floppy must be byte for byte what an
uninterrupted restoring run gives. See tests/e2e/powercut.py.

    scripts/powercut-sweep.py [-j 8] [--build build] [--runs secure,restore]
                              [--tears all|edges|none] [--seed 11] [-v]

Exit code 0 when every cut point was repaired, 1 otherwise.
"""

import argparse
import collections
import multiprocessing
import os
import shutil
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_baseline = None
_scratch = None


def _start_worker(baseline, scratch):
    global _baseline, _scratch
    _baseline, _scratch = baseline, scratch


def _try(cut):
    import powercut
    return cut, powercut.try_cut_in_scratch(_baseline, cut, _scratch)


_ORDER = ["placement", "boot", "rebuild", "wipe", "copy",
          "below 115", "over 115", "above 115", "last"]


def _order(key):
    return (_ORDER.index(key[1]) if key[1] in _ORDER else len(_ORDER), key[0], key[2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1,
                        help="cut points tried at once (default: the processors)")
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"),
                        help="the build directory (default: build)")
    parser.add_argument("--runs", default="secure,restore",
                        help="which runs to cut: secure, restore or both (default)")
    parser.add_argument("--tears", choices=("all", "edges", "none"), default="all",
                        help="torn writes: in every multi-sector transfer (default), only in "
                             "those that cross the edge sectors, or none (kills only)")
    parser.add_argument("--seed", type=int, default=11, help="seed of the plain floppy's bytes")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="print each cut point that was not repaired")
    args = parser.parse_args()

    os.environ["VAULTIX_BUILD"] = os.path.abspath(args.build)
    os.environ["VAULTIX_SOURCE"] = SOURCE
    sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
    import powercut

    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="vaultix-sweep-")
    baseline = powercut.Baseline(tempfile.mkdtemp(dir=scratch), args.seed)
    runs = [r for r in args.runs.split(",") if r]
    cuts = powercut.plan(baseline, runs, args.tears)
    print("Writes of an uninterrupted run: %s; %d cut points, %d at once"
          % (", ".join("%s %d" % (r, len(baseline.writes[r])) for r in runs), len(cuts),
             args.jobs), flush=True)

    tally = collections.OrderedDict()
    lost = 0
    with multiprocessing.Pool(args.jobs, _start_worker, (baseline, scratch)) as pool:
        for cut, (outcome, detail) in pool.imap(_try, cuts):
            key = (cut.run, cut.phase, "kill" if cut.sectors is None else "tear")
            tally.setdefault(key, collections.Counter())[outcome] += 1
            if outcome != powercut.REPAIRED:
                lost += outcome == powercut.LOST
                if args.verbose:
                    print("%-12s %s: %s" % (outcome.upper(), cut.label(), detail), flush=True)

    columns = (powercut.REPAIRED, powercut.CAPTURE_LEFT, powercut.LOST)
    row = "%-8s %-12s %-5s %6s %9s %13s %5s"
    print("\n" + row % (("run", "phase", "cut", "tried") + columns))
    for run in runs:
        total = collections.Counter()
        for key in sorted((k for k in tally if k[0] == run), key=_order):
            counts = tally[key]
            total.update(counts)
            print(row % (key + (sum(counts.values()),) + tuple(counts[c] for c in columns)))
        print(row % ((run, "all", "", sum(total.values())) + tuple(total[c] for c in columns)))
    repaired = sum(c[powercut.REPAIRED] for c in tally.values())
    print("\n%d of %d cut points repaired, %d lost, %d left a capture file in C:, in %.0f s"
          % (repaired, len(cuts), lost, len(cuts) - repaired - lost, time.monotonic() - started))
    shutil.rmtree(scratch, True)
    return 0 if repaired == len(cuts) else 1


if __name__ == "__main__":
    sys.exit(main())
