#!/usr/bin/env python3
"""Cuts the power to the floppy at every write of securing and restoring,
runs the program that finishes the job, and tells per phase how many cut
points it repaired.

At a cut point, any of the writes since the last sync (the window) may be
lost, each leaving the bytes that were there before it, and the newest kept
one may be torn. Each cut point is tried with all of the window lost, all
kept, the newest alone lost (a killed process), the first lost, only the
newest kept, two far apart lost and three seeded random subsets, each whole
and with its newest kept write torn: around sectors 32, 62, 114 and 115,
inside and after the first sector, in the middle and before the last of every
multi-sector transfer. Then `vaultix` runs again after securing, and the
floppy must come out as an uninterrupted securing run leaves it (byte for
byte but for the program's directory time stamps), with nothing left in C:.
After restoring, `vaultix-restore` runs, and the floppy must be byte for
byte what an uninterrupted restoring run gives. With --resumed, the finishing
runs of that many cut points spread over the plan are cut again, at each of
their writes, with the same patterns, before the last finishing run. With
--no-sync the cut runs' syncs do nothing; the sweep must then find losses.
With --without-capture only securing's placement is cut, its capture in C:
is deleted and `vaultix-restore` finishes the floppy from the floppy alone:
sectors 0 to 2764 must come out as the plain floppy held them.
See tests/e2e/powercut.py.

    scripts/powercut-sweep.py [-j 8] [--build build] [--runs secure,restore]
                              [--tears all|edges|none] [--every 1] [--seed 11]
                              [--resumed 12] [--resumed-every 1] [--no-sync]
                              [--without-capture] [-v]

Exit code 0 when every cut point was repaired, 1 otherwise.
"""

import argparse
import collections
import itertools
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
    return [(cut,) + powercut.try_cut_in_scratch(_baseline, cut, _scratch)]


def _try_resumed(job):
    import powercut
    cut, every, tears, seed = job
    return powercut.try_resumed_in_scratch(_baseline, cut, _scratch, tears=tears, seed=seed,
                                           pick=lambda n: range(1, n + 1, every))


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
    parser.add_argument("--every", type=int, default=1,
                        help="cut every Nth write of each run (default: every one)")
    parser.add_argument("--seed", type=int, default=11,
                        help="seed of the plain floppy's bytes and of the random subsets")
    parser.add_argument("--resumed", type=int, default=12,
                        help="cut points whose finishing runs are cut again (default 12)")
    parser.add_argument("--resumed-every", type=int, default=1,
                        help="in those, cut every Nth write of the finishing run (default 1)")
    parser.add_argument("--no-sync", action="store_true",
                        help="the cut runs' syncs do nothing (the model's check: must fail)")
    parser.add_argument("--without-capture", action="store_true",
                        help="cut securing's placement only, delete the capture and finish "
                             "with vaultix-restore, which must give the plain floppy back")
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
    cuts = powercut.plan(baseline, runs, args.tears, args.seed, args.no_sync, args.every)
    if args.without_capture:
        cuts = [c for c in cuts if c.run == "secure" and c.phase == "placement"]
        for c in cuts:
            c.without_capture = True
        args.resumed = 0
    # The first-level cuts whose finishing runs are cut again: one state per
    # cut point, spread evenly over the plan.
    points = [c for c in cuts if c.tear is None and c.kind == "lose"] or cuts
    step = max(1, len(points) // args.resumed) if args.resumed > 0 else 0
    again = points[step // 2::step][:args.resumed] if step else []
    windows = baseline.nosync_windows if args.no_sync else baseline.windows
    print("Writes of an uninterrupted run: %s (largest window %s%s); %d cut states, "
          "%d of them cut again in their finishing runs; %d at once"
          % (", ".join("%s %d" % (r, len(baseline.writes[r])) for r in runs),
             ", ".join("%s %d" % (r, max(windows[r])) for r in runs),
             ", syncs removed" if args.no_sync else "", len(cuts), len(again), args.jobs),
          flush=True)

    tally = collections.OrderedDict()
    lost = tried = repaired = left = wrong = 0
    jobs = [(c, args.resumed_every, args.tears, args.seed) for c in again]
    with multiprocessing.Pool(args.jobs, _start_worker, (baseline, scratch)) as pool:
        results = itertools.chain(pool.imap(_try, cuts, 4), pool.imap(_try_resumed, jobs))
        for cut, outcome, detail in itertools.chain.from_iterable(results):
            key = (cut.run + (" again" if cut.then else ""), cut.phase, cut.kind)
            tally.setdefault(key, collections.Counter())[outcome] += 1
            tried += 1
            repaired += outcome == powercut.REPAIRED
            if outcome != powercut.REPAIRED:
                lost += outcome == powercut.LOST
                left += outcome == powercut.CAPTURE_LEFT
                wrong += outcome == powercut.VOLUME_WRONG
                if args.verbose:
                    print("%-12s %s: %s" % (outcome.upper(), cut.label(), detail), flush=True)

    if args.without_capture:
        columns = (powercut.REPAIRED, powercut.REFUSED_INTACT, powercut.LOST)
        row = "%-14s %-12s %-5s %6s %9s %8s %5s"
    else:
        columns = (powercut.REPAIRED, powercut.CAPTURE_LEFT, powercut.VOLUME_WRONG,
                   powercut.LOST)
        row = "%-14s %-12s %-5s %6s %9s %13s %11s %5s"
    print("\n" + row % (("run", "phase", "cut", "tried") + columns))
    for run in [r + again for r in runs for again in ("", " again")]:
        total = collections.Counter()
        if not any(k[0] == run for k in tally):
            continue
        for key in sorted((k for k in tally if k[0] == run), key=_order):
            counts = tally[key]
            total.update(counts)
            print(row % (key + (sum(counts.values()),) + tuple(counts[c] for c in columns)))
        print(row % ((run, "all", "", sum(total.values())) + tuple(total[c] for c in columns)))
    print("\n%d of %d cut states repaired, %d lost, %d left a capture file in C:, %d left a "
          "wrong small volume (FATs, directory or program copy) on a floppy said to be secure, in %.0f s"
          % (repaired, tried, lost, left, wrong, time.monotonic() - started))
    shutil.rmtree(scratch, True)
    refused = sum(t[powercut.REFUSED_INTACT] for t in tally.values())
    if args.without_capture:
        print("%d refused with every captured sector intact (nothing placed opens)" % refused)
    return 0 if tried and repaired + refused == tried and lost == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
