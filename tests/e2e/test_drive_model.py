"""The drive-time model of bench/drive_model.py on small hand-made logs: the
cost of single transfers, the head's travel, the phases it tells apart, the
decoding of QEMU's floppy controller trace, and its agreement with the
second reckoning of bench/drive_model_check.py."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "bench"))
import drive_model as dm  # noqa: E402
import drive_model_check as check  # noqa: E402


class ModelTest(unittest.TestCase):
    def test_transfer_costs(self):
        # (log line, milliseconds), run in order: the head moves on from the
        # cylinder the transfer before left it at.
        cases = [
            ("r 0 18", 200),             # one whole track, from its first sector
            ("r 1 17", 300),             # started inside the track
            ("r 17 2", 500),             # two tracks, both heads of cylinder 0
            ("w 36 18", 203),            # track 2: one cylinder on
            ("r 2862 18", 200 + 78 * 3),  # the last track, cylinder 79
            ("w 0 1", 200 + 79 * 3),     # all the way back
            ("w 2843 36", 3 * 200 + 100 + 79 * 3),  # three tracks from inside one, across
                                                    # cylinders 78 and 79
        ]
        events = dm.parse_fault_log([line for line, _ in cases] + ["sync"])
        self.assertEqual(events[-1], ("sync",))
        drive = dm.Drive()
        for (line, ms), event in zip(cases, events):
            self.assertEqual(drive.cost(event[1], event[2]), ms, line)
        self.assertEqual(dm.FLOOR_MS, 61600)

    def test_phases_of_a_securing_run(self):
        log = ["r 0 1", "r 1 17", "r 18 18",     # checks and capture
               "w 0 1", "sync",                  # the busy mark
               "w 2862 17", "w 115 11",          # placement
               "w 1 17", "sync", "w 18 15", "sync", "w 0 1", "sync",  # system area
               "r 0 18", "w 33 3", "w 1 1"]      # wipe and copy
        total, rows = dm.model(dm.parse_fault_log(log), "secure")
        self.assertEqual([(name, count) for name, count, _, _ in rows],
                         [("capture", 4), ("placement", 2), ("system area", 3),
                          ("wipe and copy", 3)])
        self.assertEqual(total[1], 12)
        self.assertEqual(total[2], sum(ms for _, _, ms, _ in rows))
        # The system area: 1 to 17 from inside track 0, track 1 whole, then
        # sector 0: 3.5 revolutions, its floor, and the head's way back from
        # cylinder 3.
        self.assertEqual(rows[2][2], rows[2][3] + 3 * 3)

    def test_phases_of_a_restoring_run(self):
        log = ["r 115 18", "w 0 1", "sync", "r 0 18", "r 126 10", "w 12 10", "sync"]
        _, rows = dm.model(dm.parse_fault_log(log), "restore")
        self.assertEqual([(name, count) for name, count, _, _ in rows],
                         [("checks and boot sector", 3), ("restoring passes", 2)])

    def test_sectors_and_syncs_beside_the_minimum(self):
        log = ["r 0 1", "r 0 18", "r 18 18",     # checks, then the capture
               "w 2862 17", "sync", "w 0 1",     # placement
               "w 1 17", "sync", "w 18 15", "w 0 1", "sync",  # system area
               "w 33 3", "sync", "r 33 3"]       # wipe and copy
        rows = dm.io_rows(dm.parse_fault_log(log), "secure", copy=3)
        self.assertEqual(rows, [
            ("whole run", 40, 54, 4, (10 + 2879 + 3, 2766 + 35 + 4 * 82 + 3 + 4)),
            ("checks", 1, 0, 0, (10, 0)),
            ("capture", 36, 0, 0, (2879, 0)),
            ("placement", 0, 18, 1, (0, 2766)),
            # The sync after the boot sector's last write opens the next phase.
            ("system area", 0, 33, 1, (0, 35)),
            ("wipe and copy", 3, 3, 2, (3, 4 * 82 + 3 + 4))])
        table = dm.format_io_table([("Linux secure", "secure", dm.parse_fault_log(log))], 3)
        self.assertIn("| Linux secure | system area | 0 | 0 | 33 | 35 (0.94) | 1 |", table)
        # A phase without a minimum of its own leaves the whole run's out.
        rows = dm.io_rows(dm.parse_fault_log(["r 0 1", "w 0 1", "r 115 18", "w 1 17"]),
                          "restore", copy=3)
        self.assertEqual(rows[0], ("whole run", 19, 18, 0, (2764 + 19, 2765 + 1)))

    def test_floppy_controller_trace(self):
        def command(*values):
            return ["123@4.5:fdc_ioport_write write reg 0x05 val 0x%02x" % v for v in values]

        trace = (["fdc_ioport_write write reg 0x02 val 0x1d"]
                 + command(0x0F, 0x01, 0x00)                              # seek
                 + command(0xE6, 0x05, 0, 1, 1, 2, 18, 0x1B, 0xFF)        # read B: C0 H1 1-18
                 + command(0x08)                                          # sense interrupt
                 + command(0xE6, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF)        # drive A:, left out
                 + command(0xC5, 0x01, 1, 0, 3, 2, 5, 0x1B, 0xFF)         # write B: C1 H0 3-5
                 + command(0xE6, 0x01, 2)                                 # cut off by a reset
                 + ["fdc_ioport_write write reg 0x02 val 0x08"]
                 + command(0xE6, 0x01, 79, 0, 10, 2, 18, 0x1B, 0xFF)      # to the track's end
                 + ["fdc_ioport_read read reg 0x05 val 0xe6"])
        self.assertEqual(dm.parse_fdc_trace(trace, drive=1),
                         [("r", 18, 18), ("w", 38, 3), ("r", 2853, 9)])

    def test_the_second_reckoning_agrees(self):
        # Transfers of every length from anywhere on the disk, with lines
        # that cost nothing between them: both come to the same milliseconds,
        # the floor included.
        rng = random.Random(29)
        log = []
        for _ in range(400):
            first = rng.randrange(2880)
            count = rng.randint(1, min(72, 2880 - first))
            log.append("%s %d %d" % (rng.choice("rw"), first, count))
            log.append(rng.choice(["sync", "c 3", ""]))
        drive = dm.Drive()
        events = dm.parse_fault_log(log)
        self.assertEqual(check.transfers_of(log), [e for e in events if e[0] != "sync"])
        self.assertEqual(check.whole_run_ms(check.transfers_of(log)),
                         sum(drive.cost(e[1], e[2]) for e in events if e[0] != "sync"))
        self.assertEqual(check.floor_ms(), dm.FLOOR_MS)


if __name__ == "__main__":
    unittest.main()
