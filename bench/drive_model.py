#!/usr/bin/env python3
"""Time on a real 1.44MB drive, modelled from the transfers of a run.

The model: a 300 rpm drive of 80 cylinders, 2 heads and 18 sectors a track.
A transfer costs one revolution (200 ms) for every track it touches, half a
revolution more when it starts inside a track, and 3 ms for every cylinder
the head moves to reach it and across it. The head starts at cylinder 0.
Head settle and sector skew are left out.

The floor of a whole run is each of the 154 tracks of sectors 1 to 2764
read once and written once: 308 revolutions, 61.6 s.

Transfers come from either of two logs:
  - the fault library's VAULTIX_FAULT_LOG of a Linux run ("r FIRST COUNT",
    "w FIRST COUNT", "sync");
  - QEMU's floppy controller trace of a DOS run (-trace fdc_ioport_write),
    whose READ DATA and WRITE DATA commands are decoded into sector ranges.

    bench/drive_model.py                      runs a Linux and a DOS securing
                                              and restoring run, prints the
                                              tables and the goals
    bench/drive_model.py --skip-dos           the Linux runs only
    bench/drive_model.py secure|restore LOG [--trace]
                                              the table of one log already made
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SECTORS_PER_TRACK = 18
HEADS = 2
CYLINDERS = 80
REVOLUTION_MS = 200
STEP_MS = 3
TRACKS_OF_IMAGE = 154
FLOOR_MS = 2 * TRACKS_OF_IMAGE * REVOLUTION_MS  # 61.6 s

# Floors of the phases, in revolutions: the capture reads and the placement
# writes 154 tracks each; the rebuild writes sector 0 (one track) and then
# sectors 1 to 32 (the rest of track 0, then track 1: 1.5 + 1); the wipe
# writes tracks 1 to 6 four times and the copy of the program is written
# and read back over about five tracks; restoring reads and writes 154 each.
PHASE_FLOORS = {
    "capture": 154,
    "placement": 154,
    "system area": 3.5,
    "wipe and copy": 4 * 6 + 2 * 5,
    "restoring passes": 308,
}


# The sectors each phase must read and write at the least, as (read,
# written); copy is the restoring copy's sectors. Securing: the checks read
# the boot sector and one FAT; the capture reads every sector once but the
# last, which is never read or written (the captured range, and the end of
# the disk for the floppy's state); placement writes the image and sector 0 twice (the placing mark, then the rebuilding
# mark); the system area writes sectors 1 to 32 and the rebuild's three last
# steps of sector 0; the wipe writes the small volume's 82 data sectors four
# times, then the copy, its FAT sectors and directory sector, and its flag
# last, and reads the copy back. Restoring: the checks read sector 0 and the
# password's track and write the restoring mark; the passes read the image
# and write sectors 1 to 2764 and sector 0.
SMALL_VOLUME_DATA_SECTORS = 82
WIPE_PASSES = 4


def minimum_sectors(name, copy):
    return {
        "checks": (10, 0),
        "capture": (2879, 0),
        "placement": (0, 2764 + 2),
        "system area": (0, 32 + 3),
        "wipe and copy": (copy, WIPE_PASSES * SMALL_VOLUME_DATA_SECTORS + copy + 3 + 1),
        "checks and boot sector": (1 + SECTORS_PER_TRACK, 1),
        "restoring passes": (2764, 2765),
    }.get(name)


def track_of(sector):
    return sector // SECTORS_PER_TRACK


def cylinder_of(sector):
    return track_of(sector) // HEADS


class Drive:
    """The head's cylinder and the time spent, transfer by transfer."""

    def __init__(self):
        self.cylinder = 0

    def cost(self, first, count):
        """Milliseconds of one transfer of count sectors from first."""
        last = first + count - 1
        tracks = track_of(last) - track_of(first) + 1
        ms = tracks * REVOLUTION_MS
        if first % SECTORS_PER_TRACK != 0:
            ms += REVOLUTION_MS // 2
        moved = abs(cylinder_of(first) - self.cylinder) + cylinder_of(last) - cylinder_of(first)
        self.cylinder = cylinder_of(last)
        return ms + STEP_MS * moved


# ---------------------------------------------------------------- logs

def parse_fault_log(lines):
    """("r"|"w", first, count) and ("sync",) entries of a fault library log."""
    events = []
    for line in lines:
        parts = line.split()
        if len(parts) == 3 and parts[0] in ("r", "w"):
            events.append((parts[0], int(parts[1]), int(parts[2])))
        elif parts == ["sync"]:
            events.append(("sync",))
    return events


# Parameter bytes that follow each floppy controller command. The data
# commands are told by their low five bits (the high three are MT, MFM, SK).
_DATA_COMMANDS = {0x02: 8, 0x05: 8, 0x06: 8, 0x09: 8, 0x0C: 8, 0x11: 8, 0x19: 8, 0x1D: 8}
_OTHER_COMMANDS = {0x03: 2, 0x04: 1, 0x07: 1, 0x08: 0, 0x0A: 1, 0x0D: 5, 0x0E: 0, 0x0F: 2,
                   0x10: 0, 0x12: 1, 0x13: 3, 0x14: 0, 0x18: 0, 0x8E: 6, 0x8F: 2, 0xCF: 2,
                   0x94: 0}
_TRACE_WRITE = re.compile(r"fdc_ioport_write (?:write )?reg 0x([0-9a-fA-F]+) val 0x([0-9a-fA-F]+)")


def _parameter_count(command):
    if (command & 0x1F) in _DATA_COMMANDS:
        return _DATA_COMMANDS[command & 0x1F]
    if (command & 0x7F) in _OTHER_COMMANDS:
        return _OTHER_COMMANDS[command & 0x7F]
    return _OTHER_COMMANDS.get(command, 0)


def parse_fdc_trace(lines, drive=1):
    """("r"|"w", first, count) of the READ DATA and WRITE DATA commands that
    the trace shows for one drive (0 = A:, 1 = B:), in logical sectors. A
    command covers its first sector up to its end-of-track byte, which the
    BIOS sets to the last sector it transfers: its DMA count ends a command
    there even with the multi-track bit set."""
    events = []
    command = None
    wanted = 0
    parameters = []
    for line in lines:
        found = _TRACE_WRITE.search(line)
        if not found:
            continue
        register, value = int(found.group(1), 16), int(found.group(2), 16)
        if register == 2 and not value & 0x04:
            command = None  # a controller reset drops a command half sent
            continue
        if register != 5:
            continue
        if command is None:
            command = value
            wanted = _parameter_count(value)
            parameters = []
        else:
            parameters.append(value)
        if len(parameters) < wanted:
            continue
        kind = {0x05: "w", 0x06: "r"}.get(command & 0x1F)
        if kind and parameters[0] & 0x03 == drive:
            _, cylinder, head, sector, _, end, _, _ = parameters
            first = (cylinder * HEADS + head) * SECTORS_PER_TRACK + sector - 1
            count = end - sector + 1
            if count > 0:
                events.append((kind, first, count))
        command = None
    return events


# ---------------------------------------------------------------- phases

def _touches(event, low, high):
    return event[0] in ("r", "w") and event[1] <= high and event[1] + event[2] - 1 >= low


def secure_phases(events):
    """The phases of a securing run: (name, events). Everything before the
    first write to the image area is the capture with its checks; the
    placement runs to the first write of the system area (sectors 1 to 32)
    after it; the system area ends with the writes of sector 0 that follow
    sectors 1 to 32 (the small volume's boot sector, and the busy mark off);
    the rest is the wipe, the copy and its read-back."""
    place = next((i for i, e in enumerate(events) if e[0] == "w" and _touches(e, 115, 2879)),
                 len(events))
    rebuild = next((i for i in range(place, len(events))
                    if events[i][0] == "w" and _touches(events[i], 1, 32)), len(events))
    written = set()
    wipe = len(events)
    for i in range(rebuild, len(events)):
        e = events[i]
        if e[0] == "w":
            written.update(range(e[1], e[1] + e[2]))
            if written.issuperset(range(1, 33)):
                wipe = i + 1
                break
    # The boot sector's writes that follow, with the syncs between them.
    for i in range(wipe, len(events)):
        e = events[i]
        if e[0] == "w" and _touches(e, 0, 0):
            wipe = i + 1
        elif e[0] != "sync":
            break
    # The capture proper begins with its reads of tracks 0 and 1; what comes
    # before (the free-space query, the boot sector, the disk's checks) is
    # shown on its own where that start can be found.
    reads = [i for i in range(place) if events[i][0] == "r"]
    start = next((i for i, j in zip(reads, reads[1:])
                  if events[i][1:] == (0, 18) and events[j][1:] == (18, 18)), 0)
    checks = [("checks", events[:start])] if start else []
    return checks + [("capture", events[start:place]), ("placement", events[place:rebuild]),
            ("system area", events[rebuild:wipe]), ("wipe and copy", events[wipe:])]


def restore_phases(events):
    """The phases of a restoring run: the checks and the boot sector up to the
    first read of the image after the first write; then the passes."""
    written = next((i for i, e in enumerate(events) if e[0] == "w"), len(events))
    passes = next((i for i in range(written, len(events))
                   if events[i][0] == "r" and _touches(events[i], 115, 2879)), len(events))
    return [("checks and boot sector", events[:passes]), ("restoring passes", events[passes:])]


def model(events, kind):
    """(whole run, [phase rows]) with rows (name, transfers, ms, floor ms)."""
    drive = Drive()
    phases = secure_phases(events) if kind == "secure" else restore_phases(events)
    rows = []
    for name, part in phases:
        transfers = [e for e in part if e[0] in ("r", "w")]
        ms = sum(drive.cost(e[1], e[2]) for e in transfers)
        floor = PHASE_FLOORS.get(name)
        rows.append((name, len(transfers), ms, floor * REVOLUTION_MS if floor else None))
    total = (kind, sum(r[1] for r in rows), sum(r[2] for r in rows), FLOOR_MS)
    return total, rows


def io_rows(events, kind, copy):
    """[(name, sectors read, written, syncs, (least read, least written))],
    the whole run first."""
    phases = secure_phases(events) if kind == "secure" else restore_phases(events)
    rows = []
    for name, part in phases:
        read = sum(e[2] for e in part if e[0] == "r")
        written = sum(e[2] for e in part if e[0] == "w")
        syncs = sum(1 for e in part if e[0] == "sync")
        rows.append((name, read, written, syncs, minimum_sectors(name, copy)))
    least = [r[4] for r in rows]
    whole = (None if None in least else
             (sum(m[0] for m in least), sum(m[1] for m in least)))
    return [("whole run", sum(r[1] for r in rows), sum(r[2] for r in rows),
             sum(r[3] for r in rows), whole)] + rows


def _against(count, least):
    if least is None:
        return "%d | -" % count
    if least == 0:
        return "%d | 0" % count
    return "%d | %d (%.2f)" % (count, least, count / least)


def format_io_table(results, copy):
    """The sectors each phase reads and writes beside the format's minimum,
    and its syncs (a DOS trace shows none)."""
    lines = ["| Run | phase | sectors read | minimum (ratio) | sectors written | "
             "minimum (ratio) | syncs |",
             "|---|---|---|---|---|---|---|"]
    for label, kind, events in results:
        traced = any(e[0] == "sync" for e in events) or not label.startswith("DOS")
        for name, read, written, syncs, least in io_rows(events, kind, copy):
            lines.append("| %s | %s | %s | %s | %s |" % (
                label, name, _against(read, least and least[0]),
                _against(written, least and least[1]), syncs if traced else "-"))
    return "\n".join(lines)


# The ratios of a whole run to the floor that each run is to stay within.
GOALS = {"Linux secure": 1.20, "Linux restore": 1.08, "DOS secure": 1.25, "DOS restore": 1.10}


def format_goals(results):
    """Each run's whole-run ratio beside its goal."""
    lines = ["| Run | ratio to the floor | goal | met |", "|---|---|---|---|"]
    for label, kind, events in results:
        if label not in GOALS:
            continue
        total, _ = model(events, kind)
        ratio = total[2] / total[3]
        lines.append("| %s | %.2f | <= %.2f | %s |" % (label, ratio, GOALS[label],
                                                     "yes" if ratio <= GOALS[label] else "no"))
    return "\n".join(lines)


def format_table(results):
    """results: [(label, kind, events)] as a Markdown table."""
    lines = ["| Run | phase | transfers | modelled time | floor | ratio to the floor |",
             "|---|---|---|---|---|---|"]
    for label, kind, events in results:
        total, rows = model(events, kind)
        lines.append("| %s | whole run | %d | %.1f s | %.1f s | %.2f |"
                     % (label, total[1], total[2] / 1000, total[3] / 1000, total[2] / total[3]))
        for name, count, ms, floor in rows:
            lines.append("| %s | %s | %d | %.1f s | %s | %s |"
                         % (label, name, count, ms / 1000,
                            "%.1f s" % (floor / 1000) if floor else "-",
                            "%.2f" % (ms / floor) if floor else "-"))
    return "\n".join(lines)


# ---------------------------------------------------------------- runs

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "Bench 42 drive"
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")


def sample_floppy(path):
    """A plain floppy half full of files, clear of the disk's end."""
    subprocess.run(["mkfs.fat", "-C", path, "1440"], check=True, capture_output=True)
    scratch = tempfile.mkdtemp()
    try:
        for name, size in (("LETTER.TXT", 30000), ("DATA.BIN", 400000), ("PHOTO.JPG", 250000)):
            local = os.path.join(scratch, name)
            with open(local, "wb") as f:
                f.write(os.urandom(size))
            subprocess.run(["mcopy", "-i", path, local, "::" + name], check=True,
                           env=MTOOLS_ENV, capture_output=True)
    finally:
        shutil.rmtree(scratch, True)


def linux_runs(build, work):
    """A securing run and a restoring run of the Linux build under the fault
    library's log: [(label, kind, events)]."""
    library = os.path.join(build, "tests", "libvaultix_fault.so")
    if not os.path.exists(library):
        sys.exit("the fault library is not built: " + library)
    image = os.path.join(work, "linux.img")
    sample_floppy(image)
    drive_c = os.path.join(work, "c")
    os.makedirs(drive_c, exist_ok=True)
    results = []
    # The floppy's copy is the DOS program: on Linux the restoring variant
    # restores.
    for kind, program, keys in (
            ("secure", os.path.join(build, "vaultix"), PASSWORD.encode() + b"\r "),
            ("restore", os.path.join(build, "vaultix-restore"), PASSWORD.encode() + b"\r ")):
        log = os.path.join(work, "linux-%s.log" % kind)
        env = dict(os.environ, VAULTIX_A=image, VAULTIX_C=drive_c, NO_COLOR="1",
                   LD_PRELOAD=library, VAULTIX_FAULT_DISK=os.path.realpath(image),
                   VAULTIX_FAULT_LOG=log)
        done = subprocess.run([program, "A:"], input=keys, env=env, cwd=work,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            sys.exit("Linux %s run failed (%d): %s" % (kind, done.returncode,
                                                       done.stderr.decode("latin-1")))
        with open(log) as f:
            results.append(("Linux " + kind, kind, parse_fault_log(f)))
    return results


def dos_runs(build, work):
    """A securing run and a restoring run of the DOS build under FreeDOS,
    B: traced by QEMU's floppy controller: [(label, kind, events)], or []
    when there is no FreeDOS machine."""
    sys.path.insert(0, os.path.join(SOURCE, "tests", "dos"))
    os.environ.setdefault("VAULTIX_BUILD", build)
    import dosmachine as dm
    if dm.QEMU is None or dm.freedos_image() is None:
        print("(no FreeDOS image or QEMU: the DOS runs are left out)", file=sys.stderr)
        return []
    floppy = os.path.join(work, "dos.img")
    sample_floppy(floppy)
    program = os.path.join(build, "dos", "VAULTIX.EXE")
    reinsert = "Please eject and then re-insert the floppy disk"
    results = []
    for kind, command, prompt in (("secure", "A:\\VAULTIX.EXE B:", "Enter your password"),
                                  ("restore", "B:\\VAULTIX.EXE B:", "Enter the password")):
        trace = os.path.join(work, "dos-%s.trace" % kind)
        machine = dm.DosMachine([command], floppy, programs=[("VAULTIX.EXE", program)],
                                workdir=tempfile.mkdtemp(dir=work),
                                qemu_args=["-trace", "enable=fdc_ioport_write,file=" + trace])
        try:
            machine.start()
            machine.wait_for(prompt, 120)
            machine.type(PASSWORD + "\r")
            if kind == "secure":
                # Keys from the keyboard: securing asks for the password twice.
                machine.wait_for("Enter the password again", 60)
                machine.type(PASSWORD + "\r")
            machine.wait_for(reinsert, 600)
            machine.type(" ")
            code, screen = machine.wait_exit(900)
        finally:
            machine.stop()
        if code != 0:
            sys.exit("DOS %s run failed:\n%s" % (kind, screen.text()))
        with open(trace, errors="replace") as f:
            results.append(("DOS " + kind, kind, parse_fdc_trace(f, drive=1)))
    return results


def copy_sectors(build):
    """The sectors of the restoring copy that securing writes: the DOS
    program as built."""
    program = os.path.join(build, "dos", "VAULTIX.EXE")
    if not os.path.exists(program):
        sys.exit("no DOS program to size the copy: " + program)
    return (os.path.getsize(program) + 511) // 512


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kind", nargs="?", choices=("secure", "restore"))
    parser.add_argument("log", nargs="?")
    parser.add_argument("--trace", action="store_true",
                        help="LOG is a QEMU floppy controller trace (drive B:)")
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--skip-dos", action="store_true")
    args = parser.parse_args()
    if args.kind:
        if not args.log:
            parser.error("a log is needed")
        with open(args.log, errors="replace") as f:
            events = parse_fdc_trace(f) if args.trace else parse_fault_log(f)
        results = [(args.kind, args.kind, events)]
        print(format_table(results))
        print()
        print(format_io_table(results, copy_sectors(args.build)))
        return
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="vaultix-drive-")
    try:
        results = linux_runs(build, work)
        if not args.skip_dos:
            results += dos_runs(build, work)
        print(format_table(results))
        print()
        print(format_io_table(results, copy_sectors(build)))
        print()
        print(format_goals(results))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
