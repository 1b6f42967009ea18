"""A spread sample of the power-cut sweep (scripts/powercut-sweep.py runs
every cut point): securing and restoring killed before a write, or torn in
one, in every phase, then the program that finishes the job, which must
give exactly the disk of an uninterrupted run (see powercut.py).
"""

import shutil
import tempfile
import unittest

import powercut

# name: (kind, run, phase or edge sector, which write or where at the edge)
SAMPLE = [
    ("secure mark first", "write", "secure", "mark", "first"),
    ("secure mark last", "write", "secure", "mark", "last"),
    ("secure placement first", "write", "secure", "placement", "first"),
    ("secure placement second", "write", "secure", "placement", "second"),
    ("secure placement middle", "write", "secure", "placement", "middle"),
    ("secure placement last", "write", "secure", "placement", "last"),
    ("secure tear 115 half", "tear", "secure", 115, "half"),
    ("secure tear 115 after", "tear", "secure", 115, "after"),
    ("secure rebuild first", "write", "secure", "rebuild", "first"),
    ("secure rebuild last", "write", "secure", "rebuild", "last"),
    ("secure boot first", "write", "secure", "boot", "first"),
    ("secure boot last", "write", "secure", "boot", "last"),
    ("secure wipe first", "write", "secure", "wipe", "first"),
    ("secure wipe middle", "write", "secure", "wipe", "middle"),
    ("secure wipe last", "write", "secure", "wipe", "last"),
    ("secure copy first", "write", "secure", "copy", "first"),
    ("secure copy last", "write", "secure", "copy", "last"),
    ("restore boot", "write", "restore", "boot", "first"),
    ("restore first block", "write", "restore", "below 115", "first"),
    ("restore tear 32 before", "tear", "restore", 32, "before"),
    ("restore tear 62 half", "tear", "restore", 62, "half"),
    ("restore below 115 last", "write", "restore", "below 115", "last"),
    ("restore over 115", "write", "restore", "over 115", "first"),
    ("restore tear 114 after", "tear", "restore", 114, "after"),
    ("restore tear 115 after", "tear", "restore", 115, "after"),
    ("restore above 115 middle", "write", "restore", "above 115", "middle"),
    ("restore above 115 last", "write", "restore", "above 115", "last"),
    ("restore last", "write", "restore", "last", "first"),
    ("restore boot last", "write", "restore", "boot", "last"),
]


class PowerCutSampleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vaultix-powercut-")
        cls.baseline = powercut.Baseline(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def cut(self, kind, run, where, which):
        if kind == "tear":
            return powercut.edge_tear(self.baseline, run, where, which)
        return powercut.phase_write(self.baseline, run, where, which)

    def test_sample_of_cut_points(self):
        for name, *where in SAMPLE:
            cut = self.cut(*where)
            outcome, detail = powercut.try_cut_in_scratch(self.baseline, cut, self.folder)
            print("%-26s %-13s %s %s" % (name, outcome, cut.label(), detail), flush=True)
            with self.subTest(name):
                self.assertEqual(outcome, powercut.REPAIRED, "%s: %s" % (cut.label(), detail))

if __name__ == "__main__":
    unittest.main()
