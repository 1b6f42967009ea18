"""Control-Break under FreeDOS: a break noticed by DOS ends a securing run
through the program's own handler; while restoring holds breaks, one is
dropped and the run carries on."""

import unittest

import dosmachine as dm
from dosmachine import require_machine
from dosruns import AGAIN, PASSWORD, YELLOW, DosFixture, read, sample_files

CTRL_C = "ctrl-c"


@require_machine
class BreakTest(DosFixture):
    def test_break_during_capture_ends_the_run(self):
        floppy = self.path("b.img")
        dm.make_floppy(floppy, sample_files())
        plain = read(floppy)
        machine = self.machine("A:\\VAULTIX.EXE B:", floppy)
        machine.wait_for("Enter your password", 60)
        machine.type(PASSWORD + "\r")
        machine.wait_for(AGAIN, 60)
        machine.type(PASSWORD + "\r")
        # Typed ahead: the password entry does not look for breaks, DOS does
        # at the capture's first output.
        machine.monitor("sendkey " + CTRL_C)
        code, screen = machine.wait_exit(120)
        self.assertEqual(code, 1, screen.text())
        self.assertEqual(screen.colour_of("Control-Break pressed! Aborting..."), YELLOW)
        self.assertIsNone(screen.find("Percent done: 100"))
        machine.stop()
        self.assertEqual(read(floppy), plain)
        self.assertEqual([n for n in dm.list_hard_disk(machine.hard_disk)
                          if n.upper().startswith("TMP")], [])

    def test_break_held_while_restoring_is_dropped(self):
        # The first break answers the re-insert prompt as a key; DOS finds the
        # second while the image is being written back, when breaks are held.
        screen = self.restore_and_check(*self.secured_sample(), keys=(CTRL_C, CTRL_C))
        # DOS echoes the break it noticed; the held handler let it carry on.
        self.assertIsNotNone(screen.find("^C"), screen.text())
        self.assertIsNone(screen.find("Control-Break pressed!"))


if __name__ == "__main__":
    unittest.main()
