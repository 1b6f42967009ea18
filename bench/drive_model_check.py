#!/usr/bin/env python3
"""A second reckoning of the drive model, to hold bench/drive_model.py to.

Written from the model's rules alone, as bench/drive_model.py states them,
with none of its code: a 300 rpm drive (a revolution is 200 ms) of 80
cylinders, 2 heads and 18 sectors a track; a transfer costs a revolution
for each track it touches, half a revolution more when it starts inside a
track, and 3 ms for each cylinder the head moves, to reach the transfer's
first sector and across the transfer; the head starts at cylinder 0. The
floor is every track of sectors 1 to 2764 read once and written once.

Here a transfer is walked sector by sector through the drive's cylinder,
head and sector numbers, and the log's lines are read afresh: "r FIRST
COUNT" and "w FIRST COUNT" are transfers, any other line (a sync, a write
to a file in C:) costs nothing.

    bench/drive_model_check.py [--build DIR]
        a Linux securing and restoring run under the fault library's log
        (made as bench/drive_model.py makes them), each log reckoned here
        and by bench/drive_model.py, side by side
    bench/drive_model_check.py secure|restore LOG [--build DIR]
        the same for a log made already

Exit status 0 when the two agree on every run (the same transfers, whole
runs within 0.05 s, the precision bench/drive_model.py prints).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

REVOLUTION_MS = 60 * 1000 // 300
SECTORS_PER_TRACK = 18
HEADS = 2
CYLINDERS = 80
STEP_MS = 3
FIRST_CAPTURED, LAST_CAPTURED = 1, 2764

TRANSFER = re.compile(r"^([rw]) (\d+) (\d+)$")


def chs(sector):
    """Cylinder, head and sector number (from 1) of a logical sector."""
    cylinder, rest = divmod(sector, HEADS * SECTORS_PER_TRACK)
    head, number = divmod(rest, SECTORS_PER_TRACK)
    if cylinder >= CYLINDERS:
        raise ValueError("sector %d is past the disk's end" % sector)
    return cylinder, head, number + 1


def transfer_ms(head_at, first, count):
    """(milliseconds, the cylinder the head ends on) of one transfer with the
    head at cylinder head_at."""
    if count < 1:
        raise ValueError("a transfer of %d sectors" % count)
    cylinder, head, number = chs(first)
    half_revolutions = 2 if number == 1 else 3
    steps = abs(cylinder - head_at)
    track = (cylinder, head)
    for sector in range(first + 1, first + count):
        next_cylinder, next_head, _ = chs(sector)
        if (next_cylinder, next_head) != track:
            half_revolutions += 2
            steps += abs(next_cylinder - track[0])
            track = (next_cylinder, next_head)
    return half_revolutions * REVOLUTION_MS // 2 + steps * STEP_MS, track[0]


def transfers_of(lines):
    """The (kind, first, count) of each transfer line of a log."""
    found = []
    for line in lines:
        match = TRANSFER.match(line.strip())
        if match:
            found.append((match.group(1), int(match.group(2)), int(match.group(3))))
    return found


def whole_run_ms(transfers):
    total, head_at = 0, 0
    for _, first, count in transfers:
        ms, head_at = transfer_ms(head_at, first, count)
        total += ms
    return total


def floor_ms():
    tracks = {chs(sector)[:2] for sector in range(FIRST_CAPTURED, LAST_CAPTURED + 1)}
    return 2 * len(tracks) * REVOLUTION_MS


WHOLE_RUN_ROW = re.compile(r"^\| *(\S+) *\| *whole run *\| *(\d+) *\| *([0-9.]+) s *\|")


def drive_model_whole_run(kind, log, build):
    """(transfers, seconds) of the whole run as bench/drive_model.py prints
    them for the log."""
    done = subprocess.run([sys.executable, os.path.join(HERE, "drive_model.py"), kind, log,
                           "--build", build], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("bench/drive_model.py failed on %s: %s" % (log, done.stderr))
    for line in done.stdout.splitlines():
        match = WHOLE_RUN_ROW.match(line)
        if match and match.group(1) == kind:
            return int(match.group(2)), float(match.group(3))
    sys.exit("no whole-run row for %s in bench/drive_model.py's output:\n%s"
             % (kind, done.stdout))


def compare(runs, build):
    """runs: [(label, kind, log)]. Prints the table; True when they agree."""
    floor = floor_ms()
    print("| Run | transfers | this reckoning | bench/drive_model.py | floor | ratio | agree |")
    print("|---|---|---|---|---|---|---|")
    agree_all = True
    for label, kind, log in runs:
        with open(log, errors="replace") as f:
            transfers = transfers_of(f)
        ms = whole_run_ms(transfers)
        their_count, their_seconds = drive_model_whole_run(kind, log, build)
        agree = their_count == len(transfers) and abs(ms / 1000 - their_seconds) <= 0.05
        agree_all = agree_all and agree
        print("| %s | %d | %.3f s | %.1f s (%d transfers) | %.1f s | %.3f | %s |"
              % (label, len(transfers), ms / 1000, their_seconds, their_count, floor / 1000,
                 ms / floor, "yes" if agree else "NO"))
    return agree_all


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kind", nargs="?", choices=("secure", "restore"))
    parser.add_argument("log", nargs="?")
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.kind:
        if not args.log:
            parser.error("a log is needed")
        sys.exit(0 if compare([(args.kind, args.kind, args.log)], build) else 1)
    # The runs themselves as bench/drive_model.py makes them: only its way
    # of running the programs is borrowed, never its arithmetic.
    sys.path.insert(0, HERE)
    import drive_model
    work = tempfile.mkdtemp(prefix="vaultix-drive-check-")
    try:
        drive_model.linux_runs(build, work)
        runs = [("Linux " + kind, kind, os.path.join(work, "linux-%s.log" % kind))
                for kind in ("secure", "restore")]
        sys.exit(0 if compare(runs, build) else 1)
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
