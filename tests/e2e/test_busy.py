"""A floppy in the middle of securing or restoring carries the busy mark in
its boot sector: no file system takes it, each program does what it should
with it, and no second move after an interruption loses data.

Every case runs on a nearly full floppy, whose files reach sector 2764, so
that the sectors 2651 to 2764 (whose only image the tail of a placement
overwrites) hold data. Each case checks every file, fsck.fat, and the image
byte for byte where nothing should have been written."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import faults
import harness as h

PASSWORD = b"Quill 1989 harbour"
OTHER = b"Quill 1989 harbor"
SECTOR = h.SECTOR
# Clusters 2 to 2733 in use: sectors 33 to 2764, the most securing takes.
FILES = {
    "BIG.BIN": bytes((i * 7 + (i >> 9)) & 0xFF for i in range(380000)),
    "DATA1.BIN": os.urandom(500000),
    "DATA2.BIN": os.urandom(1012 * SECTOR),
}
# The writes to the floppy of an uninterrupted securing run: the top track,
# the busy mark, the other 154 placement transfers, the rebuilding mark, the
# two rebuild transfers, the total under the mark, the mark off (the FAT
# size, then the number); then the wipe and the copy.
MARK_WRITES = (2, 157)
PLACEMENT_WRITES = (1,) + tuple(range(3, 157))
UNMARK_WRITES = (160, 161, 162)
# Restoring: the mark, the total under it, 155 writes of 154 tracks (track
# 6 in two), the original boot sector.
RESTORE_MARKS, RESTORE_LAST = (1, 2), 158


def wrapped(text):
    """A message as the console breaks it, in the output as it is read here."""
    return h.wrapped(text).replace("\r\n", "\n")


SECURED_WITH = "with the password it was secured with. The disk has not been changed."


def mtools(*argv):
    return subprocess.run(list(argv), env=dict(os.environ, MTOOLS_SKIP_CHECK="1"),
                          capture_output=True, text=True)


class BusyFixture(h.Fixture):
    plain = None
    prefix = "vaultix-busy-"

    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="vaultix-busy-")
        path = os.path.join(cls.shared, "plain.img")
        h.make_floppy(path, files=FILES)
        cls.plain = h.read(path)
        fat = cls.plain[SECTOR:10 * SECTOR]
        last = 2733
        entry = (fat[last + last // 2] | fat[last + last // 2 + 1] << 8) >> 4
        assert entry == 0xFFF, "the files must end at cluster 2733 (sector 2764)"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, True)

    def setUp(self):
        super().setUp()
        with open(self.image, "wb") as f:
            f.write(self.plain)
        for name, password in (("key.txt", PASSWORD), ("other.txt", OTHER)):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(password + b"\n")

    def run_program(self, program, key="key.txt", fault=None, status=False):
        """One run with the key file and no terminal: (exit code, text)."""
        env = {"VAULTIX_C": self.drive_c}
        if fault:
            env.update(faults.fault_env(self.image, **fault))
        argv = [h.exe(program)] + (["--status"] if status else []) + \
            ["--key-file", key, "floppy.img"]
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                              env=h.base_env(env), cwd=self.dir, timeout=120)
        return done.returncode, h.plain(done.stdout + done.stderr)

    def captures(self):
        return sorted(os.listdir(self.drive_c))

    def assert_files(self, files=FILES):
        """Every file back, and fsck.fat content."""
        for name, data in files.items():
            self.assertEqual(h.mread(self.image, name), data, name)
        code, out = h.fsck(self.image)
        self.assertEqual(code, 0, out)

    def assert_restored(self):
        data = h.read(self.image)
        self.assertEqual(data[:2765 * SECTOR], self.plain[:2765 * SECTOR])
        self.assert_files()
        self.assertEqual(self.captures(), [])

    def assert_refused_by_file_systems(self):
        self.assertNotEqual(mtools("mdir", "-i", self.image, "::").returncode, 0)
        self.assertNotEqual(h.fsck(self.image)[0], 0)

    def secure_and_restore_cleanly(self):
        code, out = self.run_program("vaultix")
        self.assertEqual(code, 0, out)
        self.assertIn("The disk is secure.", out)
        code, out = self.run_program("vaultix-restore")
        self.assertEqual(code, 0, out)

    def cut_securing(self, fault):
        code, out = self.run_program("vaultix", fault=fault)
        self.assertEqual(code, -signal.SIGKILL, out)

    def cut_restoring(self, fault):
        code, out = self.run_program("vaultix")
        self.assertEqual(code, 0, out)
        code, out = self.run_program("vaultix-restore", fault=fault)
        self.assertEqual(code, -signal.SIGKILL, out)


# Both programs, under a password that opens nothing on a floppy cut off
# placing.
NOTHING_OPENS = ("This floppy's securing was cut off, and nothing on it opens under this "
                 "password. The disk has not been changed. vaultix --recover, on Linux, gives "
                 "such a floppy back.")


class SecondMoveTest(BusyFixture):
    """The moves after an interruption that lost data before the mark."""

    def test_another_password_after_a_cut(self):
        # (case, how the floppy is cut, what securing under another
        # password says)
        cases = [
            ("restore cut at its second write", "restore", {"kill": 2},
             "This floppy's restoring was cut off. To finish it, run vaultix-restore "
             "floppy.img " + SECURED_WITH),
            ("restore cut half way", "restore", {"kill": 80},
             "This floppy's restoring was cut off. To finish it, run vaultix-restore "
             "floppy.img " + SECURED_WITH),
            ("placement cut, capture kept", "secure", {"kill": 60},
             NOTHING_OPENS),
            ("placement torn, capture kept", "secure", {"tear": (100, 7, 200)},
             NOTHING_OPENS),
            # The power fails in the fourth write of a window: in placement
            # the first and third lost, in restoring the middle two, the
            # newest torn.
            ("placement power cut, writes lost", "secure", {"power": (60, "lklk", 9, 0)},
             NOTHING_OPENS),
            ("restore power cut, writes lost", "restore", {"power": (80, "kllk", 5, 256)},
             "This floppy's restoring was cut off. To finish it, run vaultix-restore "
             "floppy.img " + SECURED_WITH),
        ]
        for case, direction, fault, message in cases:
            with self.subTest(case):
                self.setUp()
                (self.cut_restoring if direction == "restore" else self.cut_securing)(fault)
                cut = h.read(self.image)
                self.assert_refused_by_file_systems()
                code, out = self.run_program("vaultix", key="other.txt")
                self.assertEqual(code, h.REFUSED, out)
                self.assertTrue(out.rstrip().endswith(wrapped(" " + message)), out)
                self.assertEqual(h.read(self.image), cut)
                # Restoring under the other password writes nothing either.
                code, out = self.run_program("vaultix-restore", key="other.txt")
                self.assertEqual(code, h.REFUSED if direction == "secure" else h.WRONG_PASSWORD,
                                 out)
                self.assertTrue(out.rstrip().endswith(wrapped(
                    " " + NOTHING_OPENS if direction == "secure"
                    else " Wrong password. The disk has not been changed.")), out)
                self.assertEqual(h.read(self.image), cut)
                # The program the status names finishes it.
                code, out = self.run_program("vaultix", status=True)
                self.assertEqual(code, 0, out)
                finisher = "vaultix-restore" if direction == "restore" else "vaultix"
                self.assertIn("run %s floppy.img with the password it was secured with"
                              % finisher, out)
                code, out = self.run_program(finisher)
                self.assertEqual(code, 0, out)
                if finisher == "vaultix":
                    code, out = self.run_program("vaultix-restore")
                    self.assertEqual(code, 0, out)
                self.assert_restored()

    def test_cut_placement_given_back_then_the_disk_edited_and_secured_again(self):
        self.cut_securing({"kill": 40})
        self.assertEqual(len(self.captures()), 1)
        code, out = self.run_program("vaultix-restore")
        self.assertEqual(code, 0, out)
        self.assert_restored()
        # A file added, one deleted; securing captures the disk afresh.
        note = os.path.join(self.dir, "NOTE.TXT")
        with open(note, "wb") as f:
            f.write(b"a new note\r\n" * 100)
        self.assertEqual(mtools("mdel", "-i", self.image, "::BIG.BIN").returncode, 0)
        self.assertEqual(mtools("mcopy", "-i", self.image, note, "::NOTE.TXT").returncode, 0)
        edited = h.read(self.image)
        code, out = self.run_program("vaultix")
        self.assertEqual(code, 0, out)
        self.assertIn("Encrypting", out)
        code, out = self.run_program("vaultix-restore")
        self.assertEqual(code, 0, out)
        self.assertEqual(h.read(self.image)[:2765 * SECTOR], edited[:2765 * SECTOR])
        files = dict(FILES, **{"NOTE.TXT": b"a new note\r\n" * 100})
        del files["BIG.BIN"]
        self.assert_files(files)
        self.assertNotIn("BIG", h.mdir(self.image))
        self.assertEqual(self.captures(), [])

    def test_file_system_moves_on_a_cut_restore_are_refused(self):
        big = os.path.join(self.dir, "NOTE.TXT")
        with open(big, "wb") as f:
            f.write(os.urandom(30000))
        for kill in (2, 50):
            with self.subTest(kill=kill):
                self.setUp()
                self.cut_restoring({"kill": kill})
                cut = h.read(self.image)
                for argv in (("mcopy", "-i", self.image, big, "::NOTE.TXT"),
                             ("mren", "-i", self.image, "::VAULTIX.EXE", "::OTHER.EXE"),
                             ("mren", "-i", self.image, "::BIG.BIN", "::OTHER.BIN")):
                    self.assertNotEqual(mtools(*argv).returncode, 0, argv)
                self.assertEqual(h.read(self.image), cut)
                code, out = self.run_program("vaultix-restore")
                self.assertEqual(code, 0, out)
                self.assert_restored()


class ShredCutTest(BusyFixture):
    """A run cut off while it shredded its capture, its system area written
    and sector 0 still naming the capture: the file left is the shred's
    fill alone, of any length, and the run that finishes the floppy shreds
    it all the same. Sector 0 may show the FAT size back (2N, 9) or, where
    its last write was lost (DOSBox killed keeps no promise of its image
    writes), the rebuilding mark (2N, 0)."""

    def test_a_capture_cut_off_in_its_shred_is_shredded_by_the_finish(self):
        image_bytes = 2764 * SECTOR
        for kill, mark in ((UNMARK_WRITES[2], 9), (UNMARK_WRITES[1], 0)):
            for remnant in (0, 4096, image_bytes + SECTOR):
                with self.subTest(mark=mark, remnant=remnant):
                    self.cut_off_in_the_shred(kill, mark, remnant)

    def cut_off_in_the_shred(self, kill, mark, remnant):
        self.setUp()
        self.cut_securing({"kill": kill})
        boot = h.read(self.image)[:SECTOR]
        self.assertEqual((boot[18], boot[19], boot[22]), (2, 115, mark))
        with open(os.path.join(self.drive_c, "TMP1.$$$"), "wb") as f:
            f.write(b"\xF5" * remnant)
        code, out = self.run_program("vaultix")
        self.assertEqual(code, 0, out)
        self.assertIn("The disk is secure.", out)
        self.assertEqual(self.captures(), [])
        code, out = self.run_program("vaultix-restore")
        self.assertEqual(code, 0, out)
        self.assert_restored()


class TornMarkTest(BusyFixture):
    """Every mix of the old and the new bytes that a torn write of sector 0
    can leave on an image, in both directions: the bytes it changes are 18
    (the number), 19 and 20 (the total) and 22 (the FAT size), so a tear
    after 18, 19, 20, 21 or 23 bytes gives each mix there is. Each is told
    by the status report and finished by the program it names."""

    BYTES = (18, 19, 20, 21, 23)

    def finish_as_told(self):
        code, out = self.run_program("vaultix", status=True)
        self.assertEqual(code, 0, out)
        if "To finish it, run vaultix floppy.img" in out:
            code, out = self.run_program("vaultix")
            self.assertEqual(code, 0, out)
        elif "vaultix-restore floppy.img" in out:
            code, out = self.run_program("vaultix-restore")
            self.assertEqual(code, 0, out)
        else:
            # Told as secured or plain: nothing is cut off.
            self.assertRegex(out, r"floppy.img: (secured|a plain FAT12 disk)", out)
        # Whatever it was, restoring then gives the floppy back.
        if h.read(self.image)[19:21] == b"\x73\x00":
            code, out = self.run_program("vaultix-restore")
            self.assertEqual(code, 0, out)
        elif self.captures():
            # A run killed before its mark went on leaves its capture, which
            # the next securing of the floppy shreds.
            self.secure_and_restore_cleanly()
        self.assert_restored()

    def test_every_mix_of_every_write_of_sector_0(self):
        writes = [("secure", n) for n in MARK_WRITES + UNMARK_WRITES] + \
            [("restore", n) for n in RESTORE_MARKS + (RESTORE_LAST,)]
        for direction, write in writes:
            for cut in self.BYTES:
                with self.subTest(direction=direction, write=write, bytes=cut):
                    self.setUp()
                    fault = {"tear": (write, 0, cut)}
                    if direction == "secure":
                        self.cut_securing(fault)
                    else:
                        self.cut_restoring(fault)
                    boot = h.read(self.image)[:SECTOR]
                    self.assertEqual(boot[:18] + boot[23:], self.plain[:18] + self.plain[23:SECTOR])
                    self.finish_as_told()

    def test_the_writes_counted_here_are_those_of_sector_0(self):
        log = os.path.join(self.dir, "log")
        code, out = self.run_program("vaultix", fault={"log": log})
        self.assertEqual(code, 0, out)
        secure = [e for e in faults.read_log(log) if e[0] == "w"]
        for n in MARK_WRITES + UNMARK_WRITES:
            self.assertEqual(secure[n - 1], ("w", 0, 1), n)
        self.assertEqual([secure[n - 1][1] for n in PLACEMENT_WRITES][:2], [2862, 2844])
        os.unlink(log)
        code, out = self.run_program("vaultix-restore", fault={"log": log})
        self.assertEqual(code, 0, out)
        restore = [e for e in faults.read_log(log) if e[0] == "w"]
        self.assertEqual(len(restore), RESTORE_LAST)
        self.assertEqual(restore[:2] + restore[-1:], [("w", 0, 1)] * 3)


class RebuildWindowTest(BusyFixture):
    """A cut between the system area's two writes (sectors 1 to 17 already
    the small volume's, 18 to 32 still the original's), finished every way
    the programs allow: each gives every file back."""

    # (case, whether the floppy is made as an earlier build left it: the
    # placing mark still on during the rebuild)
    FLOPPIES = (("rebuilding mark", False), ("placing mark of an earlier build", True))
    # (path, whether the capture is removed first, the programs run in turn)
    PATHS = (("restoring, capture kept", False, ("vaultix-restore",)),
             ("restoring, capture gone", True, ("vaultix-restore",)),
             ("securing, capture kept", False, ("vaultix", "vaultix-restore")),
             ("securing, capture gone", True, ("vaultix", "vaultix-restore")),
             ("the program the status names, capture gone", True, ("status",)))

    def cut_in_the_rebuild(self, earlier):
        self.cut_securing({"kill": 159})
        data = bytearray(h.read(self.image))
        # The first rebuild write is there, the second is not.
        self.assertEqual(data[SECTOR:SECTOR + 3], b"\xf0\xff\xff")
        self.assertEqual(data[18 * SECTOR:33 * SECTOR], self.plain[18 * SECTOR:33 * SECTOR])
        self.assertEqual((data[18], data[22]), (2, 0))
        if earlier:
            data[18] = 3
            with open(self.image, "wb") as f:
                f.write(data)

    def test_every_finishing_path_gives_the_files_back(self):
        for floppy, earlier in self.FLOPPIES:
            for path, drop, programs in self.PATHS:
                with self.subTest(floppy=floppy, path=path):
                    self.setUp()
                    self.cut_in_the_rebuild(earlier)
                    self.assert_refused_by_file_systems()
                    if drop:
                        for name in self.captures():
                            os.unlink(os.path.join(self.drive_c, name))
                    if programs == ("status",):
                        code, out = self.run_program("vaultix", status=True)
                        self.assertEqual(code, 0, out)
                        named = re.search(r"run (vaultix(?:-restore)?) floppy.img", out)
                        self.assertIsNotNone(named, out)
                        programs = (named.group(1),) + \
                            (("vaultix-restore",) if named.group(1) == "vaultix" else ())
                    for program in programs:
                        code, out = self.run_program(program)
                        self.assertEqual(code, 0, program + ": " + out)
                        if program == "vaultix":
                            self.assertIn("The disk is secure.", out)
                            self.assertEqual(self.captures(), [])
                    self.assertIn("Disk restored.", out)
                    self.assert_restored()


class DamagedBootSectorTest(BusyFixture):
    """A secured floppy whose sector 0 took one damaged byte: in the fields
    every securing requires, the required value goes back and is named; in
    bytes 24 to 35 and the signature it is kept, and the closing lines name
    it. Either way every file comes back."""

    CASES = ((11, 0x41, "Damaged boot sector mended: bytes per sector."),
             (13, 0x41, "Damaged boot sector mended: sectors per cluster."),
             (16, 0x41, "Damaged boot sector mended: number of FATs."),
             (14, 0x41, "Damaged boot sector mended: reserved sectors."),
             (15, 0x10, "Damaged boot sector mended: reserved sectors."),
             (17, 0x70, "Damaged boot sector mended: root entries."),
             (23, 0x01, "Damaged boot sector mended: FAT size."),
             (24, 0x13, "Its boot sector keeps values unlike those of a 1.44MB floppy: "
                        "sectors per track."),
             (511, 0x00, "Its boot sector keeps values unlike those of a 1.44MB floppy: "
                         "signature."))

    def test_one_damaged_byte(self):
        # Bytes 11, 13 and 16 damaged leave no FAT volume described: the
        # sector is still read as the secured one, its field mended.
        for offset, value, said in self.CASES:
            with self.subTest(offset=offset):
                self.setUp()
                code, out = self.run_program("vaultix")
                self.assertEqual(code, 0, out)
                data = bytearray(h.read(self.image))
                data[offset] = value
                with open(self.image, "wb") as f:
                    f.write(data)
                code, out = self.run_program("vaultix-restore")
                self.assertEqual(code, 0, out)
                self.assertIn(said, " ".join(out.split()))
                self.assertIn("Disk restored.", out)
                restored = h.read(self.image)
                if offset >= 24:
                    # Kept as the floppy had it.
                    self.assertEqual(restored[offset], value)
                    restored = restored[:offset] + self.plain[offset:offset + 1] + \
                        restored[offset + 1:]
                    with open(self.image, "wb") as f:
                        f.write(restored)
                self.assert_restored()


class TornPlacementTest(BusyFixture):
    """A torn placement whose capture is gone: restoring gives the original
    back from the floppy alone, and securing is named for nothing."""

    def test_torn_placement_without_its_capture(self):
        for write, sectors, half in ((2, 9, 0), (20, 0, 100), (90, 17, 0), (155, 5, 300)):
            with self.subTest(write=write, sectors=sectors):
                self.setUp()
                self.cut_securing({"tear": (write, sectors, half)})
                for name in self.captures():
                    os.unlink(os.path.join(self.drive_c, name))
                cut = h.read(self.image)
                self.assert_refused_by_file_systems()
                code, out = self.run_program("vaultix", status=True)
                self.assertEqual(code, 0, out)
                self.assertIn("Its encrypted copy in C: is not there.", out)
                self.assertIn("run vaultix-restore floppy.img", out)
                code, out = self.run_program("vaultix")
                self.assertEqual(code, h.REFUSED, out)
                self.assertTrue(out.rstrip().endswith(wrapped(
                    " This floppy's securing was cut off, and the encrypted copy in C: that "
                    "finishes it is not there. To finish it, run vaultix-restore floppy.img "
                    + SECURED_WITH)), out)
                self.assertEqual(h.read(self.image), cut)
                code, out = self.run_program("vaultix-restore")
                self.assertEqual(code, 0, out)
                self.assert_restored()
                self.secure_and_restore_cleanly()
                self.assert_restored()


if __name__ == "__main__":
    unittest.main()
