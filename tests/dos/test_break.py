"""Control-Break under FreeDOS: a break noticed by DOS ends a securing run
through the program's own handler during the capture; while restoring
rewrites the floppy, one ends the run between two transfers, and the
restoring variant run again finishes the disk. At the password prompt and at
the re-insert prompt, where the program reads the keyboard itself, Ctrl-C
ends the run too: it is never taken as a character or as the key."""

import unittest

import dosmachine as dm
from dosmachine import require_machine
import securedlayout as layout
from powercuts import PowerCutFixture
from dosruns import (AGAIN, PASSWORD, REINSERT, WHITE, YELLOW, DosFixture, read,
                     restoring_copy)

CTRL_C = "ctrl-c"


@require_machine
class BreakTest(DosFixture):
    def test_break_during_capture_ends_the_run(self):
        floppy, plain = self.sample_floppy()
        machine = self.start_securing(floppy)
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

    def test_break_while_restoring_stops_between_transfers(self):
        floppy, plain, secured = self.secured_sample()
        machine = self.restore(floppy, "B:\\VAULTIX.EXE B:")
        machine.wait_for(REINSERT, 240)
        machine.eject_b()
        machine.insert_b(floppy)
        # The break right behind the key that answers the prompt: found at
        # the first block boundary of the sector loop.
        machine.monitor("sendkey spc")
        machine.monitor("sendkey " + CTRL_C)
        code, screen = machine.wait_exit(240)
        self.assertEqual(code, 1, screen.text())
        self.assertEqual(screen.colour_of("Stopped between two transfers."), YELLOW)
        self.assertIsNotNone(screen.find("run the restoring VAULTIX.EXE B:"), screen.text())
        self.assertIsNone(screen.find("Percent done: 100"))
        machine.stop()
        machine = self.restore(floppy, "A:\\VAULTIX.EXE B:",
                               programs=[("VAULTIX.EXE", dm.dos_executable(restoring=True))])
        code, screen = machine.wait_exit(240)
        self.assertEqual(code, 0, screen.text())
        # Run from A:, the restoring variant is still there.
        self.assertEqual(screen.colour_of("Done. The disk has been restored."), WHITE)
        self.assertIsNone(screen.find("self-destructed"), screen.text())
        machine.stop()
        self.assertEqual(read(floppy)[512:2765 * 512], plain[512:2765 * 512])


    def test_break_at_the_password_prompt_ends_the_run(self):
        floppy, plain = self.sample_floppy()
        # Ctrl-C at the first entry, Ctrl-Break at the second.
        for prompt, key in (("Enter your password", CTRL_C), (AGAIN, "ctrl-pause")):
            with self.subTest(prompt=prompt):
                machine = self.machine("A:\\VAULTIX.EXE B:", floppy)
                machine.wait_for("Enter your password", 60)
                if prompt == AGAIN:
                    machine.type(PASSWORD + "\r")
                    machine.wait_for(AGAIN, 60)
                machine.type("abc")
                machine.monitor("sendkey " + key)
                code, screen = machine.wait_exit(60)
                self.assertEqual(code, 1, screen.text())
                self.assertEqual(screen.colour_of("Control-Break pressed! Aborting..."), YELLOW)
                machine.stop()
                self.assertEqual(read(floppy), plain)

    def test_break_at_the_reinsert_prompt_stops_the_run(self):
        floppy, plain = self.sample_floppy()
        machine = self.start_securing(floppy)
        machine.wait_for(REINSERT, 240)
        machine.monitor("sendkey " + CTRL_C)
        code, screen = machine.wait_exit(120)
        self.assertEqual(code, 1, screen.text())
        self.assertEqual(screen.colour_of("Stopped between two transfers."), YELLOW)
        self.assertIsNotNone(screen.find("To finish it, run VAULTIX.EXE B:"), screen.text())
        self.assertIsNone(screen.find("The disk is secure."), screen.text())
        machine.stop()
        # The run it names finishes the disk, with the same drive C:.
        code, text = PowerCutFixture.finish(self, "A:\\VAULTIX.EXE B:", floppy,
                                            [("VAULTIX.EXE", dm.dos_executable())],
                                            hard_disk=machine.hard_disk)
        self.assertEqual(code, 0, text)
        self.assertIn("The disk is secure.", text)
        layout.check_secured(self, read(floppy), plain, PASSWORD.encode(),
                             restoring_copy(dm.dos_executable()))


if __name__ == "__main__":
    unittest.main()
