"""A sample of the power-cut sweep's ways of finishing a cut floppy
(scripts/powercut-sweep.py runs every cut point; see finishing.py): securing
and restoring cut at writes of every phase by power cuts that lose or tear
the window's writes, kills, SIGINT and SIGTERM, each cut state finished by
the program the run names, by the one --status names with and without the
capture in C:, by the other program, and (for a seeded share) cut again and
finished; also cut at writes of the capture in C: and of its shredding. The
window between the system area's two writes is tried with
every kind of cut and finished every way. Without the program's syncs the
same sample must lose floppies: the model has teeth.
"""

import multiprocessing
import os
import shutil
import tempfile
import unittest

import finishing
import powercut

# (run, phase, which writes of the phase)
SAMPLE = [
    ("secure", "mark", ("first",)),
    ("secure", "placement", ("first", "second", "middle", "last")),
    ("secure", "boot", ("first", "middle", "last")),
    ("secure", "wipe", ("first", "middle", "last")),
    ("secure", "copy", ("first", "middle", "last")),
    ("restore", "boot", ("first", "last")),
    ("restore", "below 115", ("first", "last")),
    ("restore", "over 115", ("first",)),
    ("restore", "above 115", ("first", "middle", "last")),
    ("restore", "last", ("first",)),
]
# Share of the sample's cut states whose finishing run is cut again.
AGAIN_SHARE = 0.25

def _try(job):
    run, phase, cuts, options = job[:4]
    baseline, scratch = powercut.worker()
    results = finishing.try_paths_in_scratch(baseline, run, cuts, scratch, **options)
    point = (run, cuts[0].index)
    return [(finishing.describe(run, phase, cuts, baseline),) + r + (point,) for r in results]


class FinishingPathsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vaultix-paths-")
        cls.baseline = powercut.Baseline(cls.folder)
        cls.pool = multiprocessing.Pool(min(8, os.cpu_count() or 1), powercut.start_worker,
                                        (cls.baseline, cls.folder))

    @classmethod
    def tearDownClass(cls):
        cls.pool.close()
        cls.pool.join()
        shutil.rmtree(cls.folder, True)

    def jobs(self, run, indexes, tears, nosync=False, again_share=AGAIN_SHARE):
        # Without the syncs of the disk, a window runs back to the start.
        windows = (self.baseline.nosync_windows if nosync and nosync != "files"
                   else self.baseline.windows)[run]
        jobs = []
        for index in indexes:
            phase = self.baseline.phases[run][index - 1]
            for cut in finishing.interruptions_at(self.baseline.writes[run], windows, index,
                                                  tears, run=run, nosync=nosync):
                jobs.append((run, phase, [cut], {"again_share": again_share, "tears": tears}))
        return jobs

    def file_jobs(self, nosync=False):
        """Cuts at the first, middle and last writes of the capture in C:
        and of its shredding, by every kind."""
        cuts = finishing.file_cuts(self.baseline, shred_every=1, nosync=nosync)
        chosen = set()
        for phase in ("capture", "shred"):
            indexes = sorted({c.index for p, c in cuts if p == phase})
            self.assertTrue(indexes, phase)
            chosen |= {indexes[0], indexes[len(indexes) // 2], indexes[-1]}
        return [("secure", phase, [cut], {"again_share": AGAIN_SHARE, "tears": "edges"})
                for phase, cut in cuts if cut.index in chosen]

    def sample_jobs(self, nosync=False):
        jobs = self.file_jobs(nosync)
        for run, phase, which in SAMPLE:
            indexes = sorted({powercut.phase_index(self.baseline, run, phase, w) for w in which})
            jobs += self.jobs(run, indexes, "edges", nosync)
        return jobs

    def outcomes(self, jobs):
        """(cut state, path, outcome, detail, (run, index of the cut write))
        of every path of the jobs."""
        found = []
        for results in self.pool.imap_unordered(_try, jobs, 2):
            found += results
        return found

    def check_all_pass(self, name, found):
        failed = [r for r in found if r[2] not in finishing.PASSING]
        for repro, path, outcome, detail, _ in failed:
            print("FAIL %s %s: %s: %s" % (path, outcome, repro, detail[:400]), flush=True)
        print("%s: %d of %d finished cut states failed (%s)"
              % (name, len(failed), len(found),
                 ", ".join("%s %d" % (p, sum(1 for r in failed if r[1] == p))
                           for p in finishing.PATHS)), flush=True)
        for repro, path, outcome, detail, _ in failed:
            with self.subTest(name, path=path, cut=repro):
                self.fail("%s [%s] %s: %s" % (path, finishing.PATH_NAMES[path], outcome, detail))
        self.assertGreater(len(found), 0)

    def test_rebuild_window_finished_every_way(self):
        """Cut while the system area is rebuilt, between its two writes and
        in either, by every kind of cut (the kill and the power cut between
        the two writes, SIGTERM as the second starts), each cut state
        finished every way, each finishing run cut again too."""
        writes = self.baseline.writes["secure"]
        rebuild = [i + 1 for i, p in enumerate(self.baseline.phases["secure"]) if p == "rebuild"]
        self.assertEqual([writes[i - 1][0] for i in rebuild], [0, 1, 18],
                         "the rebuilding mark, then the system area in two writes from sector 1")
        jobs = self.jobs("secure", rebuild, "all", again_share=1.0)
        kinds = {finishing.kind_of(job[2][0]) for job in jobs if job[2][0].index == rebuild[-1]}
        self.assertTrue({"kill", "sigterm", "tear"} <= kinds, kinds)
        self.check_all_pass("rebuild window", self.outcomes(jobs))

    _sample = None

    def sample(self):
        """The outcomes of the sample with the syncs, made once."""
        if FinishingPathsTest._sample is None:
            FinishingPathsTest._sample = self.outcomes(self.sample_jobs())
        return FinishingPathsTest._sample

    def test_sample_of_cut_points_finished_every_way(self):
        self.check_all_pass("sample", self.sample())

    def test_sample_loses_floppies_without_the_syncs(self):
        """The same sample with every sync of the cut runs made a no-op:
        finishing must then go wrong at cut points, in ways of finishing,
        where every pattern came out whole with the syncs."""
        def key(result):
            return result[4], result[1]

        failing = {key(r) for r in self.sample() if r[2] not in finishing.PASSING}
        found = self.outcomes(self.sample_jobs(nosync=True))
        lost = [r for r in found if r[2] in (finishing.FALSE_SUCCESS, finishing.UNFINISHED)
                and key(r) not in failing]
        print("syncs removed: %d of %d finished cut states failed (%s), %d of them lost where "
              "every pattern passed with the syncs"
              % (sum(1 for r in found if r[2] not in finishing.PASSING), len(found),
                 ", ".join("%s %d" % (o, sum(1 for r in found if r[2] == o))
                           for o in finishing.OUTCOMES[2:]), len(lost)), flush=True)
        for repro, path, outcome, detail, _ in lost[:5]:
            print("  %s %s: %s: %s" % (path, outcome, repro, detail[:200]), flush=True)
        self.assertTrue(lost, "the sample loses no floppy that the syncs keep")

    def test_no_floppy_rests_on_the_captures_sync(self):
        """With the syncs of the files in C: made no-ops (the capture's
        among them) and the disk's kept, a power cut takes the capture back
        to nothing. Placement's top track goes first and durable, before the
        mark, so a marked floppy always proves its password and gives its
        disk back from the floppy alone: cut as the mark went on and in the
        middle of placement, no floppy is lost that the sync would keep."""
        mark = [i + 1 for i, p in enumerate(self.baseline.phases["secure"]) if p == "mark"]
        placement = powercut.phase_index(self.baseline, "secure", "placement", "middle")
        outcomes = {}
        for nosync in (False, "files"):
            jobs = self.jobs("secure", mark + [placement], "none", nosync, again_share=0)
            outcomes[nosync] = self.outcomes([j for j in jobs if not j[2][0].signal_kind])

        def lost(found):
            return {(r[4], r[1]) for r in found
                    if r[2] in (finishing.FALSE_SUCCESS, finishing.UNFINISHED)}

        print("capture's sync removed: %d of %d finished cut states failed"
              % (sum(1 for r in outcomes["files"] if r[2] not in finishing.PASSING),
                 len(outcomes["files"])), flush=True)
        self.assertGreater(len(outcomes["files"]), 0)
        self.assertEqual(lost(outcomes["files"]) - lost(outcomes[False]), set(),
                         "a floppy lost without the capture's sync that is kept with it")


if __name__ == "__main__":
    unittest.main()
