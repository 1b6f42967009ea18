"""Floppies between the Windows programs and the DOS program under FreeDOS
(QEMU): one secured on Windows restores under DOS by the copy on it, and one
secured under DOS restores on Windows."""

import os
import sys
import unittest

import winmachine as w
from winmachine import WINE, setUpModule, tearDownModule  # noqa: F401 (the fixture)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dos"))
import dosmachine as dm  # noqa: E402
import securedlayout as layout  # noqa: E402
from dosruns import PASSWORD, DosFixture, read, restoring_copy, sample_files  # noqa: E402



@dm.require_machine
class WindowsAndFreeDos(DosFixture):
    def key(self):
        return WINE.key_file("freedos-key.txt", PASSWORD, "\n")

    def test_secured_on_windows_restored_under_freedos(self):
        floppy = self.path("b.img")
        dm.make_floppy(floppy, sample_files())
        plain = read(floppy)
        status, out, err = WINE.run("vaultix", ["--key-file", self.key(),
                                                w.Wine.windows_path(floppy)])
        self.assertEqual(status, 0, out + err)
        secured = read(floppy)
        layout.check_secured(self, secured, plain, PASSWORD.encode(),
                             restoring_copy(dm.dos_executable()))
        # A: holds no VAULTIX.EXE: the floppy's own copy runs from B:.
        self.restore_and_check(floppy, plain, secured, command="B:\\VAULTIX.EXE B:",
                               programs=[])

    def test_secured_under_freedos_restored_on_windows(self):
        floppy, plain, secured = self.secured_sample()
        status, out, err = WINE.run("vaultix-restore", ["--key-file", self.key(),
                                                        w.Wine.windows_path(floppy)])
        self.assertEqual(status, 0, out + err)
        self.assertIn("Disk restored.", out + err)
        layout.check_restored(self, read(floppy), plain, secured)


if __name__ == "__main__":
    unittest.main()
