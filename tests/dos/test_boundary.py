"""BIOS disk transfers into buffers that cross a 64 KB physical boundary,
which the floppy DMA cannot do itself: a test program built with the DOS
platform layer reads and writes B: across the boundary under FreeDOS."""

import os
import unittest

import dosmachine as dm
from dosmachine import require_machine

WRITTEN_SECTOR = 17  # track 0, head 0, sector 18


@require_machine
class BoundaryTest(unittest.TestCase):
    def test_transfers_across_a_64k_boundary(self):
        workdir = dm.scratch_dir(self)
        floppy = os.path.join(workdir, "b.img")
        dm.make_floppy(floppy, [("FILE.TXT", b"boundary\r\n" * 2000)])
        plain = dm.read_sectors(floppy, 0, 2880)
        code, screen = dm.run_test_program("BOUNDARY.EXE", floppy, workdir)
        if code == 2:
            self.skipTest("DOS loaded the program with no boundary in reach")
        self.assertEqual(code, 0, screen.text())
        self.assertIsNotNone(screen.find("Transfers across the boundary agree."))
        written = bytes((i * 7 + 3) & 0xFF for i in range(512))
        after = dm.read_sectors(floppy, 0, 2880)
        self.assertEqual(dm.read_sectors(floppy, WRITTEN_SECTOR), written)
        self.assertEqual(after[:WRITTEN_SECTOR * 512], plain[:WRITTEN_SECTOR * 512])
        self.assertEqual(after[(WRITTEN_SECTOR + 1) * 512:], plain[(WRITTEN_SECTOR + 1) * 512:])


if __name__ == "__main__":
    unittest.main()
