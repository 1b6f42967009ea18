"""The password entry under FreeDOS, on the real screen: a cursor key in the
middle of the entry is dropped whole, and securing asks twice, refusing
entries that differ before anything is written."""

import unittest

import dosmachine as dm
import securedlayout as layout
from dosmachine import require_machine
from dosruns import (AGAIN, CYAN, GREY, PASSWORD, YELLOW, DosFixture, Key, read,
                     restoring_copy)

MISMATCH = "Passwords do not match. The disk has not been changed."


@require_machine
class PasswordUnderDosTest(DosFixture):
    def test_cursor_key_in_the_middle_is_dropped(self):
        # Left arrives from the enhanced keyboard's own block: 0xE0 and its
        # scan code, one key press that is neither stored nor ends the entry.
        floppy, plain = self.sample_floppy()
        code, screen, _ = self.secure(floppy, password=["sec", Key("left"), "ret\r"])
        self.assertEqual(code, 0, screen.text())
        layout.check_secured(self, read(floppy), plain, b"secret",
                             restoring_copy(dm.dos_executable()))

    def test_entries_that_differ_change_nothing(self):
        floppy, plain = self.sample_floppy()
        machine = self.machine("A:\\VAULTIX.EXE B:", floppy)
        machine.wait_for("Enter your password", 60)
        machine.type("abc\r")
        machine.wait_for(AGAIN, 60)
        machine.type("abd\r")
        code, screen = machine.wait_exit(60)
        machine.stop()
        self.assertEqual(code, 1, screen.text())
        self.assertEqual(screen.colour_of(AGAIN + " ***"), GREY)
        row, column = screen.find(AGAIN)
        self.assertEqual(screen.line(row), "   " + AGAIN + " ***")
        self.assertEqual(screen.colour_of(MISMATCH), YELLOW)
        self.assertEqual(screen.find(MISMATCH), (row + 1, 1))
        self.assertEqual(read(floppy), plain)
        self.assertEqual([n for n in dm.list_hard_disk(machine.hard_disk)
                          if n.upper().startswith("TMP")], [])

    def test_redirected_input_gives_the_password_once(self):
        # The keys of a file: no second entry, and the end of the file
        # answers the re-insert prompt.
        floppy, plain = self.sample_floppy()
        keys = self.path("KEYS.TXT")
        with open(keys, "wb") as f:
            f.write(PASSWORD.encode() + b"\r")
        machine = self.machine("A:\\VAULTIX.EXE B: < A:\\KEYS.TXT", floppy,
                               programs=[("VAULTIX.EXE", dm.dos_executable()),
                                         ("KEYS.TXT", keys)])
        code, screen = machine.wait_exit(240)
        machine.stop()
        self.assertEqual(code, 0, screen.text())
        self.assertIsNone(screen.find(AGAIN))
        self.assertEqual(screen.colour_of("The disk is secure."), CYAN)
        layout.check_secured(self, read(floppy), plain, PASSWORD.encode(),
                             restoring_copy(dm.dos_executable()))


if __name__ == "__main__":
    unittest.main()
