"""A spread sample of the power-cut sweep (scripts/powercut-sweep.py runs
every cut point): securing and restoring cut in a write of every phase,
with the window's writes lost in each pattern the sweep tries and the
newest kept one whole or torn, then the program that finishes the job,
which must give exactly the disk of an uninterrupted run (see powercut.py);
cuts of finishing runs that were themselves resumed from a cut; and the
sweep's own check, that it finds losses when the syncs do nothing.
"""

import os
import re
import signal
import subprocess
import sys
import shutil
import tempfile
import unittest

import faults
import harness as h
import powercut

# The writes cut: run, phase, which of its writes.
WRITES = [
    ("secure", "mark", "first last"),
    ("secure", "placement", "first second middle last"),
    ("secure", "rebuild", "first last"),
    ("secure", "boot", "first last"),
    ("secure", "wipe", "first middle last"),
    ("secure", "copy", "first last"),
    ("restore", "boot", "first last"),
    ("restore", "below 115", "first last"),
    ("restore", "over 115", "first"),
    ("restore", "above 115", "middle last"),
    ("restore", "last", "first"),
]
# The writes torn at an edge: run, edge sector, where at the edge.
TEARS = [
    ("secure", 115, "half"), ("secure", 115, "after"),
    ("restore", 32, "before"), ("restore", 62, "half"),
    ("restore", 114, "after"), ("restore", 115, "after"),
]
# name: (kind, run, phase or edge sector, which write or where at the edge)
SAMPLE = ([("%s %s %s" % (run, phase, which), "write", run, phase, which)
           for run, phase, whiches in WRITES for which in whiches.split()] +
          [("%s tear %d %s" % (run, sector, where), "tear", run, sector, where)
           for run, sector, where in TEARS])

# Cut states whose finishing runs are cut again: name, then as in SAMPLE,
# then the kind of the first cut ("kill", "keep", "lose" or "tear").
RESUMED = [
    ("resumed secure placement", "write", "secure", "placement", "middle", "kill"),
    ("resumed secure wipe", "write", "secure", "wipe", "middle", "lose"),
    ("resumed restore tear 115", "tear", "restore", 115, "after", "tear"),
    ("resumed restore middle", "write", "restore", "above 115", "middle", "keep"),
]


class PowerCutSampleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vaultix-powercut-")
        cls.baseline = powercut.Baseline(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def cuts(self, kind, run, where, which):
        """Every pattern at a sample's write; for an edge tear, the window
        kept, or only its newest write, with that write torn at the edge."""
        if kind == "tear":
            index, tear = powercut.edge_index(self.baseline, run, where, which)
            first, count = self.baseline.writes[run][index - 1]
            window = self.baseline.windows[run][index - 1]
            phase = self.baseline.phases[run][index - 1]
            masks = sorted({"k" * window, "l" * (window - 1) + "k"})
            return [powercut.Cut(run, phase, index, first, count, mask, tear) for mask in masks]
        index = powercut.phase_index(self.baseline, run, where, which)
        return powercut.cuts_at(self.baseline, run, index)

    def check(self, name, cut, outcome, detail):
        print("%-26s %-13s %s %s" % (name, outcome, cut.label(), detail), flush=True)
        with self.subTest(name, cut=cut.label()):
            self.assertEqual(outcome, powercut.REPAIRED, "%s: %s" % (cut.label(), detail))

    def test_lost_copy_data_is_never_called_finished(self):
        """A cut in the window that holds the copy's data, one write of that
        data lost and the rest kept: the flag that calls the copy finished is
        written only after the copy is durable, so the next run finds the copy
        unfinished and makes it again."""
        writes = self.baseline.writes["secure"]
        windows = self.baseline.windows["secure"]
        copy_data = max(i for i, w in enumerate(writes) if w[0] == 36)
        end = copy_data
        while end + 1 < len(writes) and windows[end + 1] == windows[end] + 1:
            end += 1
        window = windows[end]
        first_of_window = end + 1 - window
        mask = "".join("l" if first_of_window + k == copy_data else "k" for k in range(window))
        first, count = writes[end]
        cut = powercut.Cut("secure", "copy", end + 1, first, count, mask)
        self.check("copy data lost", cut, *powercut.try_cut_in_scratch(self.baseline, cut,
                                                                      self.folder))

    def test_sample_of_cut_points(self):
        for name, *where in SAMPLE:
            for cut in self.cuts(*where):
                self.check(name, cut, *powercut.try_cut_in_scratch(self.baseline, cut,
                                                                   self.folder))

    def test_cuts_of_resumed_runs(self):
        """A cut floppy's finishing run cut again at its first, middle and
        last writes, with every pattern, then finished."""
        def spread(n):
            return sorted({1, (n + 1) // 2, n})

        for name, *where in RESUMED:
            state = [c for c in self.cuts(*where[:-1]) if c.kind == where[-1]][0]
            results = powercut.try_resumed_in_scratch(self.baseline, state, self.folder,
                                                      pick=spread, tears="edges")
            self.assertGreater(len(results), 3, name)
            for cut, outcome, detail in results:
                self.check(name, cut, outcome, detail)

    def test_sweep_fails_when_the_syncs_do_nothing(self):
        """The model's teeth: the same cut points that a sweep repairs are
        lost once the fault library makes the program's syncs no-ops: those
        of restoring, and placement's read without its capture."""
        sweep = os.path.join(os.environ.get("VAULTIX_SOURCE", "../.."), "scripts",
                             "powercut-sweep.py")
        build = os.environ.get("VAULTIX_BUILD", "../../build")
        sweeps = (["--runs", "restore", "--tears", "none", "--every", "20"],
                  ["--runs", "secure", "--without-capture", "--every", "9"])
        for options, nosync, code in [(o, n, c) for o in sweeps for n, c in ((False, 0),
                                                                             (True, 1))]:
            argv = [sys.executable, sweep, "-j", "2", "--build", build, "--resumed", "0",
                    "--exact"]
            run = subprocess.run(argv + options + (["--no-sync"] if nosync else []),
                                 capture_output=True, text=True, timeout=600)
            print(run.stdout[-300:], flush=True)
            found = re.search(r"(\d+) of (\d+) cut states repaired, (\d+) lost", run.stdout)
            with self.subTest(options=" ".join(options), nosync=nosync):
                self.assertIsNotNone(found, run.stdout + run.stderr)
                self.assertEqual(run.returncode, code, run.stdout[-2000:] + run.stderr)
                lost = int(found.group(3))
                self.assertEqual(lost > 0, nosync, run.stdout[-2000:])


class CaptureFolderTest(h.Fixture):
    """A power cut takes the files of drive C: back to their last sync in
    whichever folder the program keeps them: VAULTIX_C's, or by default the
    one under XDG_STATE_HOME or HOME. Cut at the first write to the floppy,
    the capture is whole, since the run synced it before; with the syncs of
    its files made no-ops, it comes back empty."""

    def test_capture_survives_a_power_cut_by_its_sync_in_every_folder(self):
        plain = h.make_floppy(self.path("plain.img"),
                              files={"NOTES.TXT": b"a floppy's notes\r\n" * 2000})
        state, home = self.path("state"), self.path("home")
        folders = [
            ("VAULTIX_C", {"VAULTIX_C": self.drive_c}, self.drive_c),
            ("XDG_STATE_HOME", {"VAULTIX_C": None, "XDG_STATE_HOME": state, "HOME": home},
             os.path.join(state, "vaultix")),
            ("HOME", {"VAULTIX_C": None, "XDG_STATE_HOME": None, "HOME": home},
             os.path.join(home, ".local", "state", "vaultix")),
        ]
        whole = powercut.CAPTURED_LAST * h.SECTOR
        for name, env, folder in folders:
            for nosync, size in ((False, whole), ("files", 0)):
                with self.subTest(folder=name, nosync=nosync):
                    shutil.rmtree(folder, True)
                    log = self.path("fault.log")
                    if os.path.exists(log):
                        os.unlink(log)
                    with open(plain, "rb") as f, open(self.image, "wb") as g:
                        g.write(f.read())
                    full = dict(env, VAULTIX_A=self.image, VAULTIX_B=self.path("none-b.img"))
                    full.update(faults.fault_env(self.image, power=(1, "l"), nosync=nosync,
                                                 log=log))
                    session = h.Session([h.exe("vaultix"), "A:"], env=full, cwd=self.dir,
                                        stdin=powercut.KEYS)
                    self.assertEqual(session.wait(120), -signal.SIGKILL, h.plain(session.output))
                    self.assertEqual(os.listdir(folder), ["TMP1.$$$"])
                    capture = os.path.join(folder, "TMP1.$$$")
                    self.assertEqual(os.path.getsize(capture), size)
                    with open(log) as f:
                        lost = [line for line in f if line.startswith("lost ")]
                    back = "lost %s back to 0 bytes\n" % os.path.realpath(capture)
                    self.assertEqual(lost, [back] if nosync else [])
                    self.assertEqual(h.read(self.image), h.read(plain))


if __name__ == "__main__":
    unittest.main()
