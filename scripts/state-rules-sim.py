#!/usr/bin/env python3
"""Checks rules that read a cut-off floppy's state against every cut state a
model of the two in-place directions allows, with up to 113 sector writes
in flight between two durability points and the direction of the cut known
(as a busy mark in sector 0 would give it).

The model. Captured sectors 1 to N, each with its image at s + 114 (the
image area ends at N + 114). Restoring writes upward: sector s gets its
original from the image at s + 114, so each write overwrites the image of
s - 114. Placement writes top-down: sector j gets the image of j - 114.
Before restoring, sectors 1 to 114 hold the small volume, and the rest the
image; before placement, every sector holds the original. A durable
frontier is where the last durability point left the run; the window is
the next k writes (k up to 113, or --window), of which any may be lost
(leaving what was there before) and the newest kept one may be torn
(holding neither). The forward scan sees a match at s when sector s holds
its original, the chain before s is right, and sector s + 114 holds the
image of s. The chain is right when every sector below holds its original,
or where it came right again by chance (a ciphertext's last byte equal to
the true one, odds 1 in 256 per sector; --chance adds one such at a gap). A
sector of the small volume may equal the original (an empty FAT or
directory sector; --chance also tries that).

The truth of a state: the resume points F from which restoring every sector
above F from its image gives the original back, that is sectors 1 to F hold
the original and every image above F is intact. A rule maps the scan's
matches (and the direction) to F; it holds when F is one of them.

Windows up to --exhaustive writes are tried in every subset; longer ones in
the families the power-cut sweep uses (all lost, all kept, the newest lost,
the first lost, only the newest kept, two far apart lost, seeded random
subsets), each with and without its newest kept write torn, at every
frontier near both ends of the disk and a spread of them between.

With --split, restoring's writes are durable after each track up to sector
114, after 114 (its track written as 108 to 114 and 115 to 125) and after
125: no window crosses those points, and the proposed rule for restoring is
the one its state module uses under the restoring mark.

    scripts/state-rules-sim.py [--sectors 400] [--window 113] [--exhaustive 8]
                               [--chance] [--first-alone] [--split] [--seed 11] [-v]

Exit code 0 when every rule marked as proposed holds, 1 otherwise.
"""

import argparse
import itertools
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "e2e"))
import powercut  # noqa: E402  (the sweep's patterns of lost and kept writes)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decider  # noqa: E402  (the program's own decider)

OFFSET = 114
TRACK = 18
# With --split: the write of sectors 115 to the end of their track, durable
# on its own.
FIRST_ALONE_LAST = 125

# Contents of a sector: its original, an image, the small volume's, torn.
ORIGINAL, IMAGE, STUB, TORN = 0, 1, 2, 3


class Disk:
    def __init__(self, sectors):
        self.n = sectors
        self.top = sectors + OFFSET
        # (kind, number) per sector 0 .. top; sector 0 is left aside.
        self.cells = [None] * (self.top + 1)

    def copy(self):
        other = Disk(self.n)
        other.cells = list(self.cells)
        return other


def secured(n):
    disk = Disk(n)
    for x in range(1, OFFSET + 1):
        disk.cells[x] = (STUB, x)
    for x in range(OFFSET + 1, disk.top + 1):
        disk.cells[x] = (IMAGE, x - OFFSET)
    return disk


def plain(n):
    disk = Disk(n)
    for x in range(1, disk.top + 1):
        disk.cells[x] = (ORIGINAL, x)
    return disk


def restoring_write(s):
    return s, (ORIGINAL, s)


def placement_write(j):
    return j, (IMAGE, j - OFFSET)


def holds_original(disk, x, stub_equal):
    cell = disk.cells[x]
    return cell == (ORIGINAL, x) or (cell == (STUB, x) and x in stub_equal)


def matches(disk, stub_equal=frozenset(), chain_chance=frozenset()):
    """The scan's match at each captured sector, 1 to n (index 0 unused)."""
    found = [False] * (disk.n + 1)
    chain = True
    for s in range(1, disk.n + 1):
        original = holds_original(disk, s, stub_equal)
        found[s] = original and chain and disk.cells[s + OFFSET] == (IMAGE, s)
        # The chain into s + 1: right after a right sector, or by chance.
        chain = (chain and original) or s in chain_chance
    return found


def safe_points(disk, stub_equal=frozenset()):
    """Every F from which restoring upward gives the original back (a sector
    of the small volume equal to the original is the original)."""
    points = []
    prefix = True
    # intact_above[F]: every image above F intact.
    intact = [True] * (disk.n + 2)
    for x in range(disk.n, 0, -1):
        intact[x - 1] = intact[x] and disk.cells[x + OFFSET] == (IMAGE, x)
    for f in range(0, disk.n + 1):
        if f > 0:
            prefix = prefix and holds_original(disk, f, stub_equal)
        if not prefix:
            break
        if intact[f]:
            points.append(f)
    return set(points)


# ---------------------------------------------------------------- rules
def runs_of(found):
    """(first, last) of each run of matches, in order."""
    runs, start = [], None
    for s in range(1, len(found)):
        if found[s] and start is None:
            start = s
        if start is not None and (s + 1 == len(found) or not found[s + 1]):
            runs.append((start, s))
            start = None
    return runs


def rule_highest(found, direction):
    """F is the highest match, 0 without one."""
    runs = runs_of(found)
    return runs[-1][1] if runs else 0


def rule_highest_guarded(found, direction):
    """The highest match, unless the sector just below its run holds the
    image of the sector 114 below it (the match there says so): that sector
    is not its original, so F lies below it; the run under it is tried the
    same way."""
    runs = runs_of(found)
    while runs:
        first, last = runs[-1]
        gap = first - 1
        if gap - OFFSET >= 1 and found[gap - OFFSET]:
            runs = [(a, min(b, gap - 1)) for a, b in runs if a < gap]
            continue
        return last
    return 0


def rule_restore_split(found, direction):
    """For restoring written with durability after every transfer up to
    sector 114 (the track that holds 114 and 115 written in two), after the
    transfer from 115 to the end of its track, and at most 113 sectors in
    flight above: let L be the lowest match and m the highest match below
    L + 114 (no match lies 114 or more below m). m above 114: F = m. m = 114
    with its run starting at sector 12 or below: F = 114. Otherwise F is the
    end of the run from sector 1 (0 when sector 1 did not match)."""
    n = len(found) - 1
    low = next((s for s in range(1, n + 1) if found[s]), None)
    if low is None:
        return 0
    m = max(s for s in range(low, min(n, low + OFFSET - 1) + 1) if found[s])
    if m > OFFSET:
        return m
    if m == OFFSET:
        first = m
        while first > 1 and found[first - 1]:
            first -= 1
        if first <= FIRST_ALONE_LAST - OFFSET + 1:
            return m
    end = 0
    while end < n and found[end + 1]:
        end += 1
    return end


# (name, direction it reads, rule, proposed): a proposed rule must hold;
# "plain" proposes it without --split, "split" with it.
def rule_placement(found, direction):
    """The highest match; with none, every captured sector is taken to hold
    its original still."""
    runs = runs_of(found)
    return runs[-1][1] if runs else len(found) - 1


RULES = [
    ("restoring cut off: F = the highest match", "restore", rule_highest, "plain"),
    ("restoring cut off, windows split at 114 and 125: F = the highest match below the "
     "lowest + 114, the run from 1 in the small volume", "restore", rule_restore_split,
     "split"),
    ("restoring cut off: the highest match, stepping below a gap holding an image",
     "restore", rule_highest_guarded, False),
    ("placement cut off: F = the highest match", "placement", rule_highest, False),
    ("placement cut off: the highest match, or all original without one", "placement",
     rule_placement, False),
]


# ---------------------------------------------------------------- cut states
def masks(window, rng, exhaustive):
    """Every subset of a short window; the power-cut sweep's patterns of a
    longer one."""
    if window <= exhaustive:
        return ["".join(bits) for bits in itertools.product("lk", repeat=window)]
    return powercut.masks(window, rng)


def split_boundaries():
    """The sectors after which restoring makes its writes durable, whatever
    the window: each track's end up to 114, 114 itself, and 125."""
    return set(range(TRACK - 1, OFFSET, TRACK)) | {OFFSET, FIRST_ALONE_LAST}


def within_boundaries(durable, k, boundaries):
    return not any(durable < b < durable + k for b in boundaries)


def cut_states(n, window, exhaustive, rng, direction, first_alone=False, split=False):
    """(description, disk) of each cut state of one direction; with
    first_alone, placement's first write is durable on its own."""
    if direction == "restore":
        start, order = secured(n), list(range(1, n + 1))
        make = restoring_write
    else:
        start, order = plain(n), list(range(n + OFFSET, OFFSET, -1))
        make = placement_write
    edge = 2 * OFFSET + 10
    durable_counts = sorted(set(range(0, min(edge, len(order) + 1)))
                            | set(range(max(0, len(order) - edge), len(order) + 1))
                            | set(range(0, len(order) + 1, 37)))
    for durable in durable_counts:
        disk = start.copy()
        for x in order[:durable]:
            where, cell = make(x)
            disk.cells[where] = cell
        left = len(order) - durable
        limit = 1 if first_alone and direction == "placement" and durable == 0 else window
        for k in sorted({1, 2, 3, 4, 5, 8, 13, 21, 34, 55, 89, window - 1, window}):
            if k < 1 or k > min(limit, left):
                continue
            if split and direction == "restore" and not within_boundaries(
                    durable, k, split_boundaries()):
                continue
            writes = order[durable:durable + k]
            for mask in masks(k, rng, exhaustive):
                newest = mask.rfind("k")
                for torn in (False, True) if newest >= 0 else (False,):
                    cut = disk.copy()
                    for i, x in enumerate(writes):
                        if mask[i] == "k":
                            where, cell = make(x)
                            cut.cells[where] = (TORN, where) if torn and i == newest else cell
                    yield ("%s: %d durable, window %d %s%s"
                           % (direction, durable, k, mask, " torn" if torn else ""), cut)


def chances(disk, found):
    """The coincidences tried on a state: none; a chain right again after the
    lowest or the second-lowest sector that does not hold its original; the
    small volume's sectors equal to the original where they are stub
    sectors (which then are the original)."""
    yield "", frozenset(), frozenset()
    wrong = [x for x in range(1, disk.n + 1) if disk.cells[x] != (ORIGINAL, x)]
    # A lost sector's plaintext differs from the original by bytes whose sum
    # (XOR) may be 0, and a later one may cancel an earlier one: the chain
    # comes right again after it.
    for low in wrong[:2]:
        yield " (chain right again after %d)" % low, frozenset(), frozenset([low])
    stubs = frozenset(x for x in range(1, OFFSET + 1) if disk.cells[x] == (STUB, x))
    if stubs:
        yield " (small volume equal to the original)", stubs, frozenset()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sectors", type=int, default=400,
                        help="captured sectors (2764 on a floppy; fewer keep the run short)")
    parser.add_argument("--window", type=int, default=113, help="writes in flight at most")
    parser.add_argument("--exhaustive", type=int, default=8,
                        help="windows up to this size are tried in every subset")
    parser.add_argument("--chance", action="store_true",
                        help="also try a chain right again by chance and small-volume sectors "
                             "equal to the original")
    parser.add_argument("--first-alone", action="store_true",
                        help="placement's first write made durable on its own")
    parser.add_argument("--split", action="store_true",
                        help="restoring durable after each transfer up to 114, after 114 and "
                             "after 125 (the split rule's layout)")
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--build", help="the build holding decide_driver: with --sectors 2764 "
                                        "the program's own decider reads each restoring state")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    program = decider.Decider(args.build) if args.sectors == 2764 else None
    PROGRAM = "the program's decider under the restoring mark"
    if program:
        RULES.append((PROGRAM, "restore", None, "split"))
    rng = random.Random(args.seed)
    failures = {name: [] for name, _, _, _ in RULES}
    tried = {name: 0 for name, _, _, _ in RULES}
    states = 0
    for direction in ("restore", "placement"):
        for label, disk in cut_states(args.sectors, args.window, args.exhaustive, rng,
                                      direction, args.first_alone, args.split):
            tries = chances(disk, None) if args.chance else [("", frozenset(), frozenset())]
            for note, stub_equal, chain_chance in tries:
                truth = safe_points(disk, stub_equal)
                states += 1
                found = matches(disk, stub_equal, chain_chance)
                for name, read, rule, _ in RULES:
                    if read != direction:
                        continue
                    tried.setdefault(name, 0)
                    failures.setdefault(name, [])
                    tried[name] += 1
                    if rule is None:
                        heads = disk.cells[OFFSET + 1] == (IMAGE, 1) and \
                            disk.cells[OFFSET + 10] == (IMAGE, 10)
                        f = program.resume_point("restoring", heads, 0, found)
                    else:
                        f = rule(found, direction)
                    if f not in truth:
                        failures[name].append("%s%s: F %d, safe %s" % (
                            label, note, f, _span(truth)))
    print("%d cut states (windows up to %d, %d captured sectors%s)"
          % (states, args.window, args.sectors, ", with coincidences" if args.chance else ""))
    failed = False
    for name, _, _, proposed in RULES:
        if proposed in ("plain", "split"):
            proposed = (proposed == "split") == args.split
        wrong = failures[name]
        print("%s%s: %s" % ("[proposed] " if proposed else "", name,
                             "holds in all %d" % tried[name] if not wrong
                             else "fails in %d of %d" % (len(wrong), tried[name])))
        for line in wrong[:5 if not args.verbose else len(wrong)]:
            print("    " + line)
        failed |= proposed and bool(wrong)
    return 1 if failed else 0


def _span(points):
    if not points:
        return "none"
    low, high = min(points), max(points)
    return "%d to %d" % (low, high) if len(points) == high - low + 1 else str(sorted(points))


if __name__ == "__main__":
    sys.exit(main())
