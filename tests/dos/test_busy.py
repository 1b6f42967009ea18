"""A floppy cut off while it was rewritten in place carries the busy mark in
its boot sector: FreeDOS refuses the volume (DIR B: ends in a critical
error), the securing VAULTIX.EXE refuses it before the password and names
the restoring one, and the restoring VAULTIX.EXE, reading it through the
BIOS, finishes it."""

import os
import subprocess
import sys
import time
import unittest

import dosmachine as dm
from dosmachine import require_machine
from dosruns import PASSWORD, DosFixture, read

sys.path.insert(0, os.path.join(dm.SOURCE, "tests", "e2e"))
import faults  # noqa: E402

SECTOR = 512


@require_machine
class BusyFloppyUnderDosTest(DosFixture):
    def linux_run(self, program, floppy, fault=None):
        env = dict(os.environ, VAULTIX_C=self.path("c"))
        if fault:
            env.update(faults.fault_env(floppy, **fault))
        return subprocess.run([os.path.join(dm.BUILD, program), "--key-file", self.path("key"),
                               floppy], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True).returncode

    def cut_floppy(self, direction):
        """A sample floppy cut off by the Linux programs: (path, plain bytes)."""
        os.makedirs(self.path("c"), exist_ok=True)
        with open(self.path("key"), "w") as f:
            f.write(PASSWORD + "\n")
        floppy, plain = self.sample_floppy(direction + ".img")
        if direction == "restoring":
            self.assertEqual(self.linux_run("vaultix", floppy), 0)
            self.assertEqual(self.linux_run("vaultix-restore", floppy, {"kill": 40}), -9)
        else:
            # Its capture stays on the Linux side: under DOS there is none.
            self.assertEqual(self.linux_run("vaultix", floppy, {"kill": 60}), -9)
        return floppy, plain

    def dir_refused(self, floppy, then=None):
        """DIR B: on the floppy ends in DOS's critical error, answered with
        Fail; then the command `then` runs; returns the screen after it."""
        commands = ["DIR B:"] + ([then] if then else [])
        workdir = self.path("dir-" + os.path.basename(floppy))
        os.mkdir(workdir)
        machine = dm.DosMachine(commands, floppy,
                                programs=[("VAULTIX.EXE", dm.dos_executable())], workdir=workdir)
        self.addCleanup(machine.stop)
        machine.start()
        screen = machine.wait_for("(A)bort", 120)
        self.assertIsNotNone(screen.find("Error reading from drive B"), screen.text())
        # DIR asks again for each part of the volume it tries. A question
        # is open while the screen's last line asks it; it is answered once
        # for each screen that shows it (earlier ones may have scrolled off).
        answered_on, deadline = None, time.time() + 120
        while screen.find("VX-DONE") is None:
            text = screen.text()
            lines = [line for line in text.splitlines() if line.strip()]
            if lines and lines[-1].rstrip().endswith("(F)ail?") and text != answered_on:
                machine.type("f")
                answered_on = text
            self.assertLess(time.time(), deadline, text)
            time.sleep(0.5)
            screen = machine.screen()
        machine.stop()
        return screen.text()

    def restore_with_the_variant(self, floppy):
        machine = self.restore(floppy, "A:\\VAULTIX.EXE B:",
                               programs=[("VAULTIX.EXE", dm.dos_executable(restoring=True))])
        code, screen = machine.wait_exit(300)
        machine.stop()
        self.assertEqual(code, 0, screen.text())
        self.assertIsNotNone(screen.find("Disk restored."), screen.text())

    def test_a_cut_restore_is_refused_by_dos_and_by_securing_and_finished(self):
        floppy, plain = self.cut_floppy("restoring")
        cut = read(floppy)
        text = self.dir_refused(floppy, then="A:\\VAULTIX.EXE B:")
        self.assertIn("This floppy's restoring was cut off. To finish it, run the restoring", text)
        self.assertNotIn("Enter your password", text)
        self.assertEqual(read(floppy), cut)
        self.restore_with_the_variant(floppy)
        self.assertEqual(read(floppy)[:2765 * SECTOR], plain[:2765 * SECTOR])

    def test_a_cut_placement_without_its_capture_is_given_back(self):
        floppy, plain = self.cut_floppy("placing")
        cut = read(floppy)
        self.dir_refused(floppy)
        self.assertEqual(read(floppy), cut)
        self.restore_with_the_variant(floppy)
        self.assertEqual(read(floppy)[:2765 * SECTOR], plain[:2765 * SECTOR])


if __name__ == "__main__":
    unittest.main()
