"""Securing and restoring under FreeDOS with the DOS executable: a real
mkfs.fat floppy in B:, the capture file on C:, the re-insert prompt answered
with and without swapping the disk, the copy on the floppy restoring it, a
DIR of the secured floppy and its copy's restore in the same DOS session, the
wrong-password guard and a write-protected disk."""

import subprocess
import time
import unittest

import dosmachine as dm
import securedlayout as layout
from dosmachine import require_machine
from dosruns import (CYAN, PASSWORD, REINSERT, WHITE, YELLOW, DosFixture, read,
                     restoring_copy, sample_files)


@require_machine
class SecureUnderDosTest(DosFixture):
    """One securing run per way of answering the re-insert prompt, each
    checked against the layout and then restored by the copy it left."""

    def secure_and_check(self, swap, redirect=""):
        floppy, plain, secured = self.secured_sample(swap, redirect)
        screen = self.last_screen
        self.assertEqual(screen.colour_of("The data on your disk has been encrypted and hidden."),
                         WHITE)
        self.assertEqual(screen.colour_of("The disk is secure."), CYAN)
        self.assertEqual(screen.colour_of("Thank you for using this program by Orlimund."), WHITE)
        layout.check_secured(self, secured, plain, PASSWORD.encode(),
                             restoring_copy(dm.dos_executable()))
        # The capture file is gone from C:.
        self.assertEqual([n for n in dm.list_hard_disk(self.last_machine.hard_disk)
                          if n.upper().startswith("TMP")], [])
        return floppy, plain, secured

    def test_secure_swapping_then_restore_from_the_copy(self):
        screen = self.restore_and_check(*self.secure_and_check(swap=True), swap=True)
        # The copy that ran was on the floppy, and the restore overwrote it.
        self.assertEqual(screen.colour_of(
            "Done. This program has self-destructed and the disk has been restored."), WHITE)

    def test_reinsert_answered_without_swapping_output_redirected(self):
        disk = self.secure_and_check(swap=False, redirect=" > C:\\OUT.TXT")
        # Standard output went to the file, in DOS's text form; the screen
        # kept only the colour printer's texts.
        output = subprocess.run(["mtype", "-i", dm.hard_disk_target(self.last_machine.hard_disk),
                                 "::/OUT.TXT"], check=True, stdout=subprocess.PIPE).stdout
        self.assertTrue(output.startswith(b"\r\n\r\n Encrypting 1.44MB disk...\r\n"), output)
        for text in (b"\r\n\r\n Now securing disk with encrypted data...\r\n",
                     b"\r\n\r\n Updating system area...\r\n",
                     b"\r\n Creating VAULTIX.EXE on floppy...\r\n", b" Percent done: 100  \r"):
            self.assertIn(text, output)
        self.assertEqual(output.count(b"\n"), output.count(b"\r\n"))
        self.assertIsNone(self.last_screen.find("Encrypting"))
        self.restore_and_check(*disk, swap=False)

    def test_dir_after_securing_sees_the_small_volume_and_its_copy_restores(self):
        # The wipe and the copy reach the floppy through the BIOS, past DOS.
        # In the same session, the disk never swapped, DIR must show the
        # small volume as the run left it, none of the old files, and DOS
        # must load the floppy's copy from it, which restores the disk.
        floppy, plain = self.sample_floppy()
        machine = self.start_securing(floppy, ["A:\\VAULTIX.EXE B:", "DIR B:",
                                               "B:\\VAULTIX.EXE B:"])
        self.answer_reinsert(machine, floppy, swap=False)
        text = machine.wait_for("Enter the password:", 300).text()
        run, _, listing = text.partition(" Volume in drive B")
        self.assertTrue(run.rstrip().endswith(dm.EXIT_MARK + "0"), text)
        listing = listing.partition(dm.EXIT_MARK)[0]
        self.assertIn("Directory of B:\\", listing)
        program = read(dm.dos_executable())
        clusters = -(-len(program) // 512)
        self.assertRegex(listing, r"\nVAULTIX +EXE +%s " % format(len(program), ","))
        self.assertRegex(listing, r" 1 file\(s\) +%s bytes" % format(len(program), ","))
        self.assertRegex(listing, r" %s bytes free" % format((82 - clusters) * 512, ","))
        for name, _ in sample_files():
            self.assertNotIn(name.split(".")[0], listing)
        secured = read(floppy)
        layout.check_secured(self, secured, plain, PASSWORD.encode(),
                             restoring_copy(dm.dos_executable()))
        machine.type(PASSWORD + "\r")
        # The restore's own prompt, below its password prompt: securing's
        # may still be on the screen.
        deadline = time.time() + dm.BUSY_MACHINE_SECONDS
        while True:
            screen = machine.screen()
            asked, prompt = screen.find("Enter the password:"), screen.find(REINSERT)
            if asked is not None and prompt is not None and prompt[0] > asked[0]:
                break
            self.assertLess(time.time(), deadline, screen.text())
            time.sleep(0.25)
        machine.type(" ")
        screen = machine.wait_for("VX-DONE", 300)
        self.assertTrue(screen.text().partition("VX-DONE")[0].rstrip().endswith(
            dm.EXIT_MARK + "0"), screen.text())
        self.assertEqual(screen.colour_of(
            "Done. This program has self-destructed and the disk has been restored."), WHITE)
        machine.stop()
        layout.check_restored(self, read(floppy), plain, secured)

    def test_wrong_password_leaves_the_disk_secured(self):
        floppy, _, secured = self.secured_sample()
        machine = self.restore(floppy, "B:\\VAULTIX.EXE B:", password="Quill 88 harbor")
        code, screen = machine.wait_exit(120)
        self.assertEqual(code, 1)
        self.assertEqual(screen.colour_of("Wrong password. The disk has not been changed."),
                         YELLOW)
        machine.stop()
        self.assertEqual(read(floppy), secured)


@require_machine
class CopyLengthTest(DosFixture):
    """The copy is the program's own file whatever its length, up to what the
    small volume holds; a longer file is refused before the password."""

    def padded_program(self, size):
        program = read(dm.dos_executable())
        self.assertLessEqual(len(program), size)
        path = self.path("VAULTIX-%d.EXE" % size)
        with open(path, "wb") as f:
            f.write(program + bytes(size - len(program)))
        return path

    def test_copy_of_any_length(self):
        # The program padded to whole sectors, and to the largest that fits,
        # the small volume's 82 sectors (the unpadded one, whose last sector
        # is written in part, is what every other securing run copies).
        whole_sectors = -(-len(read(dm.dos_executable())) // 512) * 512
        for size in (whole_sectors, 41984):
            with self.subTest(size=size):
                floppy, plain = self.sample_floppy("b-%d.img" % size)
                program = self.padded_program(size)
                code, screen, _ = self.secure(floppy, programs=[("VAULTIX.EXE", program)])
                self.assertEqual(code, 0, screen.text())
                layout.check_secured(self, read(floppy), plain, PASSWORD.encode(),
                                     restoring_copy(program))

    def test_program_too_large_for_the_small_volume(self):
        floppy, plain = self.sample_floppy()
        machine = self.machine("A:\\VAULTIX.EXE B:", floppy,
                               [("VAULTIX.EXE", self.padded_program(41985))])
        code, screen = machine.wait_exit(120)
        self.assertEqual(code, 1)
        self.assertEqual(screen.colour_of("Error opening file!"), YELLOW)
        self.assertIsNone(screen.find("Enter your password"))
        machine.stop()
        self.assertEqual(read(floppy), plain)


@require_machine
class WriteProtectedTest(DosFixture):
    def test_write_protected_disk_is_refused_at_the_retry_prompt(self):
        # A abandons at once; R resets the drive through the BIOS and tries
        # once more, which fails the same way.
        for answer in ("a", "r"):
            with self.subTest(answer=answer):
                floppy, plain = self.sample_floppy("b-%s.img" % answer)
                machine = self.start_securing(floppy, b_readonly=True)
                screen = machine.wait_for("Press R to retry, A to abort.", 240)
                # DOS's own "Abort, Retry, Fail?" never shows: the program answers.
                self.assertIsNone(screen.find("Abort, Retry"))
                self.assertEqual(
                    screen.colour_of("Error writing disk, disk not ready, or other error."),
                    YELLOW)
                self.assertEqual(screen.colour_of("Press R to retry, A to abort."), YELLOW)
                machine.type(answer)
                code, screen = machine.wait_exit(120)
                self.assertEqual(code, 1)
                self.assertEqual(screen.colour_of("Error writing disk!"), YELLOW)
                self.assertEqual(screen.text().count("Press R to retry"), 1)
                machine.stop()
                self.assertEqual(read(floppy), plain)
                # Placement had begun: the capture file stays on C: and the
                # last message says where.
                kept = [n for n in dm.list_hard_disk(machine.hard_disk)
                        if n.upper().startswith("TMP")]
                self.assertEqual(len(kept), 1)
                self.assertIsNotNone(screen.find("The encrypted data is kept in C:\\%s."
                                                 % kept[0]), screen.text())


if __name__ == "__main__":
    unittest.main()
