"""Power cuts at every disk write of securing and restoring, each followed by
the program that finishes the job, on Linux images under the fault library.

A baseline is one uninterrupted securing run of a plain floppy and one
uninterrupted restoring run of its result, both with their disk writes
logged. A cut point is one write of either run: the run is killed just
before it, or torn in it (only its first K sectors, and perhaps part of the
next, reach the disk). Then the finishing program runs with the same
password: after securing, `vaultix` again; after restoring, `vaultix-restore`,
and also the copy on the floppy while the floppy's small volume is still as
securing left it. A cut point is repaired when that run ends with exit code
0 and the disk is the uninterrupted run's: byte for byte after restoring,
and after securing byte for byte but for the time stamps of the program's
directory entry.

Used by scripts/powercut-sweep.py (every cut point) and test_powercut.py (a
spread sample).
"""

import os
import random
import shutil
import signal
import subprocess
import tempfile

import faults
import harness as h

PASSWORD = b"Harrow 1993 kettle"
KEYS = PASSWORD + b"\r" + b" "
SECTOR = h.SECTOR
HALF = SECTOR // 2
# Sectors whose neighbourhood tears are placed at: the end of the root
# directory, a sector inside the stub's data area, the stub's last sector
# and the image's first.
EDGES = (32, 62, 114, 115)
STUB_LAST = 114
RUN_TIMEOUT = 120

_DIR_FIRST, _DIR_LAST = 19, 32
# Time and date fields of a directory entry: creation (13 to 17), last
# access (18, 19), last write (22 to 25).
_ENTRY_TIMES = tuple(range(13, 20)) + tuple(range(22, 26))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- the plain floppy
def _fat12(fat, cluster):
    at = cluster + cluster // 2
    pair = fat[at] | fat[at + 1] << 8
    return pair >> 4 if cluster & 1 else pair & 0xFFF


def make_plain(path, seed=11):
    """A plain floppy full of distinct bytes: files and a subdirectory of
    random contents over about two thirds of the disk, and random leftovers
    in the free clusters, as deleted files leave them. The same seed gives
    the same files (mkfs.fat chooses the serial number)."""
    rng = random.Random(seed)
    data = rng.randbytes
    files = {"LETTER.TXT": b"Dear reader,\r\n" * 700, "TABLE.BIN": data(180000),
             "ARCHIVE.DAT": data(520000), "EMPTY.DAT": b""}
    dirs = {"DOCS": {"NOTES.TXT": data(61000), "OLD": {"LEAF.BIN": data(140000)}}}
    h.make_floppy(path, files=files, dirs=dirs)
    disk = bytearray(read(path))
    fat = disk[SECTOR:10 * SECTOR]
    for cluster in range(2, 2849):
        if _fat12(fat, cluster) == 0:
            at = (31 + cluster) * SECTOR
            disk[at:at + SECTOR] = data(SECTOR)
    write(path, disk)
    return path


# ---------------------------------------------------------------- runs
def run_program(program, image, drive_c, cwd, fault=None, keys=KEYS):
    """One run of program on the image as drive A: in a pseudo-terminal;
    (exit code, plain output). A run that outlives RUN_TIMEOUT is killed and
    reported with code None."""
    env = {"VAULTIX_A": image, "VAULTIX_C": drive_c,
           "VAULTIX_B": os.path.join(cwd, "none-b.img")}
    if fault:
        env.update(faults.fault_env(image, **fault))
    session = h.Session([program, "A:"], env=env, cwd=cwd, stdin=keys)
    try:
        code = session.wait(RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(session.proc.pid, signal.SIGKILL)
        session.wait(10)
        code = None
    return code, h.plain(session.output)


def floppy_copy(image):
    """The program copy on the floppy's small volume, taken off it as a user
    would, or None when the floppy no longer gives one."""
    try:
        program = h.mread(image, "VAULTIX.EXE")
    except subprocess.CalledProcessError:
        return None
    return program or None


def restoring_copy():
    """What the floppy's copy must be: the DOS program set to restore."""
    program = bytearray(read(h.DOS_PROGRAM))
    program[h.COPY_FLAG_OFFSET] = ord("J")
    return bytes(program)


def last_message(output):
    """The last lines of a run's output that say something, for reports."""
    lines = [line.strip() for line in output.replace("\r", "\n").split("\n")]
    lines = [line for line in lines if line and not line.startswith("Percent done")
             and "Thank you for using" not in line]
    return " / ".join(lines[-2:])


# ---------------------------------------------------------------- comparisons
def entry_time_offsets(secured):
    """Disk offsets of the time and date fields of the entries in a secured
    disk's root directory (the program's, and a deleted one the wipe may
    leave): the one part a second securing run of the same floppy writes
    differently."""
    offsets = []
    for at in range(_DIR_FIRST * SECTOR, (_DIR_LAST + 1) * SECTOR, 32):
        if secured[at] != 0:
            offsets += [at + field for field in _ENTRY_TIMES]
    return offsets


def differing_sectors(data, reference, masked=()):
    """Sector numbers where data differs from reference, masked byte offsets
    left out of the comparison."""
    if masked:
        data, reference = bytearray(data), bytearray(reference)
        for at in masked:
            data[at] = reference[at] = 0
    if len(data) != len(reference):
        return [-1]
    return [n for n in range(len(reference) // SECTOR)
            if data[n * SECTOR:(n + 1) * SECTOR] != reference[n * SECTOR:(n + 1) * SECTOR]]


def ranges(numbers):
    """1,2,3,7 as "1-3,7"."""
    parts, start = [], None
    for i, n in enumerate(numbers):
        if start is None:
            start = n
        if i + 1 == len(numbers) or numbers[i + 1] != n + 1:
            parts.append(str(start) if start == n else "%d-%d" % (start, n))
            start = None
    return ",".join(parts)


# ---------------------------------------------------------------- phases
def secure_phases(writes):
    """The phase of each write of an uninterrupted securing run, from where
    it writes: "placement" (the image area, before sector 0), "boot" (sector
    0), "rebuild" (the system area, written upward from sector 1 in one
    stretch), "wipe" (the wiping file's entry and its passes over the stub's
    data area, up to the last write of the area's last sector) and "copy"
    (the program's copy and its entries)."""
    phases = []
    boot_seen = False
    rebuild_end = None
    last_stub_end = max((i for i, (first, count) in enumerate(writes)
                         if first <= STUB_LAST < first + count), default=-1)
    for i, (first, count) in enumerate(writes):
        if not boot_seen:
            boot_seen = first == 0
            phases.append("boot" if boot_seen else "placement")
            rebuild_end = first + count
        elif rebuild_end is not None and first == rebuild_end and first + count <= 33:
            rebuild_end = first + count
            phases.append("rebuild")
        else:
            rebuild_end = None
            phases.append("wipe" if i <= last_stub_end else "copy")
    return phases


def restore_phases(writes):
    """The phase of each write of an uninterrupted restoring run, from the
    sectors it writes, whatever the size of its blocks: "boot" (sector 0
    alone), "below 115" (wholly below the image area, whose first sectors
    hold the password test), "over 115" (the one that writes the image
    area's first sector), "above 115", and "last" (the one that ends the
    restored range)."""
    phases = []
    for first, count in writes:
        last = first + count - 1
        if first == 0 and count == 1:
            phases.append("boot")
        elif last >= 2764:
            phases.append("last")
        elif first <= 115 <= last:
            phases.append("over 115")
        elif last < 115:
            phases.append("below 115")
        else:
            phases.append("above 115")
    return phases


# ---------------------------------------------------------------- the baseline
class Baseline:
    """The uninterrupted runs a sweep compares with, in its own folder."""

    def __init__(self, folder, seed=11):
        self.folder = folder
        self.plain = os.path.join(folder, "plain.img")
        self.secured = os.path.join(folder, "secured.img")
        self.restored = os.path.join(folder, "restored.img")
        make_plain(self.plain, seed)
        self.writes = {"secure": self._logged_run("secure", h.exe("vaultix"), self.plain,
                                                   self.secured)}
        if floppy_copy(self.secured) != restoring_copy():
            raise AssertionError("the secured floppy's copy is not the restoring DOS program")
        # On Linux the restoring variant restores; the copy runs under DOS.
        self.writes["restore"] = self._logged_run("restore", h.exe("vaultix-restore"),
                                                  self.secured, self.restored)
        self.phases = {"secure": secure_phases(self.writes["secure"]),
                       "restore": restore_phases(self.writes["restore"])}
        self._check()

    def _logged_run(self, name, program, source, result):
        shutil.copyfile(source, result)
        log = os.path.join(self.folder, name + ".log")
        drive_c = os.path.join(self.folder, name + "-c")
        os.mkdir(drive_c)
        code, output = run_program(program, result, drive_c, self.folder, {"log": log})
        if code != 0:
            raise AssertionError("the uninterrupted %s run failed (%s): %s"
                                 % (name, code, output[-400:]))
        return [(entry[1], entry[2]) for entry in faults.read_log(log) if entry[0] == "w"]

    def _check(self):
        """The uninterrupted runs did their job: a sweep that compares with a
        broken baseline proves nothing."""
        plain, secured, restored = read(self.plain), read(self.secured), read(self.restored)
        if secured[SECTOR:2765 * SECTOR] == plain[SECTOR:2765 * SECTOR]:
            raise AssertionError("securing left the floppy as it was")
        if restored[SECTOR:2765 * SECTOR] != plain[SECTOR:2765 * SECTOR]:
            raise AssertionError("the uninterrupted restoring run did not give the original")
        self.masked = entry_time_offsets(secured)
        if b"VAULTIX EXE" not in secured[_DIR_FIRST * SECTOR:(_DIR_LAST + 1) * SECTOR]:
            raise AssertionError("the secured floppy has no VAULTIX.EXE entry")


# ---------------------------------------------------------------- cut points
class Cut:
    """One cut point: the run ("secure" or "restore"), the 1-based index of
    the write it falls on, and for a torn write the sectors (and bytes of the
    next sector) that reach the disk; sectors None is a kill before the
    write."""

    def __init__(self, run, phase, index, first, count, sectors=None, extra=0):
        self.run, self.phase, self.index = run, phase, index
        self.first, self.count = first, count
        self.sectors, self.extra = sectors, extra

    def fault(self):
        if self.sectors is None:
            return {"kill": self.index}
        return {"tear": (self.index, self.sectors, self.extra)}

    def label(self):
        what = "kill" if self.sectors is None else "tear %d%s" % (
            self.sectors, "+%d bytes" % self.extra if self.extra else "")
        return "%s write %d (%s, sectors %d+%d) %s" % (
            self.run, self.index, self.phase, self.first, self.count, what)


def _tears_at(first, count, edge):
    """Tears of a transfer around the edge sector it crosses: ending just
    before it, with it half written, and ending just after it."""
    k = edge - first
    tears = [(k, HALF), (k + 1, 0)]
    if k > 0:
        tears.insert(0, (k, 0))
    return [t for t in tears if (t[0] > 0 or t[1] > 0) and t[0] < count]


def tears_of(first, count, everywhere=False):
    """The tears tried in one transfer: around each edge sector it crosses,
    and there also its first sector alone and all but its last; with
    everywhere, every multi-sector transfer torn after its first sector, in
    its middle (also with a half-written sector) and before its last, and
    every single-sector one half written."""
    tears = []
    crossed = [edge for edge in EDGES if first <= edge < first + count]
    for edge in crossed:
        tears += _tears_at(first, count, edge)
    if count > 1 and (crossed or everywhere):
        tears += [(1, 0), (count - 1, 0)]
        if everywhere:
            tears += [(count // 2, 0), (count // 2, HALF)]
    elif everywhere:
        tears.append((0, HALF))
    seen, unique = set(), []
    for tear in tears:
        if tear not in seen and 0 <= tear[0] < count:
            seen.add(tear)
            unique.append(tear)
    return unique


def plan(baseline, runs=("secure", "restore"), tears="all"):
    """Every cut point of the baseline's runs: a kill before each write,
    then tears: "edges" those of the transfers that cross the edge sectors,
    "all" also of every other multi-sector transfer, "none" none."""
    cuts = []
    for run in runs:
        for i, (first, count) in enumerate(baseline.writes[run]):
            phase = baseline.phases[run][i]
            cuts.append(Cut(run, phase, i + 1, first, count))
            if tears != "none":
                for sectors, extra in tears_of(first, count, tears == "all"):
                    cuts.append(Cut(run, phase, i + 1, first, count, sectors, extra))
    return cuts


def edge_tear(baseline, run, edge, where):
    """The tear of the first multi-sector transfer of a run that crosses the
    edge sector: "before" it ends just before the edge, "half" with the edge
    half written, "after" just after the edge."""
    for i, (first, count) in enumerate(baseline.writes[run]):
        if count > 1 and first <= edge < first + count:
            sectors = edge - first + (where == "after")
            extra = HALF if where == "half" else 0
            return Cut(run, baseline.phases[run][i], i + 1, first, count, sectors, extra)
    raise LookupError("no %s transfer crosses sector %d" % (run, edge))


def phase_write(baseline, run, phase, which):
    """The kill before one write of a phase: "first", "second", "middle" or
    "last" of the phase's writes."""
    indexes = [i for i, p in enumerate(baseline.phases[run]) if p == phase]
    if not indexes:
        raise LookupError("%s has no %s writes" % (run, phase))
    at = {"first": 0, "second": min(1, len(indexes) - 1), "middle": len(indexes) // 2,
          "last": len(indexes) - 1}[which]
    i = indexes[at]
    first, count = baseline.writes[run][i]
    return Cut(run, phase, i + 1, first, count)


# ---------------------------------------------------------------- one cut point
REPAIRED, CAPTURE_LEFT, LOST = "repaired", "capture left", "lost"


def try_cut(baseline, cut, folder):
    """Cuts the run off at the cut point, runs the finishing program(s) and
    compares. Returns (outcome, detail): REPAIRED; CAPTURE_LEFT when the disk
    came out right but a capture file stayed in C:; LOST otherwise. detail
    says what went wrong."""
    image = os.path.join(folder, "floppy.img")
    drive_c = os.path.join(folder, "c")
    os.mkdir(drive_c)
    if cut.run == "secure":
        shutil.copyfile(baseline.plain, image)
        program = h.exe("vaultix")
    else:
        shutil.copyfile(baseline.secured, image)
        program = h.exe("vaultix-restore")
    code, output = run_program(program, image, drive_c, folder, cut.fault())
    if code != -signal.SIGKILL:
        return LOST, "the run was not cut (exit %s): %s" % (code, last_message(output))
    if cut.run == "secure":
        problem = _finish(h.exe("vaultix"), image, drive_c, folder, baseline.secured,
                          baseline.masked)
        left = sorted(os.listdir(drive_c))
        if problem:
            return LOST, problem + ("; left in C: " + " ".join(left) if left else "")
        if left:
            return CAPTURE_LEFT, "left in C: " + " ".join(left)
        return REPAIRED, ""
    problem = _finish(h.exe("vaultix-restore"), image, drive_c, folder, baseline.restored)
    return (LOST if problem else REPAIRED), ("vaultix-restore: " + problem if problem else "")


def problems_of(code, output, data, reference, masked=()):
    """What is wrong with the end of a finishing run: its exit code, and the
    disk against the uninterrupted run's. An empty list when nothing is."""
    problems = []
    if code != 0:
        problems.append("exit %s: %s" % (code, last_message(output)))
    differ = differing_sectors(data, reference, masked)
    if differ:
        problems.append("%d sectors differ (%s)" % (len(differ), ranges(differ)))
    return problems


def _finish(program, image, drive_c, folder, reference, masked=()):
    """Runs the finishing program; what is wrong with its end, or ""."""
    code, output = run_program(program, image, drive_c, folder)
    return "; ".join(problems_of(code, output, read(image), read(reference), masked))


def try_cut_in_scratch(baseline, cut, parent=None):
    """try_cut in a scratch folder of its own, removed afterwards."""
    folder = tempfile.mkdtemp(prefix="vaultix-cut-", dir=parent)
    try:
        return try_cut(baseline, cut, folder)
    finally:
        shutil.rmtree(folder, True)
