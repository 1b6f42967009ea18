"""vaultix --recover: a secured floppy's contents from the floppy alone,
without the password, checked against the original it was made from."""
import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

import faults
import harness as h
import recoverfloppies as rf

# The floppies that the classes of RecoveredFloppies recover, a row each:
# name, kind of files (recoverfloppies.contents), share of the clusters
# they fill, seed of their contents, and what is asked of it:
# - "exact": the floppies of each kind; every one comes back exact, all
#   2,764 sectors certain, the key schedule's key found from its blank
#   sectors, its FAT and root directory, or its fills;
# - "fooling": floppies that sectors of one repeated non-zero byte make
#   hard (two such sectors meeting the same key bytes look like two blank
#   sectors under a key off by that byte): space-padded documents,
#   fixed-width reports and record files, and random files with files of
#   one fill among them. Nothing certain is wrong, and most come back.
FLOPPIES = [
    ("random10", "random", 0.10, 1, "exact"),
    ("random50", "random", 0.50, 1, "exact"),
    ("random90", "random", 0.90, 1, "exact"),
    ("text90", "text", 0.90, 1, "exact"),
    ("exe90", "exe", 0.90, 1, "exact"),
    ("halfblank", "halfblank", 0.90, 1, "exact"),
    ("exe95", "exe", 0.95, 1, "exact"),
    ("padded80", "padded", 0.80, 1, "fooling"),
    ("padded84", "padded", 0.84, 2, "fooling"),
    ("padded88", "padded", 0.88, 6, "fooling"),
    ("spaces85", "spacefill", 0.85, 1, "fooling"),
    ("ff85", "fill_ff", 0.85, 1, "fooling"),
    ("e585", "fill_e5", 0.85, 1, "fooling"),
    ("1a85", "fill_1a", 0.85, 1, "fooling"),
]
PASSWORD = b"lost and gone"
SECTOR = 512


def recover(floppy, output, report=None, env=None):
    """A --recover run: (exit code, standard output, standard error)."""
    argv = [h.exe("vaultix"), "--recover", floppy, "--output", output]
    if report is not None:
        argv += ["--report", report]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL, env=h.base_env(env))
    return done.returncode, done.stdout, done.stderr


def secure(image, scratch):
    """Secures an image with the program itself, the password from a key file."""
    key = os.path.join(scratch, "key.txt")
    with open(key, "wb") as f:
        f.write(PASSWORD + b"\n")
    done = subprocess.run([h.exe("vaultix"), "--key-file", key, image], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120,
                          env=h.base_env({"VAULTIX_C": scratch}))
    if done.returncode != 0:
        raise AssertionError(done.stdout + done.stderr)


def doubtful_lines(report):
    """The sectors the per-sector lines of a report name, with their reasons."""
    return {int(m.group(1)): m.group(2) for m in re.finditer(r"^ (\d+): (.*)$", report, re.M)}


def opens_as_volume(test, image):
    """The tools take a recovered image as a clean FAT12 volume."""
    code, text = h.fsck(image)
    test.assertEqual(code, 0, text)
    test.assertNotIn("Cannot initialize", h.mdir(image))
    test.assertIn("files", h.mdir(image))


def certain_exact(test, expected, got, report):
    """Every sector the report does not call doubtful is exact; the count of
    certain sectors agrees."""
    doubtful = doubtful_lines(report)
    wrong = rf.compare(expected, got)
    test.assertEqual([s for s in wrong if s not in doubtful], [])
    certain = int(re.search(r"Certain sectors: (\d+)", report).group(1))
    test.assertEqual(certain, 2764 - len(doubtful))
    return certain


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def secured_and_recovered(directory, name, files):
    """A floppy of these files secured by the program, then recovered once:
    the run's exit code, output, report and image, what restoring with the
    password leaves, and whether the floppy stayed unchanged."""
    plain = os.path.join(directory, name + ".plain")
    rf.make_plain(plain, files)
    secured = os.path.join(directory, name + ".img")
    shutil.copyfile(plain, secured)
    secure(secured, directory)
    before = digest(secured)
    output, report = secured + ".out", secured + ".report"
    code, out, err = recover(secured, output, report)
    text = ""
    if os.path.exists(report):
        with open(report) as f:
            text = f.read()
    got = b""
    if os.path.exists(output):
        with open(output, "rb") as f:
            got = f.read()
    return dict(code=code, out=out, err=err, report=text, got=got, files=files, output=output,
                plain=plain, expected=rf.restored_form(plain, secured),
                unchanged=digest(secured) == before)


class RecoveredFloppies(unittest.TestCase):
    """Floppies secured by the program once for the class, each recovered
    once (see secured_and_recovered): the rows of FLOPPIES that ASKED
    names."""

    ASKED = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vaultix-recover-")
        cls.runs = {name: secured_and_recovered(cls.dir, name, rf.contents(kind, share, seed))
                    for name, kind, share, seed, asked in FLOPPIES if asked == cls.ASKED}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def check_certain_exact(self, run):
        """Exit 0 or 2, every certain sector exact, 0 exactly when every
        sector is certain: the count of certain sectors."""
        self.assertIn(run["code"], (0, 2), run["err"])
        certain = certain_exact(self, run["expected"], run["got"], run["report"])
        self.assertEqual(run["code"], 0 if certain == 2764 else 2)
        return certain


class RecoverKindsOfFloppy(RecoveredFloppies):
    """Floppies of each kind."""

    ASKED = "exact"

    def test_every_certain_sector_is_exact(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                self.check_certain_exact(run)
                self.assertTrue(run["unchanged"], "the floppy was written")

    def test_every_sector_is_certain(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                certain = int(re.search(r"Certain sectors: (\d+)", run["report"]).group(1))
                self.assertEqual(certain, 2764, run["report"][:400])

    def test_exact_recovery(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                self.assertEqual(run["code"], 0, run["report"][:400])
                # The whole image as restoring with the password leaves it.
                self.assertEqual(run["got"], run["expected"])
                opens_as_volume(self, run["output"])

    def test_report_names_files_and_reasons(self):
        run = self.runs["random90"]
        self.assertIn(" Files and directories.", run["report"])
        self.assertIn("the report is in", run["out"])
        whole = self.runs["text90"]["report"]
        files = re.findall(r"^  (F\d{5}\.DAT) ", whole, re.M)
        self.assertEqual(len(files), len(rf.contents("text", 0.90)))
        self.assertIn("Initial chain value of the stream: 0x", whole)


class SecuredFloppy(unittest.TestCase):
    """A floppy of random files over half its clusters (their seed SEED, and
    what add_files adds), secured once for the class: plain, secured, and
    expected, the image that restoring with the password makes of it."""

    SEED = None

    @classmethod
    def add_files(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vaultix-recover-")
        cls.plain = os.path.join(cls.dir, "plain.img")
        rf.make_plain(cls.plain, rf.contents("random", 0.5, seed=cls.SEED))
        cls.add_files()
        cls.secured = os.path.join(cls.dir, "secured.img")
        shutil.copyfile(cls.plain, cls.secured)
        secure(cls.secured, cls.dir)
        cls.expected = rf.restored_form(cls.plain, cls.secured)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)


class RecoverSpecialFloppies(SecuredFloppy):
    """One floppy, secured once; each test works on a copy of it."""

    SEED = 7

    @classmethod
    def add_files(cls):
        # A long name takes directory entries whose first byte is below 0x20.
        long_name = os.path.join(cls.dir, "a file with a rather long name.txt")
        with open(long_name, "wb") as f:
            f.write(b"long names too\n" * 100)
        subprocess.run(["mcopy", "-i", cls.plain, long_name, "::"], check=True,
                       capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def fresh(self, *names):
        for name in names:
            if os.path.lexists(self.path(name)):
                os.unlink(self.path(name))

    def test_standard_output_report(self):
        self.fresh("std.out")
        # The floppy named by its drive letter.
        code, out, err = recover("a:", self.path("std.out"), env={"VAULTIX_A": self.secured})
        self.assertEqual(code, 0, err)
        self.assertIn("Certain sectors: 2764 of 2764", out)
        self.assertIn("Doubtful sectors: 0\n", out)
        self.assertIn("The image is in", out)
        with open(self.path("std.out"), "rb") as f:
            self.assertEqual(f.read(), self.expected)

    def restore_with(self, image, password, env=None):
        key = self.path("restore-key.txt")
        with open(key, "wb") as f:
            f.write(password + b"\n")
        done = subprocess.run([h.exe("vaultix-restore"), "--key-file", key, image],
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=60,
                              env=h.base_env(dict(env or {}, VAULTIX_C=self.dir, NO_COLOR="1")))
        return done.returncode, h.plain(done.stdout + done.stderr)

    def test_other_build_constants(self):
        # Both values another build's, and only the stream's.
        for schedule, stream in ((0x5B, 0x91), (0xA7, 0x00)):
            with self.subTest(schedule=schedule, stream=stream):
                self.fresh("other.img", "other.out", "wrong.img")
                rf.secure_with_constants(self.plain, self.path("other.img"), PASSWORD,
                                         schedule, stream)
                shutil.copyfile(self.path("other.img"), self.path("wrong.img"))
                expected = rf.restored_form(self.plain, self.path("other.img"))
                # Without the password.
                code, out, err = recover(self.path("other.img"), self.path("other.out"))
                self.assertEqual(code, 0, out + err)
                self.assertIn("Initial chain value of the stream: 0x%02X" % stream, out)
                with open(self.path("other.out"), "rb") as f:
                    self.assertEqual(f.read(), expected)
                # A wrong password stays one, and nothing is written.
                before = digest(self.path("wrong.img"))
                code, text = self.restore_with(self.path("wrong.img"), b"not the password")
                self.assertEqual(code, h.WRONG_PASSWORD, text)
                self.assertIn("Wrong password. The disk has not been changed.", text)
                self.assertNotIn("another build", text)
                self.assertEqual(digest(self.path("wrong.img")), before)
                # With the password, restored in place, every write durable
                # before the next: cut above sector 114, such a floppy opens
                # again only by the scan under every schedule value, whose
                # rule wants the long run that one transfer in flight leaves.
                log = self.path("transfers.log")
                code, text = self.restore_with(self.path("other.img"), PASSWORD,
                                               env=faults.fault_env(self.path("other.img"),
                                                                    log=log))
                self.assertEqual(code, 0, text)
                self.assertIn("Opened with the initial chain values 0x%02X and 0x%02X of "
                              "another build." % (schedule, stream), text)
                with open(self.path("other.img"), "rb") as f:
                    self.assertEqual(f.read(), expected)
                entries = faults.read_log(log)
                os.unlink(log)
                writes = [i for i, e in enumerate(entries) if e[0] == "w"]
                self.assertGreater(len(writes), 150)
                self.assertEqual([entries[i + 1] for i in writes], [("sync",)] * len(writes))

    def test_other_build_restore_cut_off_goes_on(self):
        # Below sector 115 the image of the FAT heads is still there; above
        # it the scan of every candidate finds the frontier.
        for frontier, said in ((60, "values 0x5B and 0x91 of another build."),
                               (1382, "value 0x5B of another build.")):
            with self.subTest(frontier=frontier):
                self.fresh("other.img", "cut.img", "cut.out")
                rf.secure_with_constants(self.plain, self.path("other.img"), PASSWORD, 0x5B, 0x91)
                expected = rf.restored_form(self.plain, self.path("other.img"))
                rf.cut_restore(self.plain, self.path("other.img"), self.path("cut.img"), frontier)
                code, out, err = recover(self.path("cut.img"), self.path("cut.out"))
                self.assertEqual(code, 0, out + err)
                with open(self.path("cut.out"), "rb") as f:
                    self.assertEqual(f.read(), expected)
                before = digest(self.path("cut.img"))
                code, text = self.restore_with(self.path("cut.img"), b"not the password")
                self.assertEqual(code, h.REFUSED, text)
                self.assertEqual(digest(self.path("cut.img")), before)
                code, text = self.restore_with(self.path("cut.img"), PASSWORD)
                self.assertEqual(code, 0, text)
                self.assertIn("Opened with the initial chain " + said, text)
                with open(self.path("cut.img"), "rb") as f:
                    self.assertEqual(f.read(), expected)

    def test_other_build_restore_killed_goes_on(self):
        # A kill right after the boot sector, one in the sector loop, and a
        # write torn half way through a track; then the password again.
        for name, cut in (("kill 2", dict(kill=2)), ("kill 30", dict(kill=30)),
                          ("tear 80", dict(tear=(80, 9, 100)))):
            with self.subTest(name):
                self.fresh("other.img")
                rf.secure_with_constants(self.plain, self.path("other.img"), PASSWORD, 0x5B, 0x91)
                expected = rf.restored_form(self.plain, self.path("other.img"))
                code, text = self.restore_with(self.path("other.img"), PASSWORD,
                                               env=faults.fault_env(self.path("other.img"), **cut))
                self.assertNotEqual(code, 0, text)
                code, text = self.restore_with(self.path("other.img"), PASSWORD)
                self.assertEqual(code, 0, text)
                self.assertIn("of another build", text)
                with open(self.path("other.img"), "rb") as f:
                    self.assertEqual(f.read(), expected)

    def test_no_secured_layout_writes_nothing(self):
        # Random bytes, and the plain floppy that was never secured.
        with open(self.path("noise.img"), "wb") as f:
            f.write(os.urandom(h.FLOPPY_BYTES))
        for floppy in (self.path("noise.img"), self.plain):
            with self.subTest(floppy=os.path.basename(floppy)):
                self.fresh("noise.out", "noise.report")
                code, out, err = recover(floppy, self.path("noise.out"),
                                         self.path("noise.report"))
                self.assertEqual(code, h.REFUSED)
                self.assertIn("no key makes sectors 1 to 32 a FAT12 file system", err)
                self.assertIn("nothing written", err)
                self.assertEqual(out, "")
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("noise.")
                                  and n != "noise.img"], [])

    def test_restore_cut_off(self):
        for frontier in (1382, 150, 60, 2764):
            with self.subTest(frontier=frontier):
                self.fresh("cut.img", "cut.out")
                rf.cut_restore(self.plain, self.secured, self.path("cut.img"), frontier)
                code, out, err = recover(self.path("cut.img"), self.path("cut.out"))
                self.assertEqual(code, 0, out + err)
                if frontier > 114:
                    self.assertIn("Restoring had come to sector %d:" % frontier, out)
                with open(self.path("cut.out"), "rb") as f:
                    self.assertEqual(f.read(), self.expected)

    def test_unreadable_image_sectors_are_doubtful(self):
        self.fresh("bad.out", "bad.report")
        # Floppy sectors 1000 and 1001 hold the images of sectors 886 and 887.
        env = {"LD_PRELOAD": os.path.join(h.BUILD, "tests", "libvaultix_fault.so"),
               "VAULTIX_FAULT_DISK": self.secured,
               "VAULTIX_FAULT_SECTORS": "1000-1001:1:1000:r"}
        code, out, err = recover(self.secured, self.path("bad.out"), self.path("bad.report"),
                                 env=env)
        self.assertEqual(code, 2, out + err)
        with open(self.path("bad.report")) as f:
            report = f.read()
        lines = doubtful_lines(report)
        self.assertEqual(sorted(lines), [886, 887, 888], report[:600])
        self.assertIn("could not be read", lines[886])
        self.assertIn("unreadable sector before it", lines[888])
        with open(self.path("bad.out"), "rb") as f:
            got = f.read()
        self.assertEqual(rf.compare(self.expected, got), [886, 887, 888])

    def test_outputs_made_safely(self):
        self.fresh("link.out", "target", "existing.out", "std.out", "hard.link")
        with open(self.path("target"), "wb") as f:
            f.write(b"keep")
        with open(self.path("existing.out"), "wb") as f:
            f.write(b"old")
        os.link(self.path("existing.out"), self.path("hard.link"))
        os.symlink(self.path("target"), self.path("link.out"))
        before = digest(self.secured)
        cases = [
            ("symbolic link", ["--output", self.path("link.out")], "symbolic link"),
            ("the floppy itself", ["--output", self.secured], "the floppy itself"),
            ("report over the floppy", ["--output", self.path("std.out"), "--report",
                                        self.secured], "the floppy itself"),
            ("a directory", ["--output", self.dir], "not a regular file"),
            ("image and report one name", ["--output", self.path("std.out"), "--report",
                                           self.path("std.out")], "the same file"),
            ("image and report one file", ["--output", self.path("std.out"), "--report",
                                           os.path.join(self.dir, ".", "std.out")],
             "the same file"),
            ("report a link to the image", ["--output", self.path("existing.out"), "--report",
                                            self.path("hard.link")], "the same file"),
            ("no output", [], "usage"),
            ("with --status", ["--status", "--output", self.path("std.out")], "usage"),
        ]
        for name, extra, message in cases:
            with self.subTest(name):
                done = subprocess.run([h.exe("vaultix"), "--recover", self.secured] + extra,
                                      capture_output=True, text=True, env=h.base_env(),
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, h.REFUSED, done.stdout)
                self.assertIn(message, done.stderr)
        with open(self.path("target"), "rb") as f:
            self.assertEqual(f.read(), b"keep")
        self.assertEqual(digest(self.secured), before)
        self.assertFalse(os.path.exists(self.path("std.out")))
        with open(self.path("existing.out"), "rb") as f:
            self.assertEqual(f.read(), b"old")
        os.unlink(self.path("hard.link"))
        # An existing regular file the user names is replaced whole.
        code, out, err = recover(self.secured, self.path("existing.out"))
        self.assertEqual(code, 0, err)
        with open(self.path("existing.out"), "rb") as f:
            self.assertEqual(f.read(), self.expected)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("existing.out.")], [])
        # A disk that fills up under the image or the report leaves neither.
        for full, room in (("full.out", 4096), ("full.report", 100)):
            with self.subTest(full=full):
                code, out, err = recover(self.secured, self.path("full.out"),
                                         self.path("full.report"),
                                         env=faults.fault_env(self.secured, file="%s.:%d" % (full, room)))
                self.assertEqual(code, h.REFUSED, out)
                self.assertIn("No space left on device", err)
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("full.")], [])

    def test_floppy_in_use_by_a_run(self):
        self.fresh("busy.out")
        import fcntl
        with open(self.secured, "rb+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            code, out, err = recover(self.secured, self.path("busy.out"))
        self.assertEqual(code, h.REFUSED)
        self.assertIn("in use by another run", err)
        self.assertFalse(os.path.exists(self.path("busy.out")))


class RecoverFoolingFloppies(RecoveredFloppies):
    """Each kind: nothing certain is wrong, and a file said to be wholly
    certain is the file."""

    ASKED = "fooling"

    def test_certain_sectors_and_files_are_exact(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                self.check_certain_exact(run)
                whole = re.findall(r"^  (F\d{5}\.\w{3}) +\d+ bytes  certain$", run["report"],
                                   re.M)
                for file in whole:
                    local = os.path.join(self.dir, "file.out")
                    subprocess.run(["mcopy", "-n", "-i", run["output"], "::" + file, local],
                                   check=True, capture_output=True, env=rf.ENV)
                    with open(local, "rb") as f:
                        self.assertEqual(f.read(), run["files"][file], file)
                    os.unlink(local)
                if run["code"] == 0:
                    opens_as_volume(self, run["output"])

    def test_most_sectors_come_back_certain(self):
        # The fill of such sectors is read off key bytes that other evidence
        # decides: they come back, not only doubtful.
        for name, run in self.runs.items():
            with self.subTest(name):
                certain = int(re.search(r"Certain sectors: (\d+)", run["report"]).group(1))
                self.assertGreaterEqual(certain, 2600, run["report"][:400])


class RecoverCutFloppies(unittest.TestCase):
    """A floppy whose securing or restoring was cut off carries the busy mark
    in sector 0: recovery takes it off as restoring does and gives back the
    disk. Each case cuts securing (or restoring) of one floppy with the fault
    library, then recovers it without the password."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vaultix-recover-")
        cls.plain = os.path.join(cls.dir, "plain.img")
        rf.make_plain(cls.plain, rf.contents("random", 0.8, seed=3))
        with open(cls.plain, "rb") as f:
            cls.original = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def cut(self, program, **fault):
        """A copy of the floppy with the program run on it under the fault."""
        image = os.path.join(self.dir, "cut.img")
        shutil.copyfile(self.plain, image)
        if program == "vaultix-restore":
            secure(image, self.dir)
        key = os.path.join(self.dir, "key.txt")
        with open(key, "wb") as f:
            f.write(PASSWORD + b"\n")
        scratch = os.path.join(self.dir, "c")
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        env = dict(faults.fault_env(image, **fault), VAULTIX_C=scratch)
        done = subprocess.run([h.exe(program), "--key-file", key, image], capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=120, env=h.base_env(env))
        self.assertNotEqual(done.returncode, 0, "the cut did not stop the run")
        return image

    def recovered(self, image):
        output, report = image + ".out", image + ".report"
        for path in (output, report):
            if os.path.exists(path):
                os.unlink(path)
        code, out, err = recover(image, output, report)
        self.assertIn(code, (0, 2), out + err)
        with open(report) as f:
            text = f.read()
        with open(output, "rb") as f:
            got = f.read()
        with open(image, "rb") as f:
            floppy = f.read()
        # Restoring gives back the original's sectors 0 to 2764 and leaves
        # the floppy's sectors above.
        expected = self.original[:2765 * SECTOR] + floppy[2765 * SECTOR:]
        certain = certain_exact(self, expected, got, text)
        self.assertEqual(code, 0 if certain == 2764 else 2, text[:600])
        # Sector 0 as restoring leaves it: the mark off, the whole disk.
        self.assertEqual(got[:SECTOR], self.original[:SECTOR])
        if code == 0:
            self.assertEqual(got, expected)
            opens_as_volume(self, output)
        return code, text, floppy

    def test_placement_cut_off(self):
        # Securing's writes: the top track, the placing mark, placement's
        # transfers down to sector 115, the rebuilding mark, the system
        # area in two, the mark off in steps. Cut: after the mark (nothing
        # encrypted below the top track); a track further down; a transfer
        # torn after five sectors and a part of the sixth; under the
        # rebuilding mark, before the system area and half way through it;
        # with the mark's FAT size back and its number still there.
        cases = [("mark", dict(kill=3), "clear"), ("placing", dict(kill=30), "placing"),
                 ("torn transfer", dict(tear=(20, 5, 100)), "placing"),
                 ("rebuilding mark", dict(kill=158), "rebuilt"),
                 ("rebuild begun", dict(kill=159), "rebuilt"),
                 ("mark half off", dict(kill=162), "rebuilt")]
        for name, fault, kind in cases:
            with self.subTest(name):
                image = self.cut("vaultix", **fault)
                with open(image, "rb") as f:
                    boot = f.read(SECTOR)
                self.assertNotEqual(boot[18], 0, "no mark to take off")
                code, text, _ = self.recovered(image)
                self.assertEqual("Nothing on the floppy was encrypted" in text, kind == "clear",
                                 text[:600])
                said = {"clear": "placed the image", "placing": "placed the image",
                        "rebuilt": "rebuilt the system area"}[kind]
                self.assertIn("busy mark (securing cut off while it %s) taken off" % said, text)
                if name != "torn transfer":
                    self.assertEqual(code, 0, text[:600])

    def test_restore_cut_off_with_its_mark(self):
        for kill in (2, 40, 120):
            with self.subTest(kill=kill):
                image = self.cut("vaultix-restore", kill=kill)
                with open(image, "rb") as f:
                    boot = f.read(SECTOR)
                self.assertEqual((boot[18], boot[22]), (0, 0))
                code, text, _ = self.recovered(image)
                self.assertEqual(code, 0, text[:600])
                self.assertIn("restoring cut off", text)


class RecoverLostBootSector(SecuredFloppy):
    """Sector 0 unreadable or stray bytes over it: the image gets the
    standard boot sector that restoring writes, and the report says so. An
    image that does not open as a volume exits 2 and the report says why."""

    SEED = 5

    def run_on(self, floppy, env=None):
        output, report = floppy + ".out", floppy + ".report"
        for path in (output, report):
            if os.path.exists(path):
                os.unlink(path)
        code, out, err = recover(floppy, output, report, env=env)
        with open(report) as f:
            text = f.read()
        with open(output, "rb") as f:
            got = f.read()
        return code, text, got, output

    def test_unreadable_and_damaged_sector_0(self):
        damaged = os.path.join(self.dir, "damaged.img")
        with open(self.secured, "rb") as f:
            data = bytearray(f.read())
        data[:SECTOR] = random.Random(9).randbytes(SECTOR)
        with open(damaged, "wb") as f:
            f.write(data)
        unreadable = dict(faults.fault_env(self.secured, sectors="0-0:1:1000:r"))
        for name, floppy, env, said in (
                ("unreadable", self.secured, unreadable, "Sector 0: unreadable on the floppy"),
                ("damaged", damaged, None, "Sector 0: damaged on the floppy")):
            with self.subTest(name):
                code, text, got, output = self.run_on(floppy, env)
                self.assertEqual(code, 0, text[:600])
                self.assertIn(said, text)
                self.assertIn("the standard boot sector is in its place", text)
                boot = got[:SECTOR]
                self.assertEqual(boot[:11], b"\xeb\x3c\x90VAULTIX ")
                self.assertEqual(boot[510:], b"\x55\xaa")
                self.assertEqual(got[SECTOR:], self.expected[SECTOR:])
                opens_as_volume(self, output)

    def test_image_that_does_not_open_exits_2(self):
        # The image of sector 5 (first FAT) unreadable: that sector comes
        # back as zeros, the two FATs differ.
        env = faults.fault_env(self.secured, sectors="119-119:1:1000:r")
        code, text, got, _ = self.run_on(self.secured, env)
        self.assertEqual(code, 2, text[:600])
        self.assertIn("The image does not open as a 1.44MB FAT12 volume: its two FATs differ.",
                      text)
        self.assertIn(" 5: (FAT): its image (floppy sector 119) could not be read", text)


# A sample of the corpus (recovercorpus.py; the whole of it, with every kind
# at 50, 75, 90 and 95% and the fooling fills at 80 to 88%:
# bench/recover_run.py): one floppy of each kind, each secured by the
# program under its own random password of 1 to 30 characters. The certain
# count each must reach, the figure measured on it.
CORPUS = [
    # kind, share, certain sectors at least
    ("wordstar", 0.84, 2764), ("report", 0.88, 2764), ("records", 0.80, 2764),
    ("dbase", 0.90, 2764), ("ole", 0.90, 2764), ("rom", 0.90, 2764),
    ("bmpdraw", 0.90, 2764), ("bmpphoto", 0.95, 2764), ("packed", 0.95, 2764),
    ("prose", 0.90, 2764), ("codepage", 0.90, 2764), ("cjk", 0.90, 2764),
    ("exe", 0.95, 2764), ("tinydirs", 0.75, 2764), ("fragmented", 0.50, 2764),
    ("fragmented", 0.75, 2764), ("deleted", 0.50, 2764), ("deleted", 0.75, 2764),
    ("deletedrandom", 0.90, 2764), ("vfat", 0.90, 2764), ("freedos", 0.90, 2764),
    ("f6free", 0.90, 2764), ("fill20", 0.85, 2764), ("fillff", 0.88, 2764),
    ("fille5", 0.80, 2764), ("fill1a", 0.84, 2764),
]
# The same kinds that once fooled the rule, under keys that no password
# gives: the search finds no schedule's key, the votes give the likeliest
# key, and nothing is certain. The share of doubtful sectors that the
# likeliest key gets right, at least (per cent; measured 90.7, 97.9, 100,
# 76.0 and 100).
VOTES_ONLY = [("wordstar", 0.88, 90), ("report", 0.90, 97), ("records", 0.88, 99),
              ("fill20", 0.95, 75), ("fillff", 0.88, 99)]


class RecoverCorpusSample(unittest.TestCase):
    """Each floppy made, secured and recovered once; every certain sector
    exact, every file whose sectors are all certain byte-exact (every file
    of every directory, so whatever the report lists as wholly certain)."""

    @classmethod
    def setUpClass(cls):
        import recovercorpus as rc
        from concurrent.futures import ThreadPoolExecutor
        sources = rc.Sources()
        with ThreadPoolExecutor(4) as pool:
            cls.runs = list(pool.map(lambda c: rc.run_one(h.BUILD, c[0], c[1], 1, sources),
                                     CORPUS))
            cls.votes = list(pool.map(
                lambda c: rc.run_one(h.BUILD, c[0], c[1], 1, sources, random_key=True,
                                     keep_report=True), VOTES_ONLY))

    def test_nothing_certain_is_wrong(self):
        for run in self.runs + self.votes:
            with self.subTest("%s %d%%%s" % (run["kind"], run["share"] * 100,
                                             " votes only" if not run["length"] else "")):
                self.assertIn(run.get("status"), (0, 2), run)
                self.assertEqual(run["certain_wrong"], 0, run)
                self.assertEqual(run["files_certain_wrong"], 0, run)
                self.assertEqual(run["status"], 0 if run["certain"] == 2764 else 2, run)

    def test_goals(self):
        for run, (_, _, goal) in zip(self.runs, CORPUS):
            with self.subTest("%s %d%%" % (run["kind"], run["share"] * 100)):
                self.assertGreaterEqual(run["certain"], goal, run)
                if goal == 2764:
                    self.assertTrue(run["image_equal"], run)
                # Real floppies leave a file that every sector covers.
                self.assertGreater(run["files_certain"], 0, run)

    def test_votes_alone_certify_nothing(self):
        for run, (_, _, right) in zip(self.votes, VOTES_ONLY):
            with self.subTest("%s %d%%" % (run["kind"], run["share"] * 100)):
                self.assertEqual(run["certain"], 0, run)
                self.assertGreaterEqual(run["doubtful_right"] * 100, run["doubtful"] * right,
                                        {k: v for k, v in run.items() if k != "report"})
                # Each doubtful sector's line names its place and its reason.
                lines = doubtful_lines(run["report"])
                self.assertEqual(len(lines), 2764)
                for sector, reason in lines.items():
                    self.assertRegex(reason, r"^[^:]+: \d+ of its key bytes undecided$", sector)


if __name__ == "__main__":
    unittest.main()
