"""Floppies cross between the builds. One secured under DOS is secured and
finished for the Linux programs: its status says so, securing it again
writes nothing, the Linux restoring variant restores it, and the Linux
program makes the same disk of the same floppy. One secured on Linux
carries the DOS program as its copy, which restores it under DOS."""

import os
import sys
import unittest

import dosmachine as dm
import securedlayout as layout
from dosmachine import require_machine
from dosruns import PASSWORD, REINSERT, DosFixture, read, restoring_copy

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import recoverfloppies  # noqa: E402

SECTOR = 512


def linux_program(name):
    return dm.require_file(os.path.join(dm.BUILD, name), "the Linux program is not built")


def live_entries(data):
    """The root directory's live entries: name, attributes, first cluster
    and size (dates and times are the machine's)."""
    root = layout.sectors(data, *layout.ROOT)
    entries = [root[i:i + 32] for i in range(0, len(root), 32)]
    return [(e[:11], e[11], e[26:28], e[28:32]) for e in entries if e[0] not in (0, 0xE5)]


@require_machine
class CrossBuildTest(DosFixture):
    def linux_env(self, floppy):
        drive_c = self.path("linux-c")
        os.makedirs(drive_c, exist_ok=True)
        return {"VAULTIX_A": floppy, "VAULTIX_C": drive_c}

    def run_linux(self, name, arguments, floppy, keys=b""):
        code, output = harness.run([linux_program(name)] + arguments, keys=keys,
                                   env=self.linux_env(floppy), cwd=self.workdir, timeout=120)
        return code, harness.plain(output)

    def test_secured_under_dos_on_linux(self):
        floppy, plain, secured = self.secured_sample()
        layout.check_secured(self, secured, plain, PASSWORD.encode(),
                             restoring_copy(dm.dos_executable()))
        key = self.path("key.txt")
        with open(key, "w") as f:
            f.write(PASSWORD + "\n")
        for options in (["--key-file", key], ["--no-password"]):
            with self.subTest(options=options):
                code, text = self.run_linux("vaultix", ["--status"] + options + ["A:"], floppy)
                self.assertEqual(code, 0, text)
                self.assertRegex(text, r": secured\r?\n")
                self.assertNotIn("cut off", text)
        code, text = self.run_linux("vaultix", ["--key-file", key, "A:"], floppy)
        self.assertEqual(code, 0, text)
        self.assertIn("The disk is already secure.", text)
        self.assertEqual(read(floppy), secured, "securing again wrote to the floppy")

        # The Linux program makes the same disk of the same floppy.
        linux = self.path("linux.img")
        with open(linux, "wb") as f:
            f.write(plain)
        code, text = self.run_linux("vaultix", ["--key-file", key, "A:"], linux)
        self.assertEqual(code, 0, text)
        self.assertIn("The disk is secure.", text)
        made = read(linux)
        self.assertEqual(live_entries(made), live_entries(secured))
        differing = [n for n in range(2880)
                     if layout.sectors(made, n, n) != layout.sectors(secured, n, n)
                     and not layout.ROOT[0] <= n <= layout.ROOT[1]]
        self.assertEqual(differing, [], "sectors that differ outside the root directory")

        code, text = self.run_linux("vaultix-restore", ["A:"], floppy,
                                    keys=PASSWORD.encode() + b"\r")
        self.assertEqual(code, 0, text)
        layout.check_restored(self, read(floppy), plain, secured)

    def test_secured_on_linux_restored_under_dos_by_its_own_copy(self):
        floppy, plain = self.sample_floppy()
        code, text = self.run_linux("vaultix", ["A:"], floppy, keys=PASSWORD.encode() + b"\r")
        self.assertEqual(code, 0, text)
        secured = read(floppy)
        # The copy is the DOS program set to restore, its last sector's tail
        # zeros, as securing under DOS leaves it.
        program = restoring_copy(dm.dos_executable())
        layout.check_secured(self, secured, plain, PASSWORD.encode(), program)
        end = 33 * SECTOR + len(program)
        self.assertEqual(secured[end:-(-end // SECTOR) * SECTOR],
                         bytes(-len(program) % SECTOR))
        # A: holds no VAULTIX.EXE: the floppy's own copy runs from B:.
        self.restore_and_check(floppy, plain, secured, command="B:\\VAULTIX.EXE B:",
                               programs=[])

    def test_damaged_media_restored_under_dos(self):
        # A Linux-secured floppy whose sector 0 holds stray bytes and whose
        # image has a damaged byte in the first FAT head and three in a FAT
        # sector: the DOS restoring variant opens it, puts a standard boot
        # sector in place, and tells which FAT sectors came back damaged.
        floppy, plain = self.sample_floppy()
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
        # The standard boot sector goes on under the busy mark, through the
        # BIOS: DOS never reads the floppy's volume again, and no re-insert
        # prompt is shown.
        code, screen = machine.wait_exit(240)
        machine.stop()
        text = screen.text()
        self.assertEqual(code, 0, text)
        self.assertNotIn(REINSERT, text)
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

    def test_another_builds_floppy_restored_under_dos(self):
        # Secured under other initial chain values, with no copy on it: the
        # DOS restoring variant on A: tries them with the password.
        floppy, plain = self.sample_floppy()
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
