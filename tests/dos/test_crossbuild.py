"""Floppies cross between the builds: one secured under DOS is restored by
the Linux restoring variant, one secured on Linux is restored under DOS by
the DOS restoring variant started from A:."""

import os
import sys
import unittest

import dosmachine as dm
import securedlayout as layout
from dosmachine import require_machine
from dosruns import PASSWORD, REINSERT, DosFixture, read, restoring_copy, sample_files

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402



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

    def test_damaged_media_restored_under_dos(self):
        # A Linux-secured floppy whose sector 0 holds stray bytes and whose
        # image has a damaged byte in the first FAT head and three in a FAT
        # sector: the DOS restoring variant opens it, puts a standard boot
        # sector in place, and tells which FAT sectors came back damaged.
        floppy = self.path("b.img")
        dm.make_floppy(floppy, sample_files())
        plain = read(floppy)
        code, output = harness.run([linux_program("vaultix"), "A:"],
                                   keys=PASSWORD.encode() + b"\r", env=self.linux_env(floppy),
                                   cwd=self.workdir, timeout=120)
        self.assertEqual(code, 0, harness.plain(output))
        data = bytearray(read(floppy))
        data[:512] = os.urandom(512)
        damage = [(115, 1), (117, 10), (117, 200), (117, 400)]
        for sector, byte in damage:
            data[sector * 512 + byte] ^= 0x24
        with open(floppy, "wb") as f:
            f.write(data)
        machine = self.restore(floppy, "A:\\VAULTIX.EXE B:",
                               programs=[("VAULTIX.EXE", dm.dos_executable(restoring=True))])
        machine.wait_for(REINSERT, 240)
        machine.eject_b()
        machine.insert_b(floppy)
        machine.monitor("sendkey spc")
        code, screen = machine.wait_exit(240)
        machine.stop()
        text = screen.text()
        self.assertEqual(code, 0, text)
        self.assertIn("Disk restored.", text)
        self.assertIn("boot sector replaced", text)
        self.assertIn("damage in its FAT sectors 1 and 10, 3 and 12;", text)
        restored = read(floppy)
        spoiled = {(s - 114) * 512 + b + d for s, b in damage for d in (0, 1)}
        wrong = [at for at in range(512, 2765 * 512)
                 if at not in spoiled and restored[at] != plain[at]]
        self.assertEqual(wrong, [])
        self.assertEqual(restored[510:512], b"\x55\xaa")
        self.assertEqual(restored[11:38], plain[11:38])


if __name__ == "__main__":
    unittest.main()
