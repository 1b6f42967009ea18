"""The end of securing, on the floppy's files that the program keeps itself
under Linux (fat/ownfiles.cpp): the transfers of the wipe, the copy and its
read-back (the boot sector and the first FAT in one read, kept from the
wipe to the flag; whole tracks of the data area at a time; the wipe file's
FAT and directory entries never written; the copy's two FATs in one write
and then its entry, at its close; tracks 0 and 1 read back in one read at
the end), and a write failure at each of those points."""

import os
import unittest

import harness as h
from test_secure import FaultFixture, KEYS, PASSWORD, SECTOR, nth_transfer, sectors

TRACK = 18
STUB_DATA_FIRST, STUB_DATA_SECTORS = 33, 82
WIPED = "\r\n Error wiping disk!\r\n"
COPY_FAILED = "\r\n Error writing file!\r\n"
UNFINISHED = h.wrapped(" The disk is not finished. To finish it, run vaultix A: with the same "
                       "password.\r\n")


def track_runs(kind, first, count):
    """Transfers of count sectors from first, cut at track boundaries."""
    runs = []
    while count > 0:
        piece = min(count, TRACK - first % TRACK)
        runs.append((kind, first, piece))
        first += piece
        count -= piece
    return runs


def parse(log):
    entries = []
    for line in log:
        parts = line.split()
        if len(parts) == 3:
            entries.append((parts[0], int(parts[1]), int(parts[2])))
        elif parts:
            entries.append(tuple(parts))
    return entries


def wipe_and_copy(entries):
    """The transfers from the drive reset that ends the rebuild on: those
    after the last sync before the first write to the data area."""
    data_end = STUB_DATA_FIRST + STUB_DATA_SECTORS
    first_data = next(i for i, e in enumerate(entries)
                      if e[0] == "w" and STUB_DATA_FIRST <= e[1] < data_end)
    start = max(i for i in range(first_data) if entries[i] == ("sync",))
    return entries[start + 1:]


class WipeAndCopyTest(FaultFixture):
    def test_transfers(self):
        self.make_plain()
        phase = wipe_and_copy(parse(self.clean_log()))
        size = os.path.getsize(h.DOS_PROGRAM)
        whole, part = divmod(size, SECTOR)
        flag = STUB_DATA_FIRST + h.COPY_FLAG_OFFSET // SECTOR
        load = [("r", 0, 10)]  # the boot sector and the first FAT, in one read
        entry = [("r", 19, 1)]  # the root directory's sector of the file
        fats = [("w", 1, 10)]  # the first FAT whole, the second's used sector
        # The free space, seen once the disk is back, reads the volume that
        # the files keep to the copy's close.
        expected = load + entry
        # Each pass in two writes, split where a track begins.
        first = TRACK * ((STUB_DATA_FIRST + 32500 // SECTOR) // TRACK) - STUB_DATA_FIRST
        passes = track_runs("w", STUB_DATA_FIRST, first) + \
            track_runs("w", STUB_DATA_FIRST + first, STUB_DATA_SECTORS - first)
        # The wipe file is discarded: nothing of it but its data is written.
        expected += 4 * passes
        # The copy, read in blocks of 16384 bytes, is written a track at a
        # time; its last sector, written in part, goes with the sectors
        # before it, zeros after its end, without a read.
        copy = whole + (1 if part else 0)
        expected += track_runs("w", STUB_DATA_FIRST, copy)
        expected += fats + [("w", 19, 1)]
        # The copy made durable and compared with the program past its head
        # (the sectors on track 1), a track at a time, before its flag goes
        # with the whole sector that holds it.
        head = 2 * TRACK - STUB_DATA_FIRST
        expected += [("sync",)] + track_runs("r", STUB_DATA_FIRST + head, copy - head)
        expected += [("w", flag, 1), ("sync",)]  # the final reset
        # Sector 0, the FATs, the root directory and the copy's head read
        # back, tracks 0 and 1 in one read, before the disk is called secure.
        expected += [("r", 0, 2 * TRACK)]
        self.maxDiff = None
        self.assertEqual(phase, expected)

    def test_a_write_failure_at_each_flush_point(self):
        """Each ends with its message, leaves the image whole and the disk
        one that the restoring variant restores exactly."""
        self.make_plain()
        log = self.clean_log()
        entries = parse(log)
        start = len(entries) - len(wipe_and_copy(entries))

        def nth_in_phase(n):
            def chosen(touching, log):
                return [i for i in touching if i >= start][n]
            return chosen

        cases = [
            # The fourth of the wipe's passes over the last track: the copy
            # may reach that track too.
            ("the wipe's last track", "108-114", 3, WIPED),
            ("the FATs at the copy's close", "10-10", 0, COPY_FAILED),
            ("the root directory at the copy's close", "19-19", -1, COPY_FAILED),
            ("the flag", "33-33", -1, COPY_FAILED),
        ]
        clean = None
        for case, where, which, message in cases:
            with self.subTest(case=case):
                first, last = map(int, where.split("-"))
                n = nth_transfer(log, "w", first, last, nth_in_phase(which))
                self.make_plain()
                code, out = self.secure(env=self.fault_env(sectors="%s:%d:1:w" % (where, n)))
                text = h.plain(out)
                self.assertEqual(code, 1, text)
                self.assertTrue(text.endswith(message + UNFINISHED), text)
                data = h.read(self.image)
                self.assert_image_area_holds(data, self.plain)
                self.assertEqual(data[19:21], b"\x73\x00")
                code, out = h.run([h.exe("vaultix-restore"), "A:"], keys=KEYS, env=self.env(),
                                  cwd=self.dir)
                self.assertEqual(code, 0, h.plain(out))
                self.assertEqual(sectors(h.read(self.image), 0, 2764),
                                 sectors(self.plain, 0, 2764))


if __name__ == "__main__":
    unittest.main()
