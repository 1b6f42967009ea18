"""Runs cut off and run again: a break in each phase that rewrites the
floppy in place, the message of every state a floppy can be found in, and
the transfers of securing and restoring, which move whole tracks."""

import os
import signal
import subprocess
import unittest

import faults
import harness as h
import refcipher
from securedimage import build_secured, sectors

PASSWORD = b"Quill 1989 harbour"
KEYS = PASSWORD + b"\r" + b" "
TRACK = 18
STOPPED = "\r\n\r\n Control-Break pressed! Stopped between two transfers.\r\n"
NOT_SECURED = h.wrapped("\r\n Not a secured floppy, or the password is wrong. The disk has not been "
               "changed.\r\n")


def unfinished(program):
    return h.wrapped(" The disk is not finished. To finish it, run %s A: with the same "
                     "password.\r\n" % program)


class ResumeFixture(h.Fixture):
    prefix = "vaultix-resume-"

    def setUp(self):
        super().setUp()
        h.make_floppy(self.image, files={"NOTES.TXT": b"a floppy's notes\r\n" * 2000,
                                         "DATA.BIN": os.urandom(300000)})
        self.plain = h.read(self.image)

    def env(self, extra=None):
        env = {"VAULTIX_A": self.image, "VAULTIX_C": self.drive_c,
               "VAULTIX_B": os.path.join(self.dir, "none-b.img")}
        env.update(extra or {})
        return env

    def run_program(self, program, keys=KEYS, extra=None):
        return h.run([h.exe(program), "A:"], keys=keys, env=self.env(extra), cwd=self.dir,
                     timeout=120)

    def session(self, program, extra=None):
        session = h.Session([h.exe(program), "A:"], env=self.env(extra), cwd=self.dir)
        self.sessions.append(session)
        session.expect(b"password")
        session.send(PASSWORD + b"\r")
        if program == "vaultix":
            # Keys from a terminal: securing asks for the password twice.
            session.expect(b"again: ")
            session.send(PASSWORD + b"\r")
        return session

    def assert_secured(self):
        data = h.read(self.image)
        key = refcipher.derive_key(PASSWORD)
        self.assertEqual(refcipher.decrypt(key, sectors(data, 115, 2878)),
                         sectors(self.plain, 1, 2764))
        self.assertEqual(data[19:21], b"\x73\x00")
        self.assertIn("VAULTIX  EXE", h.mdir(self.image))
        self.assertEqual(os.listdir(self.drive_c), [])

    def assert_restored(self):
        self.assertEqual(sectors(h.read(self.image), 0, 2764), sectors(self.plain, 0, 2764))

    def secured_image(self):
        build_secured(self.image, self.image, PASSWORD)

    def cut_restoring(self, sig):
        """Restores a secured floppy and sends sig at 10 percent; (exit code,
        plain output)."""
        self.secured_image()
        session = self.session("vaultix-restore")
        session.expect(b"Press any key when ready.", 60)
        session.send(b" ")
        session.expect(b"Percent done: 10 ", 120)
        session.kill(sig)
        code = session.wait(120)
        return code, h.plain(session.output)


class BreakInPlaceTest(ResumeFixture):
    """A break in a phase that rewrites the floppy ends the run once the
    transfer under way is on the disk; the named program then finishes."""

    def test_break_while_placing(self):
        for how in ("ctrl-c", signal.SIGTERM, signal.SIGHUP):
            with self.subTest(how=how):
                with open(self.image, "wb") as f:
                    f.write(self.plain)
                session = self.session("vaultix")
                session.expect(b"Now securing disk", 120)
                sig = session.interrupt(how)
                code = session.wait(120)
                text = h.plain(session.output)
                self.assertEqual(code, -sig, text)
                self.assertIn(STOPPED, text)
                self.assertTrue(text.endswith(unfinished("vaultix")), text)
                self.assertNotIn("Updating system area", text)
                code, out = self.run_program("vaultix")
                self.assertEqual(code, 0, h.plain(out))
                self.assert_secured()

    def test_break_at_the_reinsert_prompt_stops_before_the_wipe(self):
        session = self.session("vaultix")
        session.expect(b"Press any key when ready.", 120)
        # Acted on at once: no key comes.
        session.kill(signal.SIGTERM)
        code = session.wait(20)
        text = h.plain(session.output)
        self.assertEqual(code, -signal.SIGTERM, text)
        self.assertTrue(text.endswith(STOPPED + unfinished("vaultix")), text)
        self.assertEqual(h.read(self.image)[19:21], b"\x73\x00")
        code, out = self.run_program("vaultix")
        self.assertEqual(code, 0, h.plain(out))
        self.assert_secured()

    def test_break_by_the_last_write_stops_with_the_disk_secure(self):
        # A break that comes with the copy's last write is acted on once the
        # copy is verified: the disk is secure, and the run says so.
        log = os.path.join(self.dir, "log")
        code, out = self.run_program("vaultix", extra=faults.fault_env(self.image, log=log))
        self.assertEqual(code, 0, h.plain(out))
        writes = sum(1 for entry in faults.read_log(log) if entry[0] == "w")
        for at, secure in ((writes, True), (writes - 1, True), (writes - 20, False)):
            with self.subTest(at=at):
                with open(self.image, "wb") as f:
                    f.write(self.plain)
                code, out = self.run_program("vaultix", extra=faults.fault_env(
                    self.image, signal=(at, signal.SIGINT)))
                text = h.plain(out)
                self.assertEqual(code, -signal.SIGINT, text)
                if secure:
                    self.assertTrue(text.endswith(
                        "\r\n\r\n Control-Break pressed! Stopped once the disk was secure.\r\n"),
                        text)
                    self.assert_secured()
                    code, out = self.run_program("vaultix")
                    self.assertIn("The disk is already secure.", h.plain(out))
                else:
                    self.assertTrue(text.endswith(STOPPED + unfinished("vaultix")), text)

    def test_break_while_restoring(self):
        code, text = self.cut_restoring(signal.SIGINT)
        self.assertEqual(code, -signal.SIGINT, text)
        self.assertTrue(text.endswith(STOPPED + unfinished("vaultix-restore")), text)
        self.assertNotIn("Percent done: 100", text)
        code, out = self.run_program("vaultix-restore")
        self.assertEqual(code, 0, h.plain(out))
        self.assert_restored()


class StateMessageTest(ResumeFixture):
    """What each program says of each state it finds."""

    def test_securing_a_secured_floppy(self):
        code, out = self.run_program("vaultix")
        self.assertEqual(code, 0, h.plain(out))
        secured = h.read(self.image)
        code, out = self.run_program("vaultix")
        self.assertEqual(code, 0, h.plain(out))
        self.assertIn("The disk is already secure.", h.plain(out))
        code, out = self.run_program("vaultix", keys=b"other words\r ")
        self.assertEqual(code, h.WRONG_PASSWORD, h.plain(out))
        self.assertIn("The disk is already secured, under another password.", h.plain(out))
        self.assertEqual(h.read(self.image), secured)

    def test_a_copy_left_by_an_earlier_linux_build(self):
        # Earlier Linux builds left the Linux program as the copy, its flag
        # at 1024 of the ELF file: such a floppy is secured and finished, and
        # nothing replaces its copy.
        with open(h.exe("vaultix"), "rb") as f:
            program = bytearray(f.read(30000))
        self.assertEqual(program[:4], b"\x7fELF")
        program[1024] = ord("J")
        build_secured(self.image, self.image, PASSWORD, bytes(program))
        secured = h.read(self.image)
        self.assertEqual(h.mread(self.image, "VAULTIX.EXE"), bytes(program))
        for options, keys in (([], PASSWORD + b"\r"), (["--no-password"], b"")):
            with self.subTest(options=options):
                code, out = h.run([h.exe("vaultix"), "--status"] + options + ["A:"], keys=keys,
                                  env=self.env(), cwd=self.dir)
                self.assertEqual(code, 0, h.plain(out))
                self.assertRegex(h.plain(out), r": secured\r?\n")
                self.assertNotIn("cut off", h.plain(out))
        code, out = self.run_program("vaultix")
        self.assertEqual(code, 0, h.plain(out))
        self.assertIn("The disk is already secure.", h.plain(out))
        self.assertEqual(h.read(self.image), secured)
        code, out = self.run_program("vaultix-restore")
        self.assertEqual(code, 0, h.plain(out))
        self.assert_restored()

    def test_restoring_a_plain_floppy_or_under_another_password(self):
        code, out = self.run_program("vaultix-restore")
        self.assertEqual(code, h.REFUSED, h.plain(out))
        self.assertTrue(h.plain(out).endswith(NOT_SECURED), h.plain(out))
        self.assertEqual(h.read(self.image), self.plain)

    def test_half_done_floppies_name_the_program_that_finishes_them(self):
        # Restoring cut off near sector 280: securing names restoring.
        self.cut_restoring(signal.SIGTERM)
        cut = h.read(self.image)
        code, out = self.run_program("vaultix")
        self.assertEqual(code, h.REFUSED, h.plain(out))
        self.assertTrue(h.plain(out).endswith(h.wrapped(
            "\r\n This floppy's restoring was cut off. To finish it, run vaultix-restore A: "
            "with the password it was secured with. The disk has not been changed.\r\n")),
            h.plain(out))
        # Under another password restoring writes nothing.
        code, out = self.run_program("vaultix-restore", keys=b"not this one\r ")
        self.assertEqual(code, h.WRONG_PASSWORD, h.plain(out))
        self.assertTrue(h.plain(out).endswith(
            "\r\n Wrong password. The disk has not been changed.\r\n"), h.plain(out))
        self.assertEqual(h.read(self.image), cut)

    def test_torn_placement_is_given_back_by_restoring(self):
        # The tenth placement track (2700 to 2717) torn after 5 sectors; the
        # capture stays. Restoring gives the original back (the torn
        # track's originals have their images in the tracks above) and
        # shreds the capture; securing then starts afresh.
        code, out = self.run_program("vaultix", extra=faults.fault_env(
            self.image, tear=(11, 5, 0)))
        self.assertEqual(code, -signal.SIGKILL, h.plain(out))
        self.assertEqual(len(os.listdir(self.drive_c)), 1)
        code, out = self.run_program("vaultix-restore")
        self.assertEqual(code, 0, h.plain(out))
        self.assertEqual(sectors(h.read(self.image), 0, 2764), sectors(self.plain, 0, 2764))
        self.assertEqual(os.listdir(self.drive_c), [])
        code, out = self.run_program("vaultix")
        self.assertEqual(code, 0, h.plain(out))
        self.assertIn("Encrypting", h.plain(out))
        self.assert_secured()


BOOT_LOST = " Unreadable boot sector replaced: boot code, serial number and label are lost.\r\n"


class LostBootSectorTest(ResumeFixture):
    """A sector 0 that cannot be read, as a write to it cut off leaves on a
    real floppy: restoring reads the state from the rest of the disk, puts
    a standard boot sector in its place and goes on; a floppy of no image
    under the password is left as it is."""

    def unreadable_boot(self, log=None):
        # Every read of sector 0 fails until the run writes it again; the
        # log shows that the run reads it only four times before: the check
        # before the password and the reading of the floppy's state, each
        # once and once more through the BIOS, which a busy sector would need.
        return faults.fault_env(self.image, sectors="0-0:1:4:r", log=log)

    def assert_standard_boot_sector(self, boot):
        # The parameters as mkfs.fat writes them for a 1.44MB floppy (bytes
        # 11 to 37: sector size up to the drive number), the jump onto the
        # boot code behind the extended fields, and the signature.
        self.assertEqual(boot[11:38], self.plain[11:38])
        self.assertEqual(boot[:2], b"\xEB\x3C")
        self.assertEqual(boot[38], 0x29)
        self.assertNotEqual(boot[62:64], b"\x00\x00")
        self.assertEqual(boot[510:], b"\x55\xAA")

    def restore_with_unreadable_boot(self):
        log = os.path.join(self.dir, "restore.log")
        code, out = self.run_program("vaultix-restore", extra=self.unreadable_boot(log))
        text = h.plain(out)
        transfers = faults.read_log(log)
        boot_write = transfers.index(("w", 0, 1))
        self.assertEqual([t for t in transfers[:boot_write] if t[1:] == (0, 1)],
                         [("r", 0, 1)] * 4)
        return code, text

    def assert_restored_with_standard_boot(self, code, text):
        self.assertEqual(code, 0, text)
        self.assertEqual(text.count(BOOT_LOST), 1, text)
        self.assertIn("Disk restored.", text)
        data = h.read(self.image)
        self.assertEqual(sectors(data, 1, 2764), sectors(self.plain, 1, 2764))
        self.assert_standard_boot_sector(data[:512])
        fsck_code, fsck_out = h.fsck(self.image)
        self.assertEqual(fsck_code, 0, fsck_out)
        self.assertIn("NOTES    TXT", h.mdir(self.image))

    def test_secured_floppy_whose_boot_sector_write_was_torn(self):
        # Restoring's first write, the boot sector's, cut off half way.
        self.secured_image()
        code, out = self.run_program("vaultix-restore",
                                     extra=faults.fault_env(self.image, tear=(1, 0, 256)))
        self.assertEqual(code, -signal.SIGKILL, h.plain(out))
        self.assert_restored_with_standard_boot(*self.restore_with_unreadable_boot())

    def test_half_restored_floppy(self):
        self.cut_restoring(signal.SIGTERM)
        self.assert_restored_with_standard_boot(*self.restore_with_unreadable_boot())

    def test_plain_floppy_is_left_alone(self):
        # Restoring finds no image under the password; securing cannot read
        # the floppy. Neither writes.
        for program, ending in (("vaultix-restore", NOT_SECURED),
                                ("vaultix", "\r\n\r\n Error reading disk!\r\n")):
            with self.subTest(program=program):
                code, out = self.run_program(program, extra=self.unreadable_boot())
                self.assertEqual(code, h.REFUSED, h.plain(out))
                self.assertTrue(h.plain(out).endswith(ending), h.plain(out))
                self.assertEqual(h.read(self.image), self.plain)


class DamagedMediaTest(ResumeFixture):
    """Damage that a floppy can come with: a boot sector of stray bytes, which
    restoring replaces as it does an unreadable one, and damaged image bytes,
    which restoring brings back as they decrypt, telling where the two FAT
    copies then differ."""

    def status(self, key=True):
        """--status of the floppy with the password from a key file, or
        without it: (exit code, standard output)."""
        with open(os.path.join(self.dir, "key.txt"), "wb") as f:
            f.write(PASSWORD + b"\n")
        args = ["--key-file", "key.txt"] if key else ["--no-password"]
        done = subprocess.run([h.exe("vaultix"), "--status"] + args + ["floppy.img"],
                              capture_output=True, env=h.base_env(self.env()), cwd=self.dir,
                              timeout=120)
        return done.returncode, done.stdout.decode("latin-1")

    def restored_form(self):
        """The floppy as a restore leaves it: the plain sectors up to 2764
        and the top of the image above."""
        with open(self.image, "wb") as f:
            f.write(self.plain)
        self.secured_image()
        data = bytearray(h.read(self.image))
        data[:2765 * 512] = self.plain[:2765 * 512]
        return bytes(data)

    def test_boot_sector_of_stray_bytes(self):
        self.secured_image()
        secured = h.read(self.image)
        told = (" Restoring replaces it with a standard boot sector: boot code, serial number "
                "and label are lost.\n The disk is not finished. To finish it, run "
                "vaultix-restore floppy.img with the same password.\n")
        cases = [("secured", secured, "floppy.img: securing or restoring cut off, its boot "
                  "sector damaged\n" + told),
                 ("restored", self.restored_form(), "floppy.img: restored, its boot sector "
                  "damaged\n Sectors 1 to 2764 of 2764 hold the original (100%).\n" + told)]
        # The replacement's own write torn 30 bytes in leaves its start in
        # front of the stray bytes: that is no boot sector either.
        cases.append(("torn replacement", secured, cases[0][2]))
        for name, floppy, report in cases:
            with self.subTest(name):
                garbage = os.urandom(512)
                if name == "torn replacement":
                    with open(self.image, "wb") as f:
                        f.write(garbage + floppy[512:])
                    code, out = self.run_program("vaultix-restore", extra=faults.fault_env(
                        self.image, tear=(1, 0, 30)))
                    self.assertEqual(code, -signal.SIGKILL, h.plain(out))
                    garbage = h.read(self.image)[:512]
                    self.assertEqual(garbage[:11], b"\xEB\x3C\x90VAULTIX ")
                with open(self.image, "wb") as f:
                    f.write(garbage + floppy[512:])
                damaged = h.read(self.image)
                self.assertEqual(self.status(), (0, report))
                # Under another password nothing opens, and nothing is written.
                code, out = self.run_program("vaultix-restore", keys=b"not this one\r ")
                self.assertEqual(code, h.REFUSED, h.plain(out))
                self.assertTrue(h.plain(out).endswith(NOT_SECURED), h.plain(out))
                self.assertEqual(h.read(self.image), damaged)
                code, out = self.run_program("vaultix-restore")
                text = h.plain(out)
                self.assertEqual(code, 0, text)
                self.assertEqual(text.count(" Damaged boot sector replaced: boot code, serial "
                                            "number and label are lost.\r\n"), 1, text)
                self.assertIn("Disk restored.", text)
                self.assertNotIn("damage in its FAT", text)
                data = h.read(self.image)
                self.assertEqual(sectors(data, 1, 2764), sectors(self.plain, 1, 2764))
                LostBootSectorTest.assert_standard_boot_sector(self, data[:512])
                fsck_code, fsck_out = h.fsck(self.image)
                self.assertEqual(fsck_code, 0, fsck_out)
                self.assertIn("NOTES    TXT", h.mdir(self.image))
                self.assertEqual(self.status(), (0, "floppy.img: a plain FAT12 disk, restored\n"))
                # A serial number and label set in the replacement later are
                # the user's, no damage.
                data = bytearray(h.read(self.image))
                data[39:54] = b"\x12\x34\x56\x78LETTERS    "
                with open(self.image, "wb") as f:
                    f.write(data)
                self.assertEqual(self.status(), (0, "floppy.img: a plain FAT12 disk, restored\n"))

    def test_damaged_image_bytes(self):
        # (image sector, byte) pairs changed; the FAT sectors that then
        # differ, or None where the damage lies beyond the FATs' reach.
        cases = [("a byte of the first FAT head", [(115, 1)], "1 and 10"),
                 ("a byte of the second FAT head", [(124, 0)], "1 and 10"),
                 ("three bytes in a FAT sector", [(117, 10), (117, 200), (117, 400)],
                  "3 and 12"),
                 ("bytes in two FAT sectors", [(116, 30), (131, 7)], "2 and 11, 8 and 17"),
                 ("three bytes in a data sector", [(1000, 3), (1000, 100), (1000, 511)], None)]
        for name, damage, fat_sectors in cases:
            with self.subTest(name):
                with open(self.image, "wb") as f:
                    f.write(self.plain)
                self.secured_image()
                data = bytearray(h.read(self.image))
                for sector, byte in damage:
                    data[sector * 512 + byte] ^= 0x24
                with open(self.image, "wb") as f:
                    f.write(data)
                damaged = bytes(data)
                # The image opens (this fixture carries no copy).
                code, report = self.status()
                self.assertEqual(code, 0)
                self.assertTrue(report.startswith(
                    "floppy.img: secured, its wipe or restoring copy cut off\n"), report)
                code, out = self.run_program("vaultix-restore", keys=b"not this one\r ")
                self.assertEqual(code, h.WRONG_PASSWORD, h.plain(out))
                self.assertIn("Wrong password.", h.plain(out))
                self.assertEqual(h.read(self.image), damaged)
                code, out = self.run_program("vaultix-restore")
                text = h.plain(out)
                self.assertEqual(code, 0, text)
                self.assertIn("Disk restored.", text)
                line = h.wrapped(" The disk came back with damage in its FAT sectors %s; "
                                 "fsck.fat can mend them." % fat_sectors)
                if fat_sectors is None:
                    self.assertNotIn("damage in its FAT", text)
                else:
                    self.assertEqual(text.count(line), 1, text)
                    self.assertTrue(text.endswith(
                        "restored.\r\n" + line + "\r\n\r\n Disk restored.\r\n\r\n Thank you for "
                        "using this program by Orlimund.\r\n"), text)
                # Each damaged byte spoils its own plaintext byte and the next.
                restored = h.read(self.image)
                spoiled = {(s - 114) * 512 + b + d for s, b in damage for d in (0, 1)}
                for at in range(512, 2765 * 512):
                    if at not in spoiled and restored[at] != self.plain[at]:
                        self.fail("byte %d restored wrong" % at)


class TrackTransferTest(ResumeFixture):
    """Capture, placement, the system-area rebuild and restoring move whole
    tracks: no transfer crosses a track boundary, and every one starts at a
    track's first sector but for those at sector 1 and 115, where the
    sectors before belong to no transfer of the phase."""

    def transfers(self, program):
        log = os.path.join(self.dir, program + ".log")
        code, out = self.run_program(program, extra=faults.fault_env(self.image, log=log))
        self.assertEqual(code, 0, h.plain(out))
        return [e for e in faults.read_log(log) if e[0] in "rw"]

    def assert_track_aligned(self, transfers):
        for kind, first, count in transfers:
            self.assertEqual(first // TRACK, (first + count - 1) // TRACK, (kind, first, count))
            if first % TRACK != 0:
                # Placement writes the end of the disk, from 2765, apart.
                self.assertIn(first, (1, 115, 2765), (kind, first, count))

    def test_securing_and_restoring_move_whole_tracks(self):
        secure = self.transfers("vaultix")
        # From the capture's first read to the rebuild's last write, that of
        # the small volume's boot sector. The checks read the volume and the
        # disk's first track before: the capture's first read is the last of
        # track 0 before the placement's first write.
        first_write = secure.index(("w", 2862, 17))
        start = first_write - secure[first_write::-1].index(("r", 0, TRACK))
        end = len(secure) - 1 - secure[::-1].index(("w", 0, 1))
        loops = secure[start:end + 1]
        self.assert_track_aligned(loops)
        reads = [t for t in loops if t[0] == "r"]
        writes = [t for t in loops if t[0] == "w"]
        # The capture's 160 tracks, and sector 0 before the busy mark goes
        # on and before the rebuild.
        self.assertEqual(len(reads), 162)
        # The top track, then the mark on, the rest of the placement from
        # the top, the rebuilding mark, the FATs and the root directory, the
        # total of 115 under the mark, the mark off (the FAT size, then the
        # number).
        self.assertEqual(writes[:3], [("w", 2862, 17), ("w", 0, 1), ("w", 2844, 18)])
        self.assertEqual(writes[-7:], [("w", 115, 11), ("w", 0, 1), ("w", 1, 17),
                                       ("w", 18, 15), ("w", 0, 1), ("w", 0, 1), ("w", 0, 1)])
        self.assertEqual(len(writes), 155 + 2 + 5)
        restore = self.transfers("vaultix-restore")
        # The password test reads track 6 as well; the check that the
        # floppy is the same one reads it for the loop.
        loop = restore[len(restore) - 1 - restore[::-1].index(("r", 108, TRACK)):]
        # The last read: sector 0 and the restored FATs read back (from
        # track 0's start, in one read on Linux).
        self.assertEqual(loop[-1:], [("r", 0, 19)])
        loop = loop[:-1]
        self.assert_track_aligned(loop)
        self.assertEqual(sum(1 for t in loop if t[0] == "r"), 154)
        # Track 6 in two writes, then the last write: the original boot sector.
        self.assertEqual(sum(1 for t in loop if t[0] == "w"), 155 + 1)
        self.assertEqual([t for t in loop if t[0] == "w"][-1], ("w", 0, 1))
        self.assert_restored()
        print("\ntransfers: securing %d (%d reads, %d writes), of them capture, placement "
              "and rebuild %d; restoring %d (%d reads, %d writes)" % (
                  len(secure), sum(t[0] == "r" for t in secure),
                  sum(t[0] == "w" for t in secure), len(loops), len(restore),
                  sum(t[0] == "r" for t in restore), sum(t[0] == "w" for t in restore)))


if __name__ == "__main__":
    unittest.main()
