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
from dosruns import PASSWORD, DosFixture, read, restoring_copy, sample_files

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

SECTOR = 512


def linux_program(name):
    path = os.path.join(dm.BUILD, name)
    if not os.path.isfile(path):
        raise unittest.SkipTest("the Linux program is not built: " + path)
    return path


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
        floppy = self.path("b.img")
        dm.make_floppy(floppy, sample_files())
        plain = read(floppy)
        code, text = self.run_linux("vaultix", ["A:"], floppy, keys=PASSWORD.encode() + b"\r")
        self.assertEqual(code, 0, text)
        secured = read(floppy)
        # The copy is the DOS program set to restore, its last sector's tail
        # the wipe's last pattern, as securing under DOS leaves it.
        program = restoring_copy(dm.dos_executable())
        layout.check_secured(self, secured, plain, PASSWORD.encode(), program)
        end = 33 * SECTOR + len(program)
        self.assertEqual(secured[end:-(-end // SECTOR) * SECTOR],
                         b"\xF6" * (-len(program) % SECTOR))
        # A: holds no VAULTIX.EXE: the floppy's own copy runs from B:.
        self.restore_and_check(floppy, plain, secured, command="B:\\VAULTIX.EXE B:",
                               programs=[])


if __name__ == "__main__":
    unittest.main()
