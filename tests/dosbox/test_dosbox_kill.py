"""DOSBox killed in the middle of a run under its own DOS, at points found by
watching the image: in the placement, the rebuild of the system area, the
wipe and the copy that the program's own file services write, and in
restoring. Every cut is finished by the program that the run would have
named, a busy floppy mounted as the BIOS's drive alone (imgmount 0 ... -fs
none, as the run's last line says), and the disk comes back whole."""

import os
import sys
import time
import unittest

from dosboxmachine import DosBox, HERE

sys.path.append(os.path.join(HERE, "..", "dos"))
import dosmachine as dm  # noqa: E402
import securedlayout as layout  # noqa: E402
from dosruns import PASSWORD, read, restoring_copy, sample_files  # noqa: E402

KEYS = PASSWORD.encode() + b"\r "
# Tries of one cut point before a kill that always lands too late fails.
ATTEMPTS = 8


def head(floppy):
    """The small volume's sectors, 0 to 114, as the image holds them now."""
    with open(floppy, "rb") as f:
        return f.read(115 * 512)


def boot_total(sectors):
    return int.from_bytes(sectors[19:21], "little") if len(sectors) >= 512 else None


def sector(sectors, number):
    return sectors[number * 512:(number + 1) * 512]


def small_volume(sectors):
    return boot_total(sectors) == 115


def busy(sectors):
    """The busy mark: a FAT of 0 sectors."""
    return sectors[22] == 0


def placing(sectors):
    return busy(sectors) and sectors[18] & 1 == 1


# Points of securing, each the first moment the image shows it: the placing
# mark on, the small volume's total under the rebuilding mark, each pass of
# the wipe begun, the copy being written (the wipe file, discarded, never
# reaches the directory). The copy's
# entry reaches the image together with the flag, the run's last write, so
# no kill lands between them.
SECURING_POINTS = [
    ("placement", placing),
    ("system area", small_volume),
    ("wipe pass 2", lambda s: small_volume(s) and sector(s, 114)[:1] == b"1"),
    ("wipe pass 4", lambda s: small_volume(s) and sector(s, 33)[:1] == b"\xF6"),
    ("copy written", lambda s: small_volume(s) and sector(s, 33)[:2] == b"MZ"),
]


class KilledUnderDosBoxTest(unittest.TestCase):
    def setUp(self):
        self.box = DosBox(self)
        self.box.put_programs()

    def kill_when(self, floppy, command, seen, finished, fresh):
        """Starts the run and kills DOSBox as soon as the image passes the
        test `seen`. Fails unless the point came and the kill landed before
        the run finished: no exit code written yet, and the image as the
        kill left it not yet what the test `finished` calls the run's end.
        Some points last a few host writes only, and a loaded machine may
        run past them between two looks, or before the kill lands: such a
        try proves nothing, so the floppy is made again by `fresh` and the
        run tried again, a few times at most."""
        for attempt in range(ATTEMPTS):
            if attempt:
                fresh()
            process = self.box.start(floppy, command, KEYS)
            exit_code = os.path.join(self.box.drive_c, "RC%d.TXT" % self.box.sessions)
            deadline = time.monotonic() + 120
            missed = False
            while not seen(head(floppy)):
                if os.path.exists(exit_code):
                    # The point lasted between two looks at the image.
                    missed = True
                    break
                self.assertIsNone(process.poll(), "DOSBox ended before the cut point came")
                self.assertLess(time.monotonic(), deadline, "the cut point never came")
                time.sleep(0.001)
            process.kill()
            process.wait()
            if not missed and not os.path.exists(exit_code) and not finished(read(floppy)):
                return
        self.fail("in %d tries the cut point was missed or the kill came after the run's "
                  "last write" % ATTEMPTS)

    def secured_whole(self, data, plain):
        """True when data is plain secured as an uninterrupted run leaves it."""
        try:
            layout.check_secured(self, data, plain, PASSWORD.encode(),
                                 restoring_copy(dm.dos_executable()))
        except self.failureException:
            return False
        return True

    @staticmethod
    def restored_whole(data, plain):
        """True when restoring has given back every sector it restores."""
        last = layout.CAPTURED[1]
        return layout.sectors(data, 0, last) == layout.sectors(plain, 0, last)

    def fresh_floppy(self, name):
        floppy = os.path.join(self.box.workdir, name)
        dm.make_floppy(floppy, sample_files())
        return floppy, read(floppy)

    def test_securing_killed_in_the_wipe_or_the_copy_is_finished_by_securing(self):
        for point, seen in SECURING_POINTS:
            with self.subTest(point=point):
                floppy, plain = self.fresh_floppy("secure.img")

                def fresh():
                    # The plain floppy again, and no capture of the try
                    # that ran to its end.
                    with open(floppy, "wb") as f:
                        f.write(plain)
                    for name in self.box.files():
                        if name.upper().startswith("TMP"):
                            os.unlink(os.path.join(self.box.drive_c, name))
                self.kill_when(floppy, "VAULTIX.EXE A:", seen,
                               lambda data: self.secured_whole(data, plain), fresh)
                # Killed while the floppy is busy (placing, or the small
                # volume's total under the rebuilding mark), it is mounted as
                # the BIOS's drive alone, as doc/dos.md says.
                run = self.box.run(floppy, "VAULTIX.EXE A:", KEYS,
                                   bios_only=busy(head(floppy)))
                self.assertEqual(run.code, 0, run.text())
                # One closing line, and a true one: the kill came before the
                # last write, so this run finishes the disk.
                self.assertTrue(run.shows("The disk is secure."), run.text())
                for wrong in ("already secure", "not finished", "not seen again", "Error"):
                    self.assertFalse(run.shows(wrong), run.text())
                # The capture is gone, also one the killed run was shredding
                # (taken off C: here, so that no later case inherits it).
                left = {}
                for name in self.box.files():
                    if name.upper().startswith("TMP"):
                        path = os.path.join(self.box.drive_c, name)
                        left[name] = sorted(set(read(path)))[:3], os.path.getsize(path)
                        os.unlink(path)
                self.assertEqual(left, {})
                secured = read(floppy)
                layout.check_secured(self, secured, plain, PASSWORD.encode(),
                                     restoring_copy(dm.dos_executable()))
                run = self.box.run(floppy, "A:\\VAULTIX.EXE A:", KEYS)
                self.assertEqual(run.code, 0, run.text())
                layout.check_restored(self, read(floppy), plain, secured)

    def test_restoring_killed_is_finished_by_the_restoring_variant(self):
        floppy, plain = self.fresh_floppy("secured.img")
        run = self.box.run(floppy, "VAULTIX.EXE A:", KEYS)
        self.assertEqual(run.code, 0, run.text())
        secured = read(floppy)
        # Where the image shows it, so that the kill lands mid-run however
        # fast the machine: the mark with the whole disk's total, then the
        # first sectors restored that the secured floppy holds otherwise.
        points = [("total", lambda s: boot_total(s) == 2880)]
        for number in (1, 20, 40, 80, 114):
            if sector(secured, number) != sector(plain, number):
                points.append(("sector %d restored" % number,
                               lambda s, n=number: sector(s, n) == sector(plain, n)))
        self.assertGreater(len(points), 3)
        for point, seen in points:
            with self.subTest(point=point):
                def fresh():
                    with open(floppy, "wb") as f:
                        f.write(secured)
                fresh()
                self.kill_when(floppy, "A:\\VAULTIX.EXE A:", seen,
                               lambda data: self.restored_whole(data, plain), fresh)
                # A floppy cut off while its restore rewrites it carries the
                # busy mark, of which DOSBox makes no drive: it is mounted as
                # the BIOS's alone, which the program reaches.
                run = self.box.run(floppy, "SPARE\\VAULTIX.EXE A:", KEYS,
                                   bios_only=busy(head(floppy)))
                self.assertEqual(run.code, 0, run.text())
                self.assertTrue(run.shows("Disk restored."), run.text())
                layout.check_restored(self, read(floppy), plain, secured)


if __name__ == "__main__":
    unittest.main()
