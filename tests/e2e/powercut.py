"""Power cuts at every disk write of securing and restoring, each followed by
the program that finishes the job, on Linux images under the fault library.

A baseline is one uninterrupted securing run of a plain floppy and one
uninterrupted restoring run of its result, both with their disk transfers
and syncs logged. A cut point is one write of either run, and the power
fails during it. Its window is the writes since the last sync before it,
itself included: any of them may be lost (each lost one leaves the bytes
that were there before it), and the newest kept one may be torn (only its
first K sectors, and perhaps part of the next, reach the disk). Per cut
point a sweep tries the patterns of `masks`: all lost, all kept, the newest
alone lost (a killed process), the first lost and the rest kept, the newest
alone kept, two far apart lost, and a few seeded random subsets, each also
with its newest kept write torn.

Then the finishing program runs with the same password: after securing,
`vaultix` again; after restoring, `vaultix-restore` (the floppy's own copy
is the DOS program, tried under DOS by tests/dos). A cut point is repaired when that run ends with exit code 0 and the disk is
the uninterrupted run's: byte for byte after restoring, and after securing
byte for byte but for the time stamps of the program's directory entry. A
resumed cut is cut again in the finishing run, at one of its own writes,
before the last finishing run.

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
CAPTURED_LAST = 2764
RUN_TIMEOUT = 120

_DIR_FIRST, _DIR_LAST = 19, 32
# Time and date fields of a directory entry: creation (13 to 17), last
# access (18, 19), last write (22 to 25).
_ENTRY_TIMES = tuple(range(13, 20)) + tuple(range(22, 26))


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
    disk = bytearray(h.read(path))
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
    program = bytearray(h.read(h.DOS_PROGRAM))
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


def writes_of(log):
    """The (first sector, count) of each write of a logged run."""
    return [(entry[1], entry[2]) for entry in log if entry[0] == "w"]


# ---------------------------------------------------------------- phases
def secure_phases(writes):
    """The phase of each write of an uninterrupted securing run, from where
    it writes: "placement" (the image area: its top track first, the rest
    after the mark), "mark" (sector 0 after the top track: the busy mark),
    "rebuild" (the rebuilding mark in sector 0, then the system area,
    written upward from sector 1 in one stretch), "boot" (sector 0 after it:
    the small volume's total under the mark, then the mark off), "wipe" (the
    wiping file's entry and its passes over the stub's data area, up to the
    last write of the area's last sector) and "copy" (the program's copy and
    its entries)."""
    phases = []
    last_stub_end = max((i for i, (first, count) in enumerate(writes)
                         if first <= STUB_LAST < first + count), default=-1)
    state, rebuilt = "top", False
    for i, (first, count) in enumerate(writes):
        if state == "top" and first == 0 and count == 1:
            state = "mark"
        elif state == "mark":
            state = "placement"
        if state == "placement" and first < 115:
            state = "rebuild"
        if state == "rebuild" and first != 0:
            rebuilt = True
        if state == "rebuild" and first == 0 and count == 1 and rebuilt:
            state = "boot"
        elif state == "boot" and not (first == 0 and count == 1):
            state = "after"
        if state == "after":
            phases.append("wipe" if i <= last_stub_end else "copy")
        else:
            phases.append("placement" if state == "top" else state)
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
        self.logs = {}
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
        self.windows = {run: faults.windows(log) for run, log in self.logs.items()}
        self.nosync_windows = {run: faults.windows(log, True) for run, log in self.logs.items()}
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
        self.logs[name] = faults.read_log(log)
        return writes_of(self.logs[name])

    def _check(self):
        """The uninterrupted runs did their job: a sweep that compares with a
        broken baseline proves nothing."""
        plain, secured, restored = h.read(self.plain), h.read(self.secured), h.read(self.restored)
        if secured[SECTOR:2765 * SECTOR] == plain[SECTOR:2765 * SECTOR]:
            raise AssertionError("securing left the floppy as it was")
        if restored[SECTOR:2765 * SECTOR] != plain[SECTOR:2765 * SECTOR]:
            raise AssertionError("the uninterrupted restoring run did not give the original")
        self.masked = entry_time_offsets(secured)
        if b"VAULTIX EXE" not in secured[_DIR_FIRST * SECTOR:(_DIR_LAST + 1) * SECTOR]:
            raise AssertionError("the secured floppy has no VAULTIX.EXE entry")


# ---------------------------------------------------------------- cut points
def masks(window, rng):
    """The kept-and-lost patterns tried over a window of that many writes,
    oldest first, "k" kept and "l" lost, without repeats: all lost, the
    newest alone lost (what killing the process leaves), all kept, the first
    lost and the rest kept, only the newest kept, two far apart lost (half a
    window between them) and three random subsets from rng."""
    w = window
    tried = ["l" * w, "k" * (w - 1) + "l", "k" * w, "l" + "k" * (w - 1), "l" * (w - 1) + "k"]
    if w >= 3:
        a = (w - 1) // 4
        b = a + (w + 1) // 2
        tried.append("".join("l" if i in (a, b) else "k" for i in range(w)))
        for _ in range(3):
            tried.append("".join(rng.choice("kl") for _ in range(w)))
    seen, unique = set(), []
    for mask in tried:
        if mask not in seen:
            seen.add(mask)
            unique.append(mask)
    return unique


class Cut:
    """One power cut: the run ("secure" or "restore"), the 1-based index of
    the write it falls in, the window's pattern of kept and lost writes
    (oldest first) and the tear of its newest kept write, (sectors, bytes of
    the next sector) or None for whole; with nosync the run's syncs did
    nothing. then is a cut of the finishing run, for a resumed cut, as
    (index, mask, tear) in that run's writes."""

    def __init__(self, run, phase, index, first, count, mask="l", tear=None, nosync=False):
        self.run, self.phase, self.index = run, phase, index
        self.first, self.count = first, count
        self.mask, self.tear, self.nosync = mask, tear, nosync
        self.then = None

    @property
    def kind(self):
        """"kill" when only the newest write is lost (what killing the
        process leaves), "keep" when all are kept, "tear" when a write is
        torn, "lose" otherwise."""
        if self.tear is not None:
            return "tear"
        if self.mask == "k" * (len(self.mask) - 1) + "l":
            return "kill"
        return "keep" if "l" not in self.mask else "lose"

    def fault(self):
        power = (self.index, self.mask) + (tuple(self.tear) if self.tear else ())
        return {"power": power, "nosync": self.nosync}

    def label(self):
        window = len(self.mask)
        if self.mask == "k" * (window - 1) + "l":
            what = "newest lost"
        elif window == 1 or self.mask in ("l" * window, "k" * window):
            what = "all %s" % ("lost" if self.mask[0] == "l" else "kept")
        else:
            what = "lost %s of %d" % (ranges([i + 1 for i, m in enumerate(self.mask) if m == "l"]),
                                      window)
        if self.tear:
            what += ", newest kept torn at %d+%d bytes" % tuple(self.tear)
        text = "%s write %d (%s, sectors %d+%d) %s" % (
            self.run, self.index, self.phase, self.first, self.count, what)
        if self.nosync:
            text += ", syncs removed"
        if self.then:
            index, mask, tear = self.then
            text += "; resumed run cut at its write %d, mask %s%s" % (
                index, mask, " torn %d+%d" % tuple(tear) if tear else "")
        return text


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
    everywhere, every multi-sector transfer torn inside and after its first
    sector, in its middle (also with a half-written sector) and before its
    last, and every single-sector one half written."""
    tears = []
    crossed = [edge for edge in EDGES if first <= edge < first + count]
    for edge in crossed:
        tears += _tears_at(first, count, edge)
    if count > 1 and (crossed or everywhere):
        tears += [(1, 0), (count - 1, 0)]
        if everywhere:
            # Torn inside its first sector, too: nothing whole written.
            tears += [(0, HALF), (count // 2, 0), (count // 2, HALF)]
    elif everywhere:
        tears.append((0, HALF))
    seen, unique = set(), []
    for tear in tears:
        if tear not in seen and 0 <= tear[0] < count:
            seen.add(tear)
            unique.append(tear)
    return unique


def middle_tear(count):
    """The one tear tried in a kept write older than the cut one."""
    return (count // 2, 0) if count > 1 else (0, HALF)


def patterns(writes, index, window, tears="all", seed=11, run=""):
    """(mask, tear) of each state tried at the power cut in write index
    (1-based) of writes, whose window holds that many writes: every mask,
    whole and with its newest kept write torn, "edges" and "all" as for
    tears_of when that write is the cut one, and in its middle when it is
    an older one; "none" tears nothing."""
    rng = random.Random("%s %s %d" % (seed, run, index))
    found = []
    for mask in masks(window, rng):
        found.append((mask, None))
        newest = mask.rfind("k")
        if newest < 0 or tears == "none":
            continue
        first, count = writes[index - window + newest]
        if newest == window - 1:
            found += [(mask, tear) for tear in tears_of(first, count, tears == "all")]
        else:
            found.append((mask, middle_tear(count)))
    return found


def cuts_at(baseline, run, index, tears="all", seed=11, nosync=False):
    """Every state tried at the power cut in one write of a baseline run."""
    first, count = baseline.writes[run][index - 1]
    window = (baseline.nosync_windows if nosync and nosync != "files"
              else baseline.windows)[run][index - 1]
    phase = baseline.phases[run][index - 1]
    return [Cut(run, phase, index, first, count, mask, tear, nosync)
            for mask, tear in patterns(baseline.writes[run], index, window, tears, seed, run)]


def plan(baseline, runs=("secure", "restore"), tears="all", seed=11, nosync=False, every=1):
    """The cut points of the baseline's runs, every one (or every "every"th
    write of each run), each with its patterns: tears "edges" only of the
    transfers that cross the edge sectors, "all" also of every other
    multi-sector transfer, "none" none."""
    cuts = []
    for run in runs:
        for index in range(1, len(baseline.writes[run]) + 1, every):
            cuts += cuts_at(baseline, run, index, tears, seed, nosync)
    return cuts


def resumed(cut, index, mask, tear=None):
    """The cut, then a second one in the finishing run at its write index."""
    again = Cut(cut.run, cut.phase, cut.index, cut.first, cut.count, cut.mask, cut.tear,
                cut.nosync)
    again.then = (index, mask, tear)
    return again


def edge_index(baseline, run, edge, where):
    """(index, tear) of the first multi-sector transfer of a run that crosses
    the edge sector: "before" the tear ends just before the edge, "half" with
    the edge half written, "after" just after the edge."""
    for i, (first, count) in enumerate(baseline.writes[run]):
        if count > 1 and first <= edge < first + count:
            sectors = edge - first + (where == "after")
            return i + 1, (sectors, HALF if where == "half" else 0)
    raise LookupError("no %s transfer crosses sector %d" % (run, edge))


def phase_index(baseline, run, phase, which):
    """The index of one write of a phase: "first", "second", "middle" or
    "last" of the phase's writes."""
    indexes = [i for i, p in enumerate(baseline.phases[run]) if p == phase]
    if not indexes:
        raise LookupError("%s has no %s writes" % (run, phase))
    at = {"first": 0, "second": min(1, len(indexes) - 1), "middle": len(indexes) // 2,
          "last": len(indexes) - 1}[which]
    return indexes[at] + 1


# ---------------------------------------------------------------- one cut point
REPAIRED, CAPTURE_LEFT, VOLUME_WRONG, LOST = "repaired", "capture left", "volume wrong", "lost"


def _cut_off(program, image, drive_c, folder, fault):
    """Runs program under a fault that must cut it off; what went wrong, or
    ""."""
    code, output = run_program(program, image, drive_c, folder, fault)
    if code != -signal.SIGKILL:
        return "the run was not cut (exit %s): %s" % (code, last_message(output))
    return ""


def finisher(run):
    """The program doc/powercuts.md names for finishing a cut run."""
    return h.exe("vaultix" if run == "secure" else "vaultix-restore")


def _start(baseline, cut, folder):
    """The floppy (in folder) and drive C: as the cut leaves them, and what
    went wrong, or ""."""
    image = os.path.join(folder, "floppy.img")
    drive_c = os.path.join(folder, "c")
    os.mkdir(drive_c)
    if cut.run == "secure":
        shutil.copyfile(baseline.plain, image)
        program = h.exe("vaultix")
    else:
        shutil.copyfile(baseline.secured, image)
        program = h.exe("vaultix-restore")
    return image, drive_c, _cut_off(program, image, drive_c, folder, cut.fault())


def _then_fault(then):
    index, mask, tear = then
    return {"power": (index, mask) + (tuple(tear) if tear else ())}


def _judge(baseline, cut, image, drive_c, folder):
    """Runs the finishing program(s) on the cut floppy and compares.
    (outcome, detail) as for try_cut."""
    if cut.run == "secure":
        code, output = run_program(h.exe("vaultix"), image, drive_c, folder)
        data, left = h.read(image), sorted(os.listdir(drive_c))
        problem = "; ".join(problems_of(code, output, data, h.read(baseline.secured),
                                        baseline.masked))
        differ = differing_sectors(data, h.read(baseline.secured), baseline.masked)
        if problem and code == 0 and differ and min(differ) >= 1 \
                and max(differ) <= STUB_LAST and not left:
            # Secured and said so, the image whole, but the small volume
            # (its FATs, directory or the program's copy) is not as securing
            # leaves it: the floppy's own restoring copy may not run under
            # DOS.
            return VOLUME_WRONG, "exit 0, %s: %s" % (problem, last_message(output))
        if problem:
            return LOST, problem + ("; left in C: " + " ".join(left) if left else "")
        if left:
            return CAPTURE_LEFT, "left in C: " + " ".join(left)
        return REPAIRED, ""
    problem = _finish(h.exe("vaultix-restore"), image, drive_c, folder, baseline.restored)
    return (LOST if problem else REPAIRED), ("vaultix-restore: " + problem if problem else "")


REFUSED_INTACT = "refused"


def _judge_without_capture(baseline, image, drive_c, folder):
    """A cut placement whose capture is gone: `vaultix-restore` must give
    sectors 0 to 2764 back as the plain floppy held them (the end of the
    disk above is left as restoring leaves it). Where nothing placed opens
    under the password (the top track lost or torn in its first sector), it
    may refuse, with every captured sector still the plain floppy's."""
    for name in os.listdir(drive_c):
        os.remove(os.path.join(drive_c, name))
    code, output = run_program(h.exe("vaultix-restore"), image, drive_c, folder)
    captured = (CAPTURED_LAST + 1) * SECTOR
    data, plain = h.read(image), h.read(baseline.plain)
    differ = differing_sectors(data[:captured], plain[:captured])
    # Cut before the busy mark reached the disk (only the top track, in the
    # free end of the disk, written): the floppy is the plain one, as the
    # refusal says.
    if code != 0 and not differ and "Not a secured floppy" in output:
        return REPAIRED, ""
    if code != 0 and not differing_sectors(data[SECTOR:captured], plain[SECTOR:captured]) \
            and "Wrong password" in output:
        return REFUSED_INTACT, "refused: " + last_message(output)
    problems = problems_of(code, output, data[:captured], plain[:captured])
    if problems or differ:
        return LOST, "vaultix-restore without the capture: " + "; ".join(problems)
    return REPAIRED, ""


def try_cut(baseline, cut, folder):
    """Cuts the run off at the cut point (and for a resumed cut, the
    finishing run at its own), runs the finishing program(s) and compares.
    Returns (outcome, detail): REPAIRED; CAPTURE_LEFT when the disk came out
    right but a capture file stayed in C:; VOLUME_WRONG when securing
    ended with exit 0 and all but the small volume (sectors 1 to 114: FATs,
    directory, the program's copy) right; LOST otherwise. detail says what
    went wrong."""
    image, drive_c, problem = _start(baseline, cut, folder)
    if not problem and cut.then:
        problem = _cut_off(finisher(cut.run), image, drive_c, folder, _then_fault(cut.then))
        if problem:
            problem = "resumed: " + problem
    if problem:
        return LOST, problem
    if getattr(cut, "without_capture", False):
        return _judge_without_capture(baseline, image, drive_c, folder)
    return _judge(baseline, cut, image, drive_c, folder)


def try_resumed(baseline, cut, folder, pick=None, tears="all", seed=11):
    """The cut, then every pattern at chosen writes of its finishing run,
    each followed by the last finishing run. pick gives the 1-based indexes
    of the finishing run's writes cut, from their number (default: each).
    A list of (resumed cut, outcome, detail); a first cut that goes wrong is
    one entry with no resumed part."""
    base = os.path.join(folder, "cut")
    os.mkdir(base)
    image, drive_c, problem = _start(baseline, cut, base)
    if problem:
        return [(cut, LOST, problem)]
    # The finishing run's own writes and syncs, from an uninterrupted copy.
    probe = os.path.join(folder, "probe")
    shutil.copytree(base, probe)
    log = os.path.join(folder, "probe.log")
    code, output = run_program(finisher(cut.run), os.path.join(probe, "floppy.img"),
                               os.path.join(probe, "c"), probe, {"log": log})
    entries = faults.read_log(log)
    writes, windows = writes_of(entries), faults.windows(entries)
    if code != 0:
        return [(cut, LOST, "the finishing run failed (exit %s): %s" % (code, last_message(output)))]
    results = []
    indexes = pick(len(writes)) if pick else range(1, len(writes) + 1)
    for n, index in enumerate(indexes):
        for mask, tear in patterns(writes, index, windows[index - 1], tears, seed, "again"):
            again = resumed(cut, index, mask, tear)
            scratch = os.path.join(folder, "again-%d" % n)
            shutil.copytree(base, scratch)
            floppy, c = os.path.join(scratch, "floppy.img"), os.path.join(scratch, "c")
            problem = _cut_off(finisher(cut.run), floppy, c, scratch, _then_fault(again.then))
            if problem:
                results.append((again, LOST, "resumed: " + problem))
            else:
                results.append((again,) + _judge(baseline, again, floppy, c, scratch))
            shutil.rmtree(scratch, True)
    return results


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
    return "; ".join(problems_of(code, output, h.read(image), h.read(reference), masked))


# What the worker processes of a pool share: the baseline and the scratch
# folder of their jobs, set by start_worker, the pool's initializer.
_worker = {}


def start_worker(baseline, scratch):
    _worker["baseline"], _worker["scratch"] = baseline, scratch


def worker():
    """In a pool's worker process: (the baseline, the scratch folder)."""
    return _worker["baseline"], _worker["scratch"]


def try_cut_in_scratch(baseline, cut, parent=None):
    """try_cut in a scratch folder of its own, removed afterwards."""
    folder = tempfile.mkdtemp(prefix="vaultix-cut-", dir=parent)
    try:
        return try_cut(baseline, cut, folder)
    finally:
        shutil.rmtree(folder, True)


def try_resumed_in_scratch(baseline, cut, parent=None, **options):
    """try_resumed in a scratch folder of its own, removed afterwards."""
    folder = tempfile.mkdtemp(prefix="vaultix-cut-", dir=parent)
    try:
        return try_resumed(baseline, cut, folder, **options)
    finally:
        shutil.rmtree(folder, True)
