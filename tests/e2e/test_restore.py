"""Restoring a secured floppy end to end: the copy from the floppy and the
restoring variant, on real FAT12 images, with faults injected underneath.

Secured disks come from two sources: our own securing run, and an
independent builder of the secured layout on the reference cipher
(securedimage.py), which also makes disks securing would refuse.
"""
import os
import re
import shutil
import subprocess
import unittest

import faults
import harness
from harness import SECTOR, exe, make_floppy, read_sector, run
from securedimage import build_secured

WRONG_PASSWORD = "\r\n Wrong password. The disk has not been changed.\r\n"
ERROR_UPDATING = "\r\n Error updating disk!\r\n"
ERROR_WRITING = "\r\n Error writing disk!\r\n"
NOT_STANDARD = "\r\n\r\n The disk is not a 1.44MB disk.\r\n"
ERROR_READING_FLOPPY = "\r\n Error reading floppy!\r\n"
NOT_SEEN = "\r\n The disk was not seen again. The disk has not been changed.\r\n"
RESTORED = "\r\n\r\n Disk restored.\r\n\r\n"
DONE = "\r\n\r\n Done. The disk has been restored."
REINSERT = " Please eject and then re-insert the floppy disk to complete update."
READ_PROMPT = b"Error reading disk, disk not ready, or other error."

# The progress values of one restoring run: the sectors restored before
# the first write and after each write but the last, then 100.
def _percent(counter):
    return (counter * 200 + 2764) // (2764 * 2)


# The transfers of the sector loop: every image track read whole from its
# first sector (the last one up to 2878), every destination track written
# whole as soon as it is complete (the first from sector 1, the last up to
# 2764), and a sync after each write.
LOOP_READS = [("r", 18 * u, 18) for u in range(6, 159)] + [("r", 2862, 17)]
# Track 6 goes as the small volume's last sectors, then the first ones
# restored over the image.
LOOP_WRITES = ([("w", 1, 17)] + [("w", 18 * d, 18) for d in range(1, 6)] +
               [("w", 108, 7), ("w", 115, 11)] + [("w", 18 * d, 18) for d in range(7, 153)] +
               [("w", 2754, 11)])
PROGRESS = ([str(_percent(0))] + [str(_percent(w[1] + w[2] - 1)) for w in LOOP_WRITES[:-1]]
            + ["100"])
# Each write up to sector 125 is made durable on its own, every sixth above.
ALONE = sum(1 for w in LOOP_WRITES if w[1] + w[2] - 1 <= 125)
LOOP_SYNCED = [i < ALONE or (i - ALONE) % 6 == 5 for i in range(len(LOOP_WRITES))]
# A reset, the busy mark's two durable writes (the FAT size, then the
# total), a reset; the loop's syncs; the sync before the original boot
# sector goes back, its write's, the final reset.
SYNCS = 4 + sum(LOOP_SYNCED) + 3

SAMPLE_FILES = {
    "README.TXT": b"restoring brings every byte back\r\n" * 40,
    "DATA.BIN": bytes(range(256)) * 300,
}


def sectors(data, first, last):
    return data[first * SECTOR:(last + 1) * SECTOR]


def writes(log):
    return [entry for entry in log if entry[0] == "w"]


class RestoreTestCase(harness.Fixture):
    prefix = "vaultix-restore-"

    def secured_by_builder(self, password, files=SAMPLE_FILES, copy=True, mkfs=()):
        """A plain image and its secured form by the independent builder;
        the stub carries the securing executable with its flag set to 'J'."""
        plain = self.path("plain.img")
        if mkfs:
            if os.path.exists(plain):
                os.unlink(plain)
            subprocess.run(["mkfs.fat", "-C", *mkfs, plain, "1440"], check=True,
                           capture_output=True)
            for name, data in files.items():
                local = self.path(name)
                with open(local, "wb") as f:
                    f.write(data)
                subprocess.run(["mcopy", "-i", plain, local, "::" + name], check=True,
                               capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        else:
            make_floppy(plain, files=files)
        program = None
        if copy:
            with open(harness.DOS_PROGRAM, "rb") as f:
                program = bytearray(f.read())
            program[harness.COPY_FLAG_OFFSET] = ord("J")
            program = bytes(program)
        secured = self.path("disk.img")
        build_secured(plain, secured, password, program)
        return plain, secured

    def floppy_copy(self, image):
        """The program that restores the floppy on Linux, vaultix-restore,
        once the floppy's own copy is found to be the DOS program set to
        restore (the copy that runs under DOS)."""
        copy = harness.mread(image, "VAULTIX.EXE")
        with open(harness.DOS_PROGRAM, "rb") as f:
            program = bytearray(f.read())
        program[harness.COPY_FLAG_OFFSET] = ord("J")
        self.assertEqual(copy, bytes(program))
        return exe("vaultix-restore")

    def restore(self, image, password, program=None, drive="A:", **fault):
        """Runs a restoring program (vaultix-restore unless named) on the
        image with the password typed; the keys end there, so every later
        prompt reads the end of input. Returns (exit code, output, transfer
        log)."""
        program = program or exe("vaultix-restore")
        log = self.path("transfers.log")
        if os.path.exists(log):
            os.unlink(log)
        env = faults.fault_env(image, log=log, **fault)
        env["VAULTIX_" + drive[0].upper()] = image
        code, output = run([program, drive], keys=password + b"\r", env=env, cwd=self.dir,
                           timeout=120)
        return code, output, faults.read_log(log)

    def assertRestored(self, plain, secured, restored):
        """Sectors 1 to 2764 as before securing, the boot sector as secured
        but for the total, the rest of the image area and the last sector as
        the secured disk held them."""
        self.assertEqual(sectors(restored, 1, 2764), sectors(plain, 1, 2764))
        boot = bytearray(sectors(secured, 0, 0))
        boot[19:21] = b"\x40\x0B"
        self.assertEqual(sectors(restored, 0, 0), bytes(boot))
        self.assertEqual(sectors(restored, 2765, 2879), sectors(secured, 2765, 2879))

    def assertFinal(self, output, code, message, expected_code=1):
        self.assertEqual(code, expected_code, harness.plain(output))
        self.assertTrue(harness.plain(output).endswith(message), harness.plain(output))
        self.assertIn(message, harness.text_in_colour(output, 14 if expected_code else 15))


class RoundTripTest(RestoreTestCase):
    """Secured by our own program, restored by the copy it left, or by the
    restoring variant once that copy is deleted."""

    CASES = [
        # name, password, root files, directories, restored by the variant
        ("one character", b"k", {"A.TXT": b"a"}, {}, False),
        # Typed as UTF-8: the entry stores their code page 437 bytes 160 to 189.
        ("thirty characters above 127, subdirectories",
         bytes(range(160, 190)).decode("cp437").encode(),
         SAMPLE_FILES, {"SUB": {"INNER.TXT": b"deep\r\n" * 100,
                                "NESTED": {"LEAF.BIN": os.urandom(5000)}}}, False),
        ("almost full disk", b"full disk 9",
         {"BIG1.BIN": os.urandom(700 * 1024), "BIG2.BIN": os.urandom(660 * 1024),
          "SMALL.TXT": b"x" * 3000}, {}, False),
        ("copy deleted, restoring variant", b"no copy", SAMPLE_FILES, {}, True),
    ]

    def secure(self, image, password):
        code, output = run([exe("vaultix"), "A:"], keys=password + b"\r",
                           env={"VAULTIX_A": image}, cwd=self.dir, timeout=120)
        self.assertEqual(code, 0, harness.plain(output))

    def assertFilesEqual(self, image, files, dirs, prefix=""):
        for name, data in files.items():
            self.assertEqual(harness.mread(image, prefix + name), data, prefix + name)
        for name, content in dirs.items():
            self.assertFilesEqual(
                image, {k: v for k, v in content.items() if isinstance(v, bytes)},
                {k: v for k, v in content.items() if isinstance(v, dict)}, prefix + name + "/")

    def test_round_trips(self):
        for name, password, files, dirs, by_variant in self.CASES:
            with self.subTest(name):
                image = make_floppy(self.path("disk.img"), files=files, dirs=dirs)
                plain, listing = harness.read(image), harness.mdir(image)
                self.secure(image, password)
                program = self.floppy_copy(image)
                if by_variant:
                    subprocess.run(["mdel", "-i", image, "::VAULTIX.EXE"], check=True,
                                   env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
                    program = exe("vaultix-restore")
                secured = harness.read(image)
                code, output, _ = self.restore(image, password, program=program)
                self.assertFinal(output, code, " Thank you for using this program by Orlimund.\r\n",
                                 expected_code=0)
                self.assertIn(RESTORED, harness.text_in_colour(output, 11))
                # The program ran from the host, not from the floppy: nothing
                # of it was destroyed.
                self.assertIn(DONE, harness.text_in_colour(output, 15))
                self.assertNotIn("self-destructed", harness.plain(output))
                self.assertRestored(plain, secured, harness.read(image))
                fsck_code, fsck_output = harness.fsck(image)
                self.assertEqual(fsck_code, 0, fsck_output)
                self.assertEqual(harness.mdir(image), listing)
                self.assertFilesEqual(image, files, dirs)


class RestoreRunTest(RestoreTestCase):
    """One run on an independently built secured disk, watched closely."""

    def test_passes_progress_and_final_reset(self):
        plain, secured = self.secured_by_builder(b"watch me")
        before = harness.read(secured)
        code, output, log = self.restore(secured, b"watch me")
        self.assertFinal(output, code, " Thank you for using this program by Orlimund.\r\n",
                         expected_code=0)
        self.assertRestored(harness.read(plain), before, harness.read(secured))
        self.assertEqual(re.findall(rb" Percent done: (\d+)  \r", output),
                         [p.encode() for p in PROGRESS])
        # The password test reads track 6 as well; the check that the
        # floppy put in again is the same one reads it for the loop.
        start = len(log) - 1 - log[::-1].index(LOOP_READS[0])
        self.assertEqual(log.count(LOOP_READS[0]), 2)
        loop = log[start:]
        # After the final reset, sector 0 and the two FATs are read back in
        # one read from track 0's start (one transfer on Linux).
        fats = [("r", 0, 19)]
        self.assertEqual(loop[-1:], fats)
        loop = loop[:-1]
        self.assertEqual([e for e in loop if e[0] == "r"], LOOP_READS)
        # The last write puts the original boot sector back.
        self.assertEqual([e for e in loop if e[0] == "w"], LOOP_WRITES + [("w", 0, 1)])
        # The writes that are made durable before the next transfer starts,
        # and the last, before the boot sector goes back.
        writes = [i for i, entry in enumerate(loop) if entry[0] == "w"][:len(LOOP_WRITES)]
        self.assertEqual([loop[i + 1] == ("sync",) for i in writes], LOOP_SYNCED[:-1] + [True])
        self.assertEqual(len([e for e in log if e == ("sync",)]), SYNCS)
        self.assertEqual(len(loop), len(LOOP_READS) + len(LOOP_WRITES) + sum(LOOP_SYNCED) + 4)
        # Every write is durable before the boot sector goes back, and that
        # before the disk is called restored.
        self.assertEqual(log[-6:], [("w", 2754, 11), ("sync",), ("w", 0, 1),
                                    ("sync",), ("sync",)] + fats)
        # Before the loop: sector 0 before the password and for the state,
        # the image's foot track, sector 0 for the busy mark (and the
        # capture's shred) and after the prompt.
        before_loop = [e for e in log[:start] if e[0] == "r"]
        self.assertEqual(before_loop, [("r", 0, 1), ("r", 0, 1), LOOP_READS[0],
                                       ("r", 0, 1), ("r", 0, 1)])
        self.assertEqual(harness.plain(output).count(REINSERT), 1)

    def test_final_reset_fails(self):
        plain, secured = self.secured_by_builder(b"last step")
        code, output, _ = self.restore(secured, b"last step", fsync="%d:1" % SYNCS)
        self.assertFinal(output, code, ERROR_UPDATING)
        self.assertNotIn("Disk restored.", harness.plain(output))
        self.assertEqual(sectors(harness.read(secured), 1, 2764),
                         sectors(harness.read(plain), 1, 2764))

    def test_second_drive_typed_in_lower_case(self):
        plain, secured = self.secured_by_builder(b"drive b")
        before = harness.read(secured)
        code, output, _ = self.restore(secured, b"drive b", drive="b:")
        self.assertEqual(code, 0, harness.plain(output))
        self.assertRestored(harness.read(plain), before, harness.read(secured))

    def test_restoring_variant_needs_no_copy_on_the_disk(self):
        plain, secured = self.secured_by_builder(b"variant", copy=False)
        before = harness.read(secured)
        code, output, _ = self.restore(secured, b"variant", program=exe("vaultix-restore"))
        self.assertEqual(code, 0, harness.plain(output))
        self.assertRestored(harness.read(plain), before, harness.read(secured))


# The forward scan of a floppy whose boot sector states the whole disk:
# sectors 1 to 2878 read once each, upward, a track at a time.
SCAN_READS = [("r", 1, 17)] + [("r", 18 * t, 18) for t in range(1, 159)] + [("r", 2862, 17)]
# The boot sector: once for the checks before the password, once for the
# reading of the state.
BOOT_READS = [("r", 0, 1), ("r", 0, 1)]


class ScanReadsTest(RestoreTestCase):
    """How often restoring reads the floppy before it writes (the fault
    library's log): the boot sector (read by the checks before the password
    and by the state's reading), one pass, and no more than three matches
    confirmed."""

    def test_plain_floppy_is_read_in_one_pass(self):
        # Whatever the password: one pass, and the state under the earlier
        # entry's form of it (which differs for UTF-8 and DEL) and under the
        # other builds' keys (all 256 side by side) takes the sectors that
        # pass read, and sector 0 alone is read again.
        plain = self.path("plain.img")
        make_floppy(plain, files=SAMPLE_FILES)
        before = harness.read(plain)
        for password, again in ((b"plain words 42", 1), ("pl\u00e4in".encode(), 2),
                                (b"del\x7f42", 2)):
            with self.subTest(password=password):
                code, output, log = self.restore(plain, password)
                self.assertEqual(code, harness.REFUSED, harness.plain(output))
                self.assertIn("Not a secured floppy", harness.plain(output))
                reads = [e for e in log if e[0] == "r"]
                first = len(BOOT_READS) + len(SCAN_READS)
                self.assertEqual(reads[:first], BOOT_READS + SCAN_READS)
                self.assertEqual(reads[first:], [("r", 0, 1)] * again)
                self.assertLessEqual(sum(e[2] for e in reads), 2900)
                self.assertEqual(harness.read(plain), before)

    def test_retry_prompt_ends_what_the_pass_kept(self):
        # At the prompt another floppy may go in: the state under the
        # earlier form of the password then reads the floppy itself again.
        plain = self.path("plain.img")
        make_floppy(plain, files=SAMPLE_FILES)
        log = self.path("prompted.log")
        env = faults.fault_env(plain, sectors="300-300:1:1:r", log=log)
        env["VAULTIX_A"] = plain
        session = harness.Session([exe("vaultix-restore"), "A:"], env=env, cwd=self.dir)
        session.expect(b"Enter the password: ")
        session.send("pl\u00e4in".encode() + b"\r")
        session.expect(READ_PROMPT)
        session.wait_for_key_read()
        session.send(b"R")
        self.assertEqual(session.wait(120), harness.REFUSED, harness.plain(session.output))
        self.assertIn("Not a secured floppy", harness.plain(session.output))
        reads = [e for e in faults.read_log(log) if e[0] == "r"]
        # The first pass (with the failed read of track 16 and its retry),
        # then the whole pass again under the earlier form.
        first = len(BOOT_READS) + len(SCAN_READS) + 1
        self.assertEqual(reads[first:first + 1 + len(SCAN_READS)], [("r", 0, 1)] + SCAN_READS)

    def test_cut_restore_is_scanned_in_one_pass_before_its_loop(self):
        plain, secured = self.secured_by_builder(b"cut me off")
        code, _, _ = self.restore(secured, b"cut me off", kill=60)
        self.assertEqual(code, -9)
        cut = self.path("cut.img")
        shutil.copyfile(secured, cut)
        code, output, log = self.restore(secured, b"cut me off")
        self.assertEqual(code, 0, harness.plain(output))
        self.assertEqual(sectors(harness.read(secured), 1, 2764),
                         sectors(harness.read(plain), 1, 2764))
        self.assertEqual(log[:len(BOOT_READS) + len(SCAN_READS)], BOOT_READS + SCAN_READS)
        # Then each match the state rests on, read again as a pair of
        # sectors, s and its image s + 114; then the restoring loop, which
        # reads whole tracks.
        rest = log[len(BOOT_READS) + len(SCAN_READS):]
        loop = next(i for i, e in enumerate(rest) if e[0] != "r" or e[2] != 1 or e[1] == 0)
        pairs = rest[:loop]
        self.assertIn(len(pairs), (2, 4, 6), pairs)
        for plain_read, image_read in zip(pairs[::2], pairs[1::2]):
            self.assertEqual(image_read[1], plain_read[1] + 114, pairs)
        # Then sector 0, which carries the busy mark of the cut restore
        # already and is moved on from as it is: the test of the stream's
        # value takes the image bytes that the scan saw.
        boot = loop
        self.assertEqual(rest[boot], ("r", 0, 1))
        # The loop makes what the cut run left durable before it goes on.
        self.assertEqual(rest[boot + 1], ("sync",))
        loop = boot + 2
        self.assertEqual(rest[loop][0], "r")
        self.assertGreater(rest[loop][2], 1)
        # The scan is not run again: the only read of the FAT sectors after
        # the loop is the comparison of the two FATs once it is done.
        last_sync = max(i for i, e in enumerate(rest) if e == ("sync",))
        self.assertNotIn(("r", 1, 17), rest[:last_sync])
        # A match that is not confirmed (here its image sector's second read
        # reports success and transfers nothing) makes the scan go again,
        # each piece beside its image, and the restore still comes out whole.
        image_sector = pairs[1][1]
        code, output, log = self.restore(cut, b"cut me off",
                                         sectors="%d-%d:2:1:h" % (image_sector, image_sector))
        self.assertEqual(code, 0, harness.plain(output))
        self.assertEqual(harness.read(cut), harness.read(secured))
        again = log.index(("r", 1, 16))
        self.assertEqual(log[again + 1], ("r", 115, 16))


class UnchangedDiskTest(RestoreTestCase):
    """Runs that end before the image is written leave the disk as it came."""

    def test_failures_before_the_image_is_written(self):
        cases = [
            # name, secured with, typed, fault, message, builder options, and
            # the exit status: nothing written, or the mark written and
            # taken back
            ("wrong password", b"right one", b"right onf", {}, WRONG_PASSWORD, {},
             harness.WRONG_PASSWORD),
            ("guard read fails", b"pw", b"pw", {"sectors": "120-120:1:1:r"},
             ERROR_READING_FLOPPY, {}, harness.REFUSED),
            ("the mark's write not durable", b"pw", b"pw", {"fsync": "2:1"}, ERROR_WRITING, {},
             1),
            ("second reset fails", b"pw", b"pw", {"fsync": "4:1"}, ERROR_UPDATING, {}, 1),
            ("no program copy", b"pw", b"pw", {}, ERROR_UPDATING, {"copy": False},
             harness.REFUSED),
        ]
        for name, secured_with, typed, fault, message, options, status in cases:
            with self.subTest(name):
                _, secured = self.secured_by_builder(secured_with, **options)
                before = harness.read(secured)
                program = self.path("copy")
                harness.patched_copy(exe("vaultix"), program, harness.MODE_FLAG_OFFSET, ord("J"))
                code, output, log = self.restore(secured, typed, program=program, **fault)
                self.assertFinal(output, code, message, status)
                self.assertEqual(harness.read(secured), before)
                self.assertNotIn(b"Percent done", output)
                # The busy mark's steps and, on the way out, the steps back.
                steps = {"the mark's write not durable": 2, "second reset fails": 4}
                self.assertEqual(writes(log), [("w", 0, 1)] * steps.get(name, 0))


class InteractiveTest(RestoreTestCase):
    def start(self, image, password, **fault):
        """A run of the floppy's copy that has reached the re-insert prompt."""
        program = self.floppy_copy(image)
        env = faults.fault_env(image, **fault)
        env["VAULTIX_A"] = image
        session = harness.Session([program, "A:"], env=env, cwd=self.dir)
        session.expect(b"Enter the password: ")
        session.send(password + b"\r")
        session.expect(b"Press any key when ready.")
        return session

    def test_other_floppy_put_in_is_left_alone(self):
        """A plain floppy put in at the re-insert prompt is no secured disk:
        the run ends without writing the secured total onto it, and says that
        the secured disk, whose boot sector it changed, is not finished."""
        _, secured = self.secured_by_builder(b"swap")
        session = self.start(secured, b"swap")
        other = make_floppy(self.path("other.img"), files={"OTHER.TXT": b"not yours"})
        with open(other, "rb") as f:
            other_bytes = f.read()
        with open(secured, "r+b") as f:
            f.write(other_bytes)
        session.send(b" ")
        code = session.wait(60)
        self.assertFinal(session.output, code, "\r\n The disk in the drive is not the one being "
                         "restored.\r\n" + harness.wrapped(
                             " The disk is not finished. To finish it, run vaultix-restore A: "
                             "with the same password.\r\n"))
        self.assertEqual(harness.read(secured), other_bytes)

    def test_read_error_retried(self):
        """A key that is no answer changes nothing; R gives the same disk as
        a run without the error."""
        plain, secured = self.secured_by_builder(b"retry")
        before = harness.read(secured)
        session = self.start(secured, b"retry", sectors="300-300:1:1:r")
        session.send(b" ")
        session.expect(READ_PROMPT)
        # Each key once the prompt waits for it: x is read and the prompt
        # waits on for another; then R.
        session.wait_for_key_read()
        session.type_keys(b"x")
        session.send(b"R")
        code = session.wait(120)
        self.assertEqual(code, 0, harness.plain(session.output))
        self.assertEqual(harness.plain(session.output).count("Press R to retry"), 1)
        self.assertRestored(harness.read(plain), before, harness.read(secured))


if __name__ == "__main__":
    unittest.main()
