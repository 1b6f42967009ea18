"""The DOS build under DOSBox's own DOS, where the absolute disk services
report success and move nothing: securing and restoring through the BIOS and
the program's own file services give the disk that FreeDOS gives, either
build restores it, a wrong password changes nothing, and a run that changed
the floppy says to mount the image again."""

import os
import sys
import unittest

from dosboxmachine import DosBox, HERE

sys.path.append(os.path.join(HERE, "..", "dos"))
sys.path.append(os.path.join(HERE, "..", "e2e"))
import dosmachine as dm  # noqa: E402
import harness  # noqa: E402
import securedlayout as layout  # noqa: E402
from dosruns import PASSWORD, DosFixture, read, restoring_copy, sample_files  # noqa: E402

KEYS = PASSWORD.encode() + b"\r "  # the password, then a key at the re-insert prompt
REMOUNT = ("Mount the floppy image again (imgmount a <image> -t floppy) before you use drive A: "
           "in this session.")
REMOUNT_RESTORED = ("Mount the floppy image again (imgmount) before you use drive A:; until then, "
                    "files copied to A: can overwrite the restored ones.")
COPY_BYTES = bytes(range(251)) * 400  # 100,400 bytes: more than the small volume holds
REFUSED = "This DOS does not give VAULTIX direct access to the floppy."


def linux_program(name):
    path = os.path.join(dm.BUILD, name)
    if not os.path.isfile(path):
        raise unittest.SkipTest("the Linux program is not built: " + path)
    return path


class DosBoxTest(unittest.TestCase):
    def setUp(self):
        self.box = DosBox(self)
        self.box.put_programs()
        self.floppy = os.path.join(self.box.workdir, "a.img")
        dm.make_floppy(self.floppy, sample_files())
        self.plain = read(self.floppy)

    def secure(self):
        run = self.box.run(self.floppy, "VAULTIX.EXE A:", KEYS)
        self.assertEqual(run.code, 0, run.text())
        self.assertTrue(run.shows("The disk is secure."), run.text())
        self.assertTrue(run.shows(REMOUNT), run.text())
        secured = read(self.floppy)
        layout.check_secured(self, secured, self.plain, PASSWORD.encode(),
                             restoring_copy(dm.dos_executable()))
        self.assertEqual([n for n in self.box.files() if n.upper().startswith("TMP")], [])
        return secured

    def restore(self, command, secured):
        run = self.box.run(self.floppy, command, PASSWORD.encode() + b"\r ")
        self.assertEqual(run.code, 0, run.text())
        self.assertTrue(run.shows("Disk restored."), run.text())
        self.assertTrue(run.shows(REMOUNT_RESTORED), run.text())
        self.assertFalse(run.shows(REMOUNT), run.text())
        layout.check_restored(self, read(self.floppy), self.plain, secured)

    def run_on_linux(self, program):
        """The Linux program run on the floppy, the password typed once; it
        must succeed."""
        drive_c = os.path.join(self.box.workdir, "linux-c")
        os.makedirs(drive_c)
        code, output = harness.run([linux_program(program), "A:"],
                                   keys=PASSWORD.encode() + b"\r",
                                   env={"VAULTIX_A": self.floppy, "VAULTIX_C": drive_c},
                                   cwd=self.box.workdir, timeout=120)
        self.assertEqual(code, 0, harness.plain(output))

    def test_secured_then_restored_by_the_floppys_copy(self):
        self.restore("A:\\VAULTIX.EXE A:", self.secure())

    def test_secured_then_restored_by_the_restoring_variant(self):
        self.restore("SPARE\\VAULTIX.EXE A:", self.secure())

    def test_secured_on_linux_restored_by_the_floppys_copy(self):
        self.run_on_linux("vaultix")
        self.restore("A:\\VAULTIX.EXE A:", read(self.floppy))

    def test_secured_there_restored_on_linux(self):
        secured = self.secure()
        self.run_on_linux("vaultix-restore")
        layout.check_restored(self, read(self.floppy), self.plain, secured)

    def test_wrong_password_leaves_the_image_byte_identical(self):
        secured = self.secure()
        for command in ("A:\\VAULTIX.EXE A:", "SPARE\\VAULTIX.EXE A:"):
            with self.subTest(command=command):
                run = self.box.run(self.floppy, command, b"Quill 88 harbor\r ")
                self.assertEqual(run.code, 1, run.text())
                self.assertTrue(run.shows("Wrong password. The disk has not been changed."),
                                run.text())
                # Nothing was written: DOSBox's view still holds.
                self.assertFalse(run.shows("imgmount"), run.text())
                self.assertEqual(read(self.floppy), secured)

    def test_copy_to_a_after_securing_in_the_same_session_stays_in_the_small_volume(self):
        # DOSBox still reads the floppy with the whole disk's geometry; every
        # cluster past the small volume's is bad in its FAT, so the COPY
        # finds only the small volume's few free clusters.
        self.box.put("COPYME.BIN", COPY_BYTES)
        run = self.box.run(self.floppy, "VAULTIX.EXE A:", KEYS,
                           after=["COPY C:\\COPYME.BIN A:\\", "DIR A:"])
        self.assertEqual(run.code, 0, run.text())
        self.assertTrue(run.shows("The disk is secure."), run.text())
        copied = read(self.floppy)
        program = os.path.getsize(dm.dos_executable())
        room = (82 - -(-program // 512)) * 512
        self.assertLessEqual(len(harness.mread(self.floppy, "COPYME.BIN")), room)
        # The hidden data, sector 0 and the copy are untouched: the floppy's
        # own copy restores the disk.
        self.assertEqual(layout.sectors(copied, 0, 0), self.secured_boot())
        key = layout.refcipher.derive_key(PASSWORD.encode())
        self.assertEqual(layout.sectors(copied, *layout.IMAGE),
                         layout.refcipher.encrypt(key, layout.sectors(self.plain,
                                                                      *layout.CAPTURED)))
        self.restore("A:\\VAULTIX.EXE A:", copied)

    def secured_boot(self):
        boot = bytearray(self.plain[:512])
        boot[19:21] = (115).to_bytes(2, "little")
        return bytes(boot)

    def test_copy_to_a_after_restoring_and_mounting_again_keeps_the_files(self):
        # The closing line's advice: a new mount reads the restored volume.
        self.restore("A:\\VAULTIX.EXE A:", self.secure())
        self.box.put("COPYME.BIN", COPY_BYTES)
        run = self.box.run(self.floppy, "COPY C:\\COPYME.BIN A:\\")
        self.assertEqual(run.code, 0, run.text())
        self.assertEqual(harness.mread(self.floppy, "COPYME.BIN"), COPY_BYTES)
        for name, data in sample_files():
            self.assertEqual(harness.mread(self.floppy, name), data, name)
        code, out = harness.fsck(self.floppy)
        self.assertEqual(code, 0, out)

    def test_drive_b_works_as_the_bioss_second_drive_and_is_told_otherwise(self):
        # DOSBox's B: is no BIOS drive: the run says which mount reaches it.
        run = self.box.run(self.floppy, "VAULTIX.EXE B:", KEYS, mount='imgmount b "%s" -t floppy')
        self.assertEqual(run.code, 1, run.text())
        self.assertTrue(run.shows(REFUSED), run.text())
        self.assertTrue(run.shows("Under DOSBox, mount the image for B: as the BIOS's drive "
                                  "alone: imgmount 1 <image> -t floppy -fs none."), run.text())
        self.assertEqual(read(self.floppy), self.plain)
        # That mount secures and restores the floppy through the BIOS.
        mount = 'imgmount 1 "%s" -t floppy -fs none'
        run = self.box.run(self.floppy, "VAULTIX.EXE B:", KEYS, mount=mount)
        self.assertEqual(run.code, 0, run.text())
        self.assertTrue(run.shows("The disk is secure."), run.text())
        secured = read(self.floppy)
        layout.check_secured(self, secured, self.plain, PASSWORD.encode(),
                             restoring_copy(dm.dos_executable()))
        run = self.box.run(self.floppy, "SPARE\\VAULTIX.EXE B:", KEYS, mount=mount)
        self.assertEqual(run.code, 0, run.text())
        self.assertTrue(run.shows("Disk restored."), run.text())
        layout.check_restored(self, read(self.floppy), self.plain, secured)

    def test_securing_an_already_secure_floppy_changes_nothing(self):
        secured = self.secure()
        run = self.box.run(self.floppy, "VAULTIX.EXE A:", KEYS)
        self.assertEqual(run.code, 0, run.text())
        self.assertTrue(run.shows("The disk is already secure."), run.text())
        self.assertFalse(run.shows("imgmount"), run.text())
        self.assertEqual(read(self.floppy), secured)


@dm.require_machine
class SameDiskAsFreeDosTest(DosFixture):
    """The floppy secured under DOSBox equals the one FreeDOS secures from the
    same plain floppy, but for the copy's date and time in the directory."""

    def test_dosbox_and_freedos_secure_alike(self):
        box = DosBox(self)
        box.put("VAULTIX.EXE", dm.dos_executable())
        floppy = self.path("b.img")
        dm.make_floppy(floppy, sample_files())
        plain = read(floppy)
        under_box = os.path.join(box.workdir, "a.img")
        with open(under_box, "wb") as f:
            f.write(plain)
        run = box.run(under_box, "VAULTIX.EXE A:", KEYS)
        self.assertEqual(run.code, 0, run.text())
        code, screen, _ = self.secure(floppy)
        self.assertEqual(code, 0, screen.text())
        ours, theirs = bytearray(read(under_box)), bytearray(read(floppy))
        entry = 19 * 512
        for image in (ours, theirs):
            image[entry + 22:entry + 26] = bytes(4)  # the copy's write time and date
        self.assertEqual(ours, theirs)


if __name__ == "__main__":
    unittest.main()
