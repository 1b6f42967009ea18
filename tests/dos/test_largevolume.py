"""The large-volume form of DOS's absolute transfers: a test program built
with the DOS platform layer reads and writes sectors beyond 65,535 of a
64 MB drive C: under FreeDOS."""

import os
import subprocess
import unittest

import dosmachine as dm
from dosmachine import require_machine

FAR_SECTOR = 70000
MEGABYTE = 1024 * 1024


def partition_sector(path, number):
    return dm.read_sectors(path, dm.PARTITION_START + number)


@require_machine
class LargeVolumeTest(unittest.TestCase):
    def test_transfers_beyond_sector_65535_of_drive_c(self):
        workdir = dm.scratch_dir(self)
        hard_disk = os.path.join(workdir, "c.img")
        dm.make_hard_disk(hard_disk, 64 * MEGABYTE)
        # A free data sector of the fresh volume, marked so that reading any
        # other sector shows.
        marked = bytes((i * 13 + 1) & 0xFF for i in range(dm.SECTOR))
        with open(hard_disk, "r+b") as f:
            f.seek((dm.PARTITION_START + FAR_SECTOR) * dm.SECTOR)
            f.write(marked)
        floppy = os.path.join(workdir, "b.img")
        dm.make_floppy(floppy)
        code, screen = dm.run_test_program("LARGEVOL.EXE", floppy, workdir, hard_disk)
        self.assertEqual(code, 0, screen.text())
        copied = subprocess.run(["mtype", "-i", floppy, "::/SECTORS.BIN"], check=True,
                                stdout=subprocess.PIPE).stdout
        self.assertEqual(copied, partition_sector(hard_disk, 0) + marked)
        self.assertEqual(partition_sector(hard_disk, FAR_SECTOR + 1),
                         bytes((i ^ 0xA5) & 0xFF for i in range(dm.SECTOR)))


if __name__ == "__main__":
    unittest.main()
