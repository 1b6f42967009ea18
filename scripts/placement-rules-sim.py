#!/usr/bin/env python3
"""Checks the rule that reads a floppy whose placement was cut off, with no
capture to finish it, against every cut state of the placement's own
transfers and durability points, on the real geometry.

The model. Captured sectors 1 to 2764, each with its image at s + 114.
Placement writes the image top-down, a transfer at a time, each transfer
ascending within its track; the program's list of transfers and the points
where it syncs are rebuilt here as the program makes them (placement_plan).
Every transfer before the last durability point is on the disk. Of the
transfers since (the window), any may be lost, leaving what was there
before, and the newest kept one may be torn inside any of its sectors:
those below hold the image, the torn one neither, those above what was
there before. A torn sector's bytes may XOR to the same value as the
original's, so the stream's chain comes out right after it; and, as a
coincidence of 1 in 256, after any other sector that does not hold its
original (--chance).

The forward scan sees a match at s when sector s holds its original, the
chain before s is right, and sector s + 114 holds the image of s. The chain
is a running XOR: once wrong, it stays wrong over original sectors, and only
a sector that differs from its original can put it right again.

The truth of a state: the resume points F from which restoring every sector
above F from its image gives the original back: sectors 1 to F hold the
original and every image above F is intact. The rule must give one of them.

    scripts/placement-rules-sim.py [--chance] [-v]

Exit code 0 when the rule holds in every state, 1 otherwise.
"""

import argparse
import importlib.util
import itertools
import os
import sys

# The other simulation's way of showing a set of resume points.
_spec = importlib.util.spec_from_file_location(
    "state_rules_sim", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "state-rules-sim.py"))
_state_rules_sim = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_state_rules_sim)
_span = _state_rules_sim._span
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decider  # noqa: E402  (the program's own decider)

OFFSET = 114
TRACK = 18
N = 2764                      # the last captured sector
TOP = N + OFFSET              # 2878, the last image sector
TOP_TRACK_FIRST = TOP // TRACK * TRACK
ALONE_LAST = 233              # transfers ending here or below: durable alone
WRITES_PER_SYNC = 6
# The lowest match at or above which the windowed rule reads the floppy; below
# it only a transfer durable on its own (or the rebuild) can be in flight.
WINDOWED_LOWEST = ALONE_LAST + 1 - OFFSET

ORIGINAL, IMAGE, TORN = 0, 1, 2


def placement_plan():
    """[(first, last, sync after)] in the order placement writes them."""
    plan = []
    last = TOP
    unsynced = 0
    while last >= OFFSET + 1:
        first = max(last // TRACK * TRACK, OFFSET + 1)
        # The track that holds 2765 is written as 2765 to 2771, then 2754 to
        # 2764: the end of the disk apart.
        if first <= N < last:
            first = N + 1
        unsynced += 1
        sync = (first == TOP_TRACK_FIRST or first == N + 1 or last <= ALONE_LAST
                or first == ALONE_LAST + 1 or unsynced == WRITES_PER_SYNC)
        if sync:
            unsynced = 0
        plan.append((first, last, sync))
        last = first - 1
    return plan


def transfer_lasts(plan):
    return {last for _, last, _ in plan}


# ---------------------------------------------------------------- the scan
def scan(cells, chance_after):
    """(matches, for s in 1..N; index 0 unused). chance_after: the sectors
    after which the chain comes out right whatever it was."""
    found = [False] * (N + 1)
    right = True
    for s in range(1, N + 1):
        kind = cells[s]
        original = kind == (ORIGINAL, s)
        found[s] = original and right and cells[s + OFFSET] == (IMAGE, s)
        if not original:
            right = s in chance_after
    return found


def safe_points(cells):
    intact = [True] * (N + 2)
    for x in range(N, 0, -1):
        intact[x - 1] = intact[x] and cells[x + OFFSET] == (IMAGE, x)
    points = set()
    for f in range(0, N + 1):
        if f > 0 and cells[f] != (ORIGINAL, f):
            break
        if intact[f]:
            points.add(f)
    return points


# ---------------------------------------------------------------- the rules
def old_rule(found):
    """The rule for a single transfer in flight (the placing mark's row of DecideFloppy):
    the highest match m and its run; a run of at least 113, or one from
    sector 1, gives m; a short run above 114 (or at 114, 96 long) a torn
    placement ending at the highest run of at least 96."""
    runs, start = [], None
    for s in range(1, N + 1):
        if found[s] and start is None:
            start = s
        if start is not None and (s == N or not found[s + 1]):
            runs.append((start, s))
            start = None
    if not runs:
        return None
    first, m = runs[-1]
    run = m - first + 1
    long_end = max((b for a, b in runs if b - a + 1 >= OFFSET - TRACK), default=0)
    first_run_end = runs[0][1] if runs[0][0] == 1 else 0
    if first != 1 and run < OFFSET - 1 and m != N:
        if long_end == 0 and first + OFFSET >= TOP_TRACK_FIRST:
            return N
        if m > OFFSET or (m == OFFSET and run >= OFFSET - TRACK):
            return long_end if long_end else m
        return first_run_end
    return m


def windowed_rule(found, lasts):
    """Let l be the lowest match. Above 2651 (l + 113 beyond the captured
    range): nothing captured was written, F = 2764. Otherwise m is the
    highest match below l + 114, and a run of non-matches closed by a match
    below l + 114 whose last sector s has no transfer ending at s + 114 is
    the torn first sector of a transfer, the chain right again after it:
    F lies below the first such run; without one, F = m."""
    low = next((s for s in range(1, N + 1) if found[s]), None)
    if low is None:
        return None
    if low < WINDOWED_LOWEST:
        return old_rule(found)
    if low > N - OFFSET + 1:
        return N
    reach = min(low + OFFSET - 1, N)
    m = low
    previous = low
    for s in range(low + 1, reach + 1):
        if not found[s]:
            continue
        if s > previous + 1 and (s - 1 + OFFSET) not in lasts:
            return previous
        previous = m = s
    return m


# ---------------------------------------------------------------- cut states
def plain_cells():
    return [None] + [(ORIGINAL, x) for x in range(1, TOP + 1)]


def cut_states(plan, chance):
    windows, start = [], 0
    for i, (_, _, sync) in enumerate(plan):
        if sync:
            windows.append((start, i + 1))
            start = i + 1
    cells = plain_cells()
    for begin, end in windows:
        writes = plan[begin:end]
        for mask in itertools.product((False, True), repeat=len(writes)):
            kept = [i for i, k in enumerate(mask) if k]
            tears = [None]
            if kept:
                newest = kept[-1]
                first, last, _ = writes[newest]
                tears += [(newest, o) for o in range(last - first + 1)]
            for tear in tears:
                cut = list(cells)
                torn_at = None
                for i, (first, last, _) in enumerate(writes):
                    if not mask[i]:
                        continue
                    for x in range(first, last + 1):
                        if tear is not None and tear[0] == i:
                            if x - first > tear[1]:
                                break
                            if x - first == tear[1]:
                                cut[x] = (TORN, x)
                                torn_at = x
                                continue
                        cut[x] = (IMAGE, x - OFFSET)
                wrong = [x for x in range(1, N + 1) if cut[x] != (ORIGINAL, x)]
                variants = [("", frozenset())]
                if torn_at is not None and torn_at <= N:
                    variants.append((" (torn sector's chain right)", frozenset([torn_at])))
                if chance:
                    for x in wrong[:2]:
                        variants.append((" (chain right after %d)" % x, frozenset([x])))
                    if len(wrong) >= 2:
                        variants.append((" (chain right after %d and %d)" % tuple(wrong[:2]),
                                         frozenset(wrong[:2])))
                label = "window %d-%d (%d..%d) %s%s" % (
                    begin, end - 1, writes[-1][0], writes[0][1],
                    "".join("k" if k else "l" for k in mask),
                    " torn in %d" % torn_at if torn_at else "")
                for note, after in variants:
                    yield label + note, cut, after
        for first, last, _ in writes:
            for x in range(first, last + 1):
                cells[x] = (IMAGE, x - OFFSET)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chance", action="store_true",
                        help="also the chain right again after the lowest sectors that do not "
                             "hold their original")
    parser.add_argument("--build", help="the build holding decide_driver")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    program = decider.Decider(args.build)
    plan = placement_plan()
    lasts = transfer_lasts(plan)
    syncs = sum(1 for _, _, sync in plan if sync)
    states = failed = 0
    old_failed = 0
    shown = []
    for label, cells, after in cut_states(plan, args.chance):
        states += 1
        found = scan(cells, after)
        truth = safe_points(cells)
        # The program's decider under the placing mark; the FAT-head test
        # opens where the image of sectors 1 and 10 is on the disk.
        heads = cells[OFFSET + 1] == (IMAGE, 1) and cells[OFFSET + 10] == (IMAGE, 10)
        f = program.resume_point("placing", heads, 0, found)
        if f is None and any(found):
            failed += 1
            if len(shown) < 10 or args.verbose:
                shown.append("%s: refused, safe %s" % (label, _span(truth)))
        if windowed_rule(found, lasts) != f and any(found):
            failed += 1
            if len(shown) < 10 or args.verbose:
                shown.append("%s: the program's F %s, the rule's %s" % (
                    label, f, windowed_rule(found, lasts)))
        # No match at all: nothing opens under the password; the capture
        # decides (not a resume point of this rule).
        if f is not None and f not in truth:
            failed += 1
            if len(shown) < 10 or args.verbose:
                shown.append("%s: F %s, safe %s" % (label, f, _span(truth)))
        g = old_rule(found)
        if g is not None and g not in truth:
            old_failed += 1
    print("%d transfers, %d syncs; %d cut states%s" % (
        len(plan), syncs, states, " with coincidences" if args.chance else ""))
    print("[proposed] the program's decider, windowed placement rule: %s" % (
        "holds in all %d" % states if not failed else "fails in %d of %d" % (failed, states)))
    for line in shown:
        print("    " + line)
    print("the single-transfer rule alone: %s" % (
        "holds" if not old_failed else "fails in %d" % old_failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
