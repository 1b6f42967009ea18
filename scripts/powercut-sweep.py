#!/usr/bin/env python3
"""Cuts securing and restoring at every write, finishes each cut floppy in
every way a user may, and tells per phase, kind of cut and way of finishing
how many came out whole.

A cut falls in one write of an uninterrupted securing run or restoring run,
and of the runs that go on from a cut (--resumed). It is a power cut: any
of the writes since the last sync (the window) may be lost, each leaving the
bytes that were there before it, and the newest kept one may be torn. Each
cut point is tried with all of the window lost, all kept, the newest alone
lost (a killed process), the first lost, only the newest kept, two far
apart lost and three seeded random subsets, each whole and with its newest
kept write torn: around sectors 32, 62, 114 and 115, inside and after the
first sector, in the middle and before the last of every multi-sector
transfer. Or it is SIGINT or SIGTERM, delivered as that write starts, so
that the program's own break handler runs. Securing is also cut at each
write of its capture to drive C: and at every 50th of the capture's
shredding (and its last), by a kill, a power cut (the disk's window lost and
the files in C: back to their last sync) and the two signals.

Each cut state is then finished, each time from a fresh copy of it, in
every way of --paths (see tests/e2e/finishing.py): a, the program the cut
run's last message names (the program that was cut, when it was killed);
b, the program `vaultix --status --key-file KEY FLOPPY` names, its capture
in C: kept; c, the same with C: emptied first; d, the other program
(`vaultix-restore` after securing, `vaultix` after restoring); e, for a
share of the cut states (--again-share, fixed seed), one of those runs cut
again at one of its writes and then finished as in a. A path passes when
the floppy ends restored (sectors 0 to 2764 and 2879 the plain floppy's) or
secured (and restorable to the plain floppy), with no capture left in C:
by a run that said it finished (an empty file left there is counted apart,
and passes), or when a refusal wrote nothing and named a program that then
finished it. It fails on exit 0 or a success line over a floppy that is not
so, on a refusal that wrote to the floppy, and where no program finishes.

With --exact the sweep is the one of earlier versions: power cuts only,
finished with the program that was cut (`vaultix` after securing,
`vaultix-restore` after restoring), the capture kept, and the floppy must
come out as the uninterrupted run leaves it, byte for byte (after securing
but for the directory time stamps), with nothing left in C:. With
--without-capture only securing's placement is cut, its capture in C: is
deleted and `vaultix-restore` finishes the floppy: sectors 0 to 2764 must
come out as the plain floppy held them. With --no-sync the cut runs' syncs
do nothing (with files, only those of the files in C:, the capture's); the
sweep must then find losses.

    scripts/powercut-sweep.py [-j 8] [--build build] [--runs secure,restore]
                              [--paths abcde] [--no-signals] [--again-share 0.25]
                              [--tears all|edges|none] [--every 1] [--seed 11]
                              [--only 157-158,c12] [--resumed 12] [--resumed-every 1]
                              [--no-sync [all|files]] [--exact | --without-capture] [-v]

Exit code 0 when every path of every cut state passed, 1 otherwise.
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

def _try(cut):
    import powercut
    baseline, scratch = powercut.worker()
    return [(cut,) + powercut.try_cut_in_scratch(baseline, cut, scratch)]


def _try_resumed(job):
    import powercut
    cut, every, tears, seed = job
    baseline, scratch = powercut.worker()
    return powercut.try_resumed_in_scratch(baseline, cut, scratch, tears=tears, seed=seed,
                                           pick=lambda n: range(1, n + 1, every))


_ORDER = ["mark", "placement", "boot", "rebuild", "wipe", "copy",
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
    parser.add_argument("--paths", default="abcde",
                        help="the ways of finishing a cut floppy, letters of abcde (default all)")
    parser.add_argument("--no-signals", action="store_true",
                        help="no SIGINT and SIGTERM cuts, power cuts only")
    parser.add_argument("--again-share", type=float, default=0.25,
                        help="share of the cut states whose finishing is cut again (path e)")
    parser.add_argument("--tears", choices=("all", "edges", "none"), default="all",
                        help="torn writes: in every multi-sector transfer (default), only in "
                             "those that cross the edge sectors, or none (kills only)")
    parser.add_argument("--every", type=int, default=1,
                        help="cut every Nth write of each run (default: every one)")
    parser.add_argument("--only", default=None,
                        help="cut only these writes of the runs, e.g. 157-158,160 (c12: the "
                             "12th write to a file in C:)")
    parser.add_argument("--seed", type=int, default=11,
                        help="seed of the plain floppy's bytes and of the random subsets")
    parser.add_argument("--resumed", type=int, default=12,
                        help="cut points whose finishing runs are cut again (default 12)")
    parser.add_argument("--resumed-every", type=int, default=1,
                        help="in those, cut every Nth write of the finishing run (default 1)")
    parser.add_argument("--no-sync", nargs="?", const="all", choices=("all", "files"),
                        help="the cut runs' syncs do nothing (the model's check: must fail); "
                             "with files only those of the files in C: (the capture's)")
    parser.add_argument("--exact", action="store_true",
                        help="as earlier versions: power cuts, finished by the program that was "
                             "cut, the uninterrupted run's disk byte for byte")
    parser.add_argument("--without-capture", action="store_true",
                        help="cut securing's placement only, delete the capture and finish "
                             "with vaultix-restore, which must give the plain floppy back")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="print each failure with its reproduction")
    args = parser.parse_args()

    os.environ["VAULTIX_BUILD"] = os.path.abspath(args.build)
    os.environ["VAULTIX_SOURCE"] = SOURCE
    sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
    if args.exact or args.without_capture:
        return exact_sweep(args)
    return paths_sweep(args)


def _only(text):
    """The write numbers of "157-158,160,c12-14": (the disk's, the files'
    in C: written with a c)."""
    disk, files = set(), set()
    for part in text.split(","):
        if part:
            chosen = files if part.startswith("c") else disk
            low, _, high = part.lstrip("c").partition("-")
            chosen.update(range(int(low), int(high or low) + 1))
    return disk, files


def _try_paths(job):
    """The outcomes of one cut state's paths; a resumed state is told by the
    phase of its last cut (then_phase), in the run that went on."""
    import finishing
    import powercut
    run, phase, cuts, options, then_phase = job
    baseline, scratch = powercut.worker()
    results = finishing.try_paths_in_scratch(baseline, run, cuts, scratch, **options)
    return [(run + (" again" if len(cuts) > 1 else ""), then_phase or phase,
             finishing.kind_of(cuts[-1]),
             finishing.describe(run, phase, cuts, baseline, then_phase),
             ("c%d" if cuts[0].on_file else "%d") % cuts[0].index) + result
            for result in results]


def _probe(job):
    import finishing
    import powercut
    run, phase, cuts = job
    baseline, scratch = powercut.worker()
    folder = tempfile.mkdtemp(dir=scratch)
    try:
        return finishing.finishing_writes(baseline, run, cuts, folder)
    finally:
        shutil.rmtree(folder, True)


def paths_sweep(args):
    import finishing
    import powercut

    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="vaultix-sweep-")
    baseline = powercut.Baseline(tempfile.mkdtemp(dir=scratch), args.seed)
    runs = [r for r in args.runs.split(",") if r]
    paths = "".join(p for p in args.paths if p in finishing.PATHS)
    first = finishing.plan(baseline, runs, args.tears, args.seed, args.no_sync, args.every,
                           not args.no_signals)
    if args.only:
        disk, files = _only(args.only)
        first = [c for c in first if c[2][0].index in (files if c[2][0].on_file else disk)]
    options = {"paths": paths, "seed": args.seed, "again_share": args.again_share,
               "tears": args.tears}
    # The cut points whose finishing runs (as in a) are cut again at their
    # writes: one power state per cut point, spread evenly over the plan.
    points = [c for c in first if finishing.kind_of(c[2][0]) == "lose"] or first
    step = max(1, len(points) // args.resumed) if args.resumed > 0 else 0
    again = points[step // 2::step][:args.resumed] if step else []
    windows = baseline.nosync_windows if args.no_sync == "all" else baseline.windows
    with multiprocessing.Pool(args.jobs, powercut.start_worker, (baseline, scratch)) as pool:
        jobs = [(run, phase, cuts, options, None) for run, phase, cuts in first]
        for (run, phase, cuts), probe in zip(again, pool.map(_probe, again)):
            if probe is None:
                continue
            name, writes, probe_windows = probe
            phases = (powercut.secure_phases if name == "vaultix"
                      else powercut.restore_phases)(writes)
            for index in range(1, len(writes) + 1, args.resumed_every):
                for then in finishing.interruptions_at(writes, probe_windows, index, args.tears,
                                                       args.seed, "again",
                                                       signals=not args.no_signals):
                    jobs.append((run, phase, cuts + [then],
                                 dict(options, paths=paths.replace("e", "")), phases[index - 1]))
        print("Writes of an uninterrupted run: %s (largest window %s%s); %d cut states, "
              "%d of them in runs that went on from %d cut points; paths %s; %d at once"
              % (", ".join("%s %d" % (r, len(baseline.writes[r])) for r in runs),
                 ", ".join("%s %d" % (r, max(windows[r])) for r in runs),
                 {None: "", "all": ", syncs removed", "files": ", file syncs removed"}[
                     args.no_sync], len(jobs), len(jobs) - len(first),
                 len(again), paths, args.jobs), flush=True)
        no_sync = " --no-sync " + args.no_sync if args.no_sync else ""
        tally = collections.OrderedDict()
        by_path = {p: collections.Counter() for p in paths}
        for result in itertools.chain.from_iterable(pool.imap_unordered(_try_paths, jobs, 8)):
            run, phase, kind, repro, index, path, outcome, detail = result
            tally.setdefault((run, phase, kind), {p: collections.Counter() for p in paths})
            tally[(run, phase, kind)][path][outcome] += 1
            by_path[path][outcome] += 1
            if outcome not in finishing.PASSING and args.verbose:
                print("FAIL %s [%s] %s: %s: %s" % (path, finishing.PATH_NAMES[path], outcome,
                                                   repro, detail), flush=True)
                if " again" not in run:
                    print("  again: scripts/powercut-sweep.py --runs %s --only %s --paths %s "
                          "--resumed 0%s -v" % (run, index, path, no_sync), flush=True)

    row = "%-15s %-10s %-7s" + " %13s" * len(paths)
    print("\nFailed of tried, per way of finishing (%s)"
          % "; ".join("%s %s" % (p, finishing.PATH_NAMES[p]) for p in paths))
    print(row % (("run", "phase", "cut") + tuple(paths)))
    order = {"secure": ["capture", "mark", "placement", "rebuild", "boot", "shred", "wipe",
                        "copy"],
             "restore": ["boot", "below 115", "over 115", "above 115", "last"]}

    def place(key):
        run = key[0].split()[0]
        phases = order.get(run, [])
        return (runs.index(run), " again" in key[0],
                phases.index(key[1]) if key[1] in phases else len(phases), key[1], key[2])

    for key in sorted(tally, key=place):
        cells = []
        for p in paths:
            counts = tally[key][p]
            tried = sum(counts.values())
            passed = sum(counts[o] for o in finishing.PASSING)
            cells.append("%d/%d" % (tried - passed, tried) if tried else "-")
        print(row % (key + tuple(cells)))
    print()
    columns = finishing.OUTCOMES
    print(("%-24s %7s" + " %14s" * len(columns)) % (("way of finishing", "tried") + columns))
    failed = 0
    for p in paths:
        counts = by_path[p]
        failed += sum(counts.values()) - sum(counts[o] for o in finishing.PASSING)
        print(("%-24s %7d" + " %14d" * len(columns))
              % (("%s %s" % (p, finishing.PATH_NAMES[p]), sum(counts.values()))
                 + tuple(counts[c] for c in columns)))
    tried = sum(sum(c.values()) for c in by_path.values())
    print("\n%d of %d finished cut states passed, %d failed (%s), in %.0f s"
          % (tried - failed, tried, failed,
             ", ".join("%s %d" % (p, sum(by_path[p].values())
                                   - sum(by_path[p][o] for o in finishing.PASSING))
                       for p in paths), time.monotonic() - started))
    shutil.rmtree(scratch, True)
    return 0 if tried and not failed else 1


def exact_sweep(args):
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
    with multiprocessing.Pool(args.jobs, powercut.start_worker, (baseline, scratch)) as pool:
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
