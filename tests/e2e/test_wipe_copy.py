"""The end of securing, on the floppy's own file system under Linux: the
transfers of the wipe, the copy and its read-back (the volume read once,
file data a track's run at a time, what changed written once per flush
point), and a write failure at each flush point."""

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
        copy = -(-os.path.getsize(h.DOS_PROGRAM) // SECTOR)
        flag = STUB_DATA_FIRST + h.COPY_FLAG_OFFSET // SECTOR
        flag_run = max(STUB_DATA_FIRST, flag - flag % TRACK)
        flush = [("w", 1, 1), ("w", 10, 1), ("w", 19, 1)]  # both FATs, the root directory
        expected = [("r", 0, 18), ("r", 18, 15)]  # the volume, once, from the track starts
        expected += 4 * track_runs("w", STUB_DATA_FIRST, STUB_DATA_SECTORS) + flush  # wipe, close
        expected += flush  # delete
        # The copy: its last sector, written in part, is read first, so that
        # its tail keeps what the wipe left there.
        copy_runs = track_runs("w", STUB_DATA_FIRST, copy)
        if os.path.getsize(h.DOS_PROGRAM) % SECTOR:
            copy_runs.insert(-1, ("r", STUB_DATA_FIRST + copy - 1, 1))
        expected += copy_runs + flush
        # The copy made durable before its flag, and the volume read afresh.
        expected += [("sync",), ("r", 0, 18), ("r", 18, 15)]
        # The flag's sector is read with the rest of the copy's run in its track.
        flag_end = min(flag - flag % TRACK + TRACK, STUB_DATA_FIRST + copy)
        expected += [("r", flag_run, flag_end - flag_run), ("w", flag, 1), ("w", 19, 1)]  # flag
        expected += track_runs("r", STUB_DATA_FIRST, copy)  # read back
        expected += [("sync",)]  # the final reset
        # Sector 0 and the two FATs read back before the disk is called secure.
        expected += [("r", 0, 1), ("r", 1, 17), ("r", 18, 1)]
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
            ("the wipe's last track, written at its close", "108-114", 3, WIPED),
            ("the FATs at the wipe's close", "1-1", 0, WIPED),
            ("the root directory at the delete", "19-19", 1, WIPED),
            ("the FATs at the copy's close", "10-10", 2, COPY_FAILED),
            ("the root directory at the flag's close", "19-19", -1, COPY_FAILED),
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
