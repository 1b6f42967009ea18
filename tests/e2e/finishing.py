"""Every way a user may finish a floppy that a cut left, each from a fresh
copy of the cut state, on Linux images under the fault library.

A cut state is what a securing or restoring run leaves when it is cut at one
of its writes (see powercut.py): a power cut that loses some or all of the
writes since the last sync and may tear the newest kept one, a kill, or
SIGINT or SIGTERM delivered while the write is under way, so that the
program's own break handler runs; a securing run is also cut at its writes
to the capture in C: and to its shredding. From there a user may:

  a  run the program the cut run's last message names (a run that was
     killed names none: the program that was cut, as doc/powercuts.md says);
  b  run the program that `vaultix --status --key-file KEY FLOPPY` names,
     the capture in C: kept;
  c  the same with every file in C: removed first;
  d  run the other program: `vaultix-restore` after a cut securing run,
     `vaultix` after a cut restoring run;
  e  be cut again while finishing (one of the paths' finishing runs, at one
     of its writes, in one of the kinds above, chosen with a fixed seed),
     then go on as in a.

Every finishing run uses `--key-file`. A path passes when the floppy ends
finished: restored (sectors 0 to 2764 and 2879 the plain floppy's, which
also makes every file the same byte for byte and fsck.fat as clean as the
plain floppy is), or secured (byte for byte the uninterrupted securing run's
floppy but for its directory time stamps, or else fsck.fat -n clean, its
program copy the restoring one, and restored from a copy to the plain
floppy as above), and a run that ended with exit code 0 left no capture in
C: (an empty file left there is told apart, and passes where the cut came
at one of the capture's own writes, before the run made it durable: from
its sync on, a capture survives every cut, so an empty one is a capture
whose writes were lost). A run that refuses
(exit code other than 0) must leave the floppy byte for byte as it found it
and name the program that finishes it; that program is run once more and
must finish the floppy. A path fails when a run ends with exit code 0, "Disk
restored." or "The disk is secure." over a floppy that is not so, when a
refusal wrote to the floppy, and when no program finishes the floppy.

The same program on the same floppy and drive C: does the same, so a path
whose run is one that another path of the same cut state already made
takes that run's outcome (b is often a, and c is b where C: is empty).

Used by scripts/powercut-sweep.py and test_powercut_paths.py.
"""

import os
import random
import re
import shutil
import signal
import subprocess
import tempfile

import faults
import harness as h
import powercut

SECTOR = h.SECTOR
PATHS = "abcde"
PATH_NAMES = {"a": "named by the run", "b": "named by --status", "c": "--status, C: emptied",
              "d": "the other program", "e": "cut again, then a"}

PASS = "pass"
FALSE_SUCCESS = "said done"      # exit 0 or a success line over a floppy that is not so
WROTE_REFUSED = "wrote, refused"  # a refusal that changed the floppy
UNFINISHED = "unfinished"        # no program finishes the floppy
CAPTURE_LEFT = "capture left"    # finished, but a file of the run stays in C:
NOT_CUT = "not cut"              # the cut itself did not come off as planned
EMPTY_LEFT = "empty left"        # finished, an empty file stays in C: (no failure)
CAPTURE_LOST = "capture lost"    # the same, cut after the capture's sync: its writes lost
OUTCOMES = (PASS, EMPTY_LEFT, FALSE_SUCCESS, WROTE_REFUSED, UNFINISHED, CAPTURE_LEFT, NOT_CUT,
            CAPTURE_LOST)
PASSING = (PASS, EMPTY_LEFT)

RESTORED, SECURED = "restored", "secured"
# The console breaks a message at column 80, also between the program's name
# and the floppy's.
_NAMED = re.compile(r"To finish it, run\s+(\S+)\s")
RUN_TIMEOUT = 120
SIGNALS = {"sigint": signal.SIGINT, "sigterm": signal.SIGTERM}


def program_path(name):
    """The executable of a program a message names, or None for a name that
    is not one of the Linux programs."""
    return h.exe(name) if name in ("vaultix", "vaultix-restore") else None


def named_program(output):
    """The program the last "To finish it, run ..." of an output names."""
    found = _NAMED.findall(output)
    return found[-1] if found else None


def other(name):
    return "vaultix" if name == "vaultix-restore" else "vaultix-restore"


class Runner:
    """Runs the programs with one key file, each under the fault library
    with a transfer log (and a fault, for a cut run)."""

    def __init__(self, folder):
        self.folder = folder
        self.key = os.path.join(folder, "key")
        with open(self.key, "wb") as f:
            f.write(powercut.PASSWORD + b"\n")
        self.count = 0

    def run(self, name, image, drive_c, fault=None, status=False, log=True):
        """(exit code or None after RUN_TIMEOUT, output, writes of the run)."""
        argv = [h.exe(name)] + (["--status"] if status else []) + ["--key-file", self.key, image]
        self.count += 1
        path = os.path.join(self.folder, "run-%d.log" % self.count) if log else None
        env = dict(os.environ, VAULTIX_C=drive_c, TERM="dumb")
        env.pop("VAULTIX_A", None)
        if log or fault:
            env.update(faults.fault_env(image, log=path, **(fault or {})))
        try:
            run = subprocess.run(argv, env=env, cwd=self.folder, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=RUN_TIMEOUT)
            code, output = run.returncode, run.stdout.decode("latin-1")
        except subprocess.TimeoutExpired as expired:
            code, output = None, (expired.stdout or b"").decode("latin-1")
        # The floppy's path is a scratch folder's: messages name it FLOPPY.
        output = output.replace(image, "FLOPPY")
        entries = faults.read_log(path) if path else []
        if path and os.path.exists(path):
            os.remove(path)
        return code, output, entries


def last_message(output):
    return powercut.last_message(output)


def _files(folder):
    return sorted(os.listdir(folder))


class State:
    """A floppy and drive C: as a cut left them, in a folder of their own."""

    def __init__(self, folder):
        self.folder = folder
        self.image = os.path.join(folder, "floppy.img")
        self.drive_c = os.path.join(folder, "c")

    def copy(self, folder, keep_capture=True):
        """A fresh copy of the state in folder (made anew)."""
        shutil.rmtree(folder, True)
        os.mkdir(folder)
        copy = State(folder)
        shutil.copyfile(self.image, copy.image)
        os.mkdir(copy.drive_c)
        if keep_capture:
            for name in _files(self.drive_c):
                shutil.copyfile(os.path.join(self.drive_c, name),
                                os.path.join(copy.drive_c, name))
        return copy

    def capture(self):
        return _files(self.drive_c)


# ---------------------------------------------------------------- the floppy at the end
class Judge:
    """Tells what a floppy at the end of a path holds, against a baseline."""

    def __init__(self, baseline, runner):
        self.baseline = baseline
        self.runner = runner
        self.plain = h.read(baseline.plain)
        self.secured = h.read(baseline.secured)
        self.restored = h.read(baseline.restored)
        self._captured = (powercut.CAPTURED_LAST + 1) * SECTOR

    def is_restored(self, data):
        c = self._captured
        return data[:c] == self.plain[:c] and data[2879 * SECTOR:] == self.plain[2879 * SECTOR:] \
            and len(data) == len(self.plain)

    def end_state(self, data, folder):
        """(RESTORED or SECURED, note) for a finished floppy, the note saying
        how it differs from the uninterrupted run's, or (None, what is
        wrong)."""
        if self.is_restored(data):
            note = "" if data == self.restored else "restored, sectors 2765-2878 not the run's"
            return RESTORED, note
        differ = powercut.differing_sectors(data, self.secured, self.baseline.masked)
        if not differ:
            return SECURED, ""
        wrong = "%d sectors differ from the original (%s), %d from the secured floppy (%s)" % (
            len(powercut.differing_sectors(data[:self._captured], self.plain[:self._captured])),
            powercut.ranges(powercut.differing_sectors(data[:self._captured],
                                                       self.plain[:self._captured]))[:60],
            len(differ), powercut.ranges(differ)[:60])
        # Secured in another way than the uninterrupted run: it must be a
        # clean small volume with the restoring copy, and restore.
        check = os.path.join(folder, "check")
        shutil.rmtree(check, True)
        os.mkdir(check)
        image = os.path.join(check, "floppy.img")
        powercut.write(image, data)
        if subprocess.run(["fsck.fat", "-n", image], capture_output=True).returncode != 0:
            return None, wrong
        if powercut.floppy_copy(image) != powercut.restoring_copy():
            return None, wrong
        drive_c = os.path.join(check, "c")
        os.mkdir(drive_c)
        code, output, _ = self.runner.run("vaultix-restore", image, drive_c, log=False)
        if code != 0 or not self.is_restored(h.read(image)):
            return None, wrong
        shutil.rmtree(check, True)
        return SECURED, "secured, not byte for byte the run's: sectors %s" % powercut.ranges(
            differ)[:60]

    def finish(self, name, state, follow=True):
        """Runs the program on the state (changed in place) and judges the
        end: (outcome, detail, writes of the run)."""
        before = h.read(state.image)
        code, output, log = self.runner.run(name, state.image, state.drive_c)
        data = h.read(state.image)
        said = "%s exit %s: %s" % (name, code, last_message(output))
        if code is None or code < 0:
            return UNFINISHED, said + " (hung or crashed)", log
        if code == 0:
            outcome, detail = self.claim(output, data, state)
            return outcome, said + ("; " + detail if detail else ""), log
        if data != before:
            differ = powercut.differing_sectors(data, before)
            return WROTE_REFUSED, "%s; wrote sectors %s" % (said, powercut.ranges(differ)[:60]), log
        found, note = self.end_state(data, state.folder)
        if found:
            # Refused, rightly: the floppy was finished already (what the
            # cut run left in C: is no claim of this run's).
            left = state.capture()
            return PASS, (said + "; left in C: " + " ".join(left)) if left else note, log
        named = named_program(output)
        if not follow or named is None or program_path(named) is None:
            return UNFINISHED, said + ("; names no program" if named is None else ""), log
        outcome, detail, _ = self.finish(named, state, follow=False)
        return outcome, "%s; then %s" % (said, detail), log

    def left_in_c(self, state, said):
        left = state.capture()
        if left:
            empty = all(os.path.getsize(os.path.join(state.drive_c, name)) == 0
                        for name in left)
            return (EMPTY_LEFT if empty else CAPTURE_LEFT), "%s; left in C: %s%s" % (
                said, " ".join(left), " (empty)" if empty else "")
        return PASS, ""

    def claim(self, output, data, state):
        """The outcome of a run that ended with exit code 0 over data."""
        found, note = self.end_state(data, state.folder)
        if found is None:
            return FALSE_SUCCESS, note
        if "Disk restored." in output and found != RESTORED:
            return FALSE_SUCCESS, "said restored over a secured floppy"
        if ("The disk is secure." in output or "already secure" in output) and found != SECURED:
            return FALSE_SUCCESS, "said secure over a restored floppy"
        outcome, detail = self.left_in_c(state, "")
        return outcome, detail.lstrip("; ") or note


# ---------------------------------------------------------------- one cut state, every path
class Interruption:
    """One cut of a run at its write index: kind "power" with (mask, tear)
    as powercut.Cut has them, or a signal kind ("sigint", "sigterm"). With
    on_file the index counts the run's writes to files in drive C: (the
    capture and its shredding) instead, and the cut is a kill, a power cut
    (mask "l": the disk's window lost, the files in C: back to their last
    sync) or a signal."""

    def __init__(self, index, mask=None, tear=None, signal_kind=None, nosync=False,
                 on_file=False):
        self.index, self.mask, self.tear = index, mask, tear
        self.signal_kind, self.nosync, self.on_file = signal_kind, nosync, on_file

    def fault(self):
        if self.on_file:
            what = (int(SIGNALS[self.signal_kind]) if self.signal_kind
                    else "kill" if self.mask == "k" else "power")
            return {"filecut": (self.index, what), "nosync": self.nosync}
        if self.signal_kind:
            return {"signal": (self.index, SIGNALS[self.signal_kind]), "nosync": self.nosync}
        power = (self.index, self.mask) + (tuple(self.tear) if self.tear else ())
        return {"power": power, "nosync": self.nosync}

    def label(self):
        if self.on_file:
            return "C: write %d, %s" % (self.index, self.signal_kind.upper() if self.signal_kind
                                        else "kill" if self.mask == "k" else "power cut")
        if self.signal_kind:
            return "write %d, %s" % (self.index, self.signal_kind.upper())
        return "write %d, mask %s%s" % (self.index, self.mask,
                                        " torn %d+%d" % tuple(self.tear) if self.tear else "")

    def cut_off(self, runner, name, state):
        """Runs the program on the state under the cut; (problem or "",
        output, code)."""
        code, output, _ = runner.run(name, state.image, state.drive_c, self.fault(), log=False)
        if self.signal_kind:
            # Done before the signal was acted on, or stopped between two
            # transfers, said so and then ended by the signal itself.
            if code not in (0, -SIGNALS[self.signal_kind]) or (
                    code != 0 and "Control-Break pressed!" not in output):
                return "the run did not stop (exit %s)" % code, output, code
            return "", output, code
        if code != -signal.SIGKILL:
            return "the run was not cut (exit %s): %s" % (code, last_message(output)), output, code
        return "", output, code


def interruptions_at(writes, windows, index, tears="all", seed=11, run="", nosync=False,
                     signals=True):
    """Every cut tried at one write: the power patterns of powercut.patterns
    and, with signals, SIGINT and SIGTERM."""
    found = [Interruption(index, mask, tear, nosync=nosync)
             for mask, tear in powercut.patterns(writes, index, windows[index - 1], tears, seed,
                                                 run)]
    if signals:
        found += [Interruption(index, signal_kind=kind, nosync=nosync) for kind in SIGNALS]
    return found


def kind_of(interruption):
    if interruption.signal_kind:
        return interruption.signal_kind
    if interruption.on_file:
        return "kill" if interruption.mask == "k" else "lose"
    cut = powercut.Cut("", "", 0, 0, 0, interruption.mask, interruption.tear)
    return cut.kind


def sampled_interruption(writes, windows, rng, tears="all"):
    """One cut of a finishing run, chosen by rng: a write, then one of the
    patterns tried there."""
    index = rng.randrange(1, len(writes) + 1)
    options = interruptions_at(writes, windows, index, tears, rng.randrange(1 << 30), "again")
    return rng.choice(options)


def cut_state(baseline, run, cuts, folder):
    """Makes the state that a run of the baseline ("secure" or "restore")
    cut by each interruption of cuts in turn leaves (the first cuts the run,
    each further one the run that goes on from the cut before, as in a).
    (State, problem or "", output and exit code of the last cut run, its
    program)."""
    state = State(folder)
    os.mkdir(folder)
    os.mkdir(state.drive_c)
    shutil.copyfile(baseline.plain if run == "secure" else baseline.secured, state.image)
    runner = Runner(folder)
    name = "vaultix" if run == "secure" else "vaultix-restore"
    output, code = "", None
    for n, interruption in enumerate(cuts):
        if n:
            name = named_program(output) or name
        problem, output, code = interruption.cut_off(runner, name, state)
        if problem:
            return state, ("cut %d: " % (n + 1) if n else "") + problem, output, code, name
    return state, "", output, code, name


def try_paths(baseline, run, cuts, folder, paths=PATHS, seed=11, again_share=0.1,
              tears="all"):
    """Every path of one cut state. A list of (path, outcome, detail) and,
    for e, the label of the second cut in the detail."""
    base = os.path.join(folder, "state")
    state, problem, output, code, cut_name = cut_state(baseline, run, cuts, base)
    if problem:
        return [(p, NOT_CUT, problem) for p in paths if p != "e"]
    runner = Runner(folder)
    judge = Judge(baseline, runner)
    results = []
    done = {}  # (program, capture kept) -> (outcome, detail, writes)
    had_capture = bool(state.capture())
    n = [0]

    def scratch():
        n[0] += 1
        return os.path.join(folder, "path-%d" % n[0])

    def finish(name, keep):
        key = (name, keep or not had_capture)
        if key not in done:
            copy = state.copy(scratch(), keep)
            done[key] = judge.finish(name, copy)
        return done[key]

    statuses = {}

    def status(keep):
        key = keep or not had_capture
        if key not in statuses:
            copy = state.copy(scratch(), keep)
            code, text, _ = runner.run("vaultix", copy.image, copy.drive_c, status=True,
                                       log=False)
            statuses[key] = (code, text, copy)
        return statuses[key]

    def by_status(keep):
        code, text, copy = status(keep)
        named = named_program(text)
        told = [line.strip() for line in text.splitlines() if "password:" not in line]
        said = "--status: %s" % " / ".join(told[:2])
        if code != 0:
            return UNFINISHED, said + " (exit %s)" % code
        if named is None or program_path(named) is None:
            found, note = judge.end_state(h.read(copy.image), copy.folder)
            if found:
                # Nothing to run: what the cut run left in C: stays there,
                # and no finishing run claimed anything of it.
                return PASS, note
            return UNFINISHED, said + "; names no program for an unfinished floppy"
        outcome, detail, _ = finish(named, keep)
        return outcome, said + "; " + detail

    first = named_program(output) or cut_name
    for path in paths:
        if path == "a":
            outcome, detail = cut_claim(judge, output, code, state, cuts)
            if outcome in PASSING:
                outcome, detail, _ = finish(first, True)
                detail = "ran %s: %s" % (first, detail)
        elif path == "b":
            outcome, detail = by_status(True)
        elif path == "c":
            outcome, detail = by_status(False)
        elif path == "d":
            name = other("vaultix" if run == "secure" else "vaultix-restore")
            outcome, detail, _ = finish(name, True)
            detail = "ran %s: %s" % (name, detail)
        else:
            continue
        results.append((path, outcome, detail))
    if "e" in paths:
        rng = random.Random("%s %s %s" % (seed, run, " ".join(c.label() for c in cuts)))
        if rng.random() < again_share:
            results.append(("e",) + cut_again(baseline, judge, state, first, finish, status,
                                              rng, folder, scratch, tears, had_capture))
    if not before_capture_sync(baseline, cuts[0]):
        results = [(p, CAPTURE_LOST if o == EMPTY_LEFT else o, d) for p, o, d in results]
    return results


def before_capture_sync(baseline, cut):
    """True for a cut at one of the securing run's writes of its capture,
    which the run makes durable only after the last of them: a power cut
    there may leave the capture empty. Every other cut comes later, or in a
    run that makes no capture."""
    return cut.on_file and faults.file_phases(baseline.logs["secure"])[cut.index - 1] == "capture"


def cut_claim(judge, output, code, state, cuts):
    """A cut run that a signal stopped and that still ended with exit code
    0 or a success line must have finished the floppy."""
    if not cuts[-1].signal_kind or (code != 0 and not _said_done(output)):
        return PASS, ""
    found, note = judge.end_state(h.read(state.image), state.folder)
    if found is None:
        return FALSE_SUCCESS, "the interrupted run said: %s; %s" % (last_message(output), note)
    return PASS, ""


def _said_done(output):
    return "Disk restored." in output or "The disk is secure." in output \
        or "already secure" in output


def cut_again(baseline, judge, state, first, finish, status, rng, folder, scratch, tears,
              had_capture):
    """Path e: one of the other paths' finishing runs cut at one of its
    writes (chosen by rng), then the program its last message names (or the
    one that was cut) run on what it left. (outcome, detail)."""
    choices = [(first, True), (other(first), True)]
    for keep in (True, False):
        named = named_program(status(keep)[1])
        if named and program_path(named):
            choices.append((named, keep))
    choices = sorted(set((name, keep or not had_capture) for name, keep in choices))
    rng.shuffle(choices)
    for name, keep in choices:
        writes_log = finish(name, keep)[2]
        writes = powercut.writes_of(writes_log)
        if not writes:
            continue
        interruption = sampled_interruption(writes, faults.windows(writes_log), rng, tears)
        copy = state.copy(scratch(), keep)
        runner = Runner(copy.folder)
        problem, output, code = interruption.cut_off(runner, name, copy)
        what = "%s%s cut at %s" % (name, "" if keep else " (C: emptied)", interruption.label())
        if problem:
            return NOT_CUT, what + ": " + problem
        outcome, detail = cut_claim(judge, output, code, copy, [interruption])
        if outcome not in PASSING:
            return outcome, what + ": " + detail
        then = named_program(output) or name
        outcome, detail, _ = judge.finish(then, copy)
        return outcome, "%s, then %s: %s" % (what, then, detail)
    return PASS, "no finishing run writes"


def try_paths_in_scratch(baseline, run, cuts, parent=None, **options):
    """try_paths in a scratch folder of its own, removed afterwards."""
    folder = tempfile.mkdtemp(prefix="vaultix-paths-", dir=parent)
    try:
        return try_paths(baseline, run, cuts, folder, **options)
    finally:
        shutil.rmtree(folder, True)


def file_cuts(baseline, shred_every=50, nosync=False, signals=True):
    """(phase, Interruption) of the cuts at the securing run's writes to its
    files in C:: every write of the capture, and every shred_every-th write
    of its shredding and the last; each a kill, a power cut and (with
    signals) SIGINT and SIGTERM."""
    phases = faults.file_phases(baseline.logs["secure"])
    shred = [i + 1 for i, p in enumerate(phases) if p == "shred"]
    chosen = [i + 1 for i, p in enumerate(phases) if p == "capture"]
    chosen += shred[::shred_every] + shred[-1:]
    found = []
    for index in sorted(set(chosen)):
        for mask, kind in (("k", None), ("l", None)) + (
                tuple((None, k) for k in SIGNALS) if signals else ()):
            found.append((phases[index - 1], Interruption(index, mask, signal_kind=kind,
                                                          nosync=nosync, on_file=True)))
    return found


def plan(baseline, runs=("secure", "restore"), tears="all", seed=11, nosync=False, every=1,
         signals=True, files=True):
    """The first cuts of a sweep: (run, phase, [Interruption]) for every
    pattern at every ("every"th) write of each baseline run, and with files
    the cuts of file_cuts in a securing run."""
    found = []
    if files and "secure" in runs:
        found += [("secure", phase, [cut]) for phase, cut in file_cuts(
            baseline, nosync=nosync, signals=signals)]
    for run in runs:
        writes = baseline.writes[run]
        windows = (baseline.windows if nosync in (False, None, "files")
                   else baseline.nosync_windows)[run]
        for index in range(1, len(writes) + 1, every):
            phase = baseline.phases[run][index - 1]
            for interruption in interruptions_at(writes, windows, index, tears, seed, run,
                                                 nosync, signals):
                found.append((run, phase, [interruption]))
    return found


def finishing_writes(baseline, run, cuts, folder):
    """The writes and windows of the run that goes on from a cut state as in
    a, from an uninterrupted copy: (name, writes, windows), or None when that
    run fails or writes nothing."""
    state, problem, output, code, name = cut_state(baseline, run, cuts,
                                                   os.path.join(folder, "state"))
    if problem:
        return None
    name = named_program(output) or name
    runner = Runner(folder)
    code, output, log = runner.run(name, state.image, state.drive_c)
    writes = powercut.writes_of(log)
    if not writes:
        return None
    return name, writes, faults.windows(log)


def describe(run, phase, cuts, baseline, then_phase=None):
    """A cut state as a reproduction: the run, each cut's write, its
    sectors and its pattern (and the phase of a further cut's write in the
    run that went on)."""
    parts = []
    for n, cut in enumerate(cuts):
        if n == 0 and cut.on_file:
            parts.append("%s %s, %s" % (run, cut.label(), phase)
                         + (", file syncs removed" if cut.nosync == "files"
                            else ", syncs removed" if cut.nosync else ""))
        elif n == 0:
            first, count = baseline.writes[run][cut.index - 1]
            parts.append("%s %s (sectors %d+%d), %s" % (run, cut.label(), first, count, phase)
                         + (", file syncs removed" if cut.nosync == "files"
                            else ", syncs removed" if cut.nosync else ""))
        else:
            parts.append("the run that goes on cut at %s%s" % (
                cut.label(), " (%s)" % then_phase if then_phase else ""))
    return "; ".join(parts)
