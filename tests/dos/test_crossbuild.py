"""Floppies cross between the builds: one secured under DOS is restored by
the Linux restoring variant, one secured on Linux is restored under DOS by
the DOS restoring variant started from A:."""

import os
import sys
import unittest

import dosmachine as dm
import securedlayout as layout
from dosmachine import require_machine
from dosruns import PASSWORD, DosFixture, read, restoring_copy, sample_files

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import recoverfloppies  # noqa: E402



def linux_program(name):
    path = os.path.join(dm.BUILD, name)
    if not os.path.isfile(path):
        raise unittest.SkipTest("the Linux program is not built: " + path)
    return path


@require_machine
class CrossBuildTest(DosFixture):
    def linux_env(self, floppy):
        drive_c = self.path("linux-c")
        os.makedirs(drive_c, exist_ok=True)
        return {"VAULTIX_A": floppy, "VAULTIX_C": drive_c}

    def test_secured_under_dos_restored_on_linux(self):
        floppy, plain, secured = self.secured_sample()
        layout.check_secured(self, secured, plain, PASSWORD.encode(),
                             restoring_copy(dm.dos_executable()))
        code, output = harness.run([linux_program("vaultix-restore"), "A:"],
                                   keys=PASSWORD.encode() + b"\r", env=self.linux_env(floppy),
                                   cwd=self.workdir, timeout=120)
        self.assertEqual(code, 0, harness.plain(output))
        layout.check_restored(self, read(floppy), plain, secured)

    def test_secured_on_linux_restored_under_dos(self):
        floppy = self.path("b.img")
        dm.make_floppy(floppy, sample_files())
        plain = read(floppy)
        code, output = harness.run([linux_program("vaultix"), "A:"],
                                   keys=PASSWORD.encode() + b"\r", env=self.linux_env(floppy),
                                   cwd=self.workdir, timeout=120)
        self.assertEqual(code, 0, harness.plain(output))
        secured = read(floppy)
        # The copy on this floppy is the Linux program, which DOS cannot run:
        # the DOS restoring variant on A: restores it.
        self.restore_and_check(floppy, plain, secured, command="A:\\VAULTIX.EXE B:",
                               programs=[("VAULTIX.EXE", dm.dos_executable(restoring=True))])

    def test_another_builds_floppy_restored_under_dos(self):
        # Secured under other initial chain values, with no copy on it: the
        # DOS restoring variant on A: tries them with the password.
        floppy = self.path("b.img")
        dm.make_floppy(floppy, sample_files())
        plain = read(floppy)
        recoverfloppies.secure_with_constants(floppy, floppy, PASSWORD.encode(), 0x5B, 0x91)
        secured = read(floppy)
        programs = [("VAULTIX.EXE", dm.dos_executable(restoring=True))]
        machine = self.restore(floppy, "A:\\VAULTIX.EXE B:", password="not it at all",
                               programs=programs)
        code, screen = machine.wait_exit(240)
        self.assertEqual(code, 1, screen.text())
        self.assertIn("Wrong password. The disk has not been changed.", screen.text())
        machine.stop()
        self.assertEqual(read(floppy), secured)
        screen = self.restore_and_check(floppy, plain, secured, command="A:\\VAULTIX.EXE B:",
                                        programs=programs)
        self.assertIn("Opened with the initial chain values 0x5B and 0x91 of another build.",
                      screen.text())


if __name__ == "__main__":
    unittest.main()
