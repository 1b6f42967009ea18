"""Securing under FreeDOS cut off by killing QEMU during placement, the
rebuild of the system area, the wipe and the copy, then the securing program
run again from A: with the same password and the same C: (and, for the
wipe and the copy, the Linux program too): the floppy must come out as an
uninterrupted securing run leaves it (but for the time stamps of its
directory entries), and no capture file may stay on C:."""

import os
import shutil
import subprocess
import unittest

import dosmachine as dm
from dosmachine import require_machine
from dosruns import PASSWORD, read
from powercuts import (PowerCutFixture, any_sector_holds, placed_share, powercut, sector,
                       sector_changed)

# Tries of one cut point whose kill lands after the run's end.
ATTEMPTS = 3


def copy_begun(program):
    """A condition: the copy's first sector is on the floppy, its flag still
    the one it was copied with or already set to restore."""
    head = program[:dm.SECTOR]
    restoring = head[:dm.mode_flag_offset()] + b"J" + head[dm.mode_flag_offset() + 1:]
    return lambda data: sector(data, 33) in (head, restoring)


@require_machine
class SecureCutUnderDosTest(PowerCutFixture):
    def cut_securing(self, plain_path, name, condition, secured=None, masked=()):
        """Secures a copy of the plain floppy and kills QEMU once the image
        shows the condition: (the floppy, the machine). The last points lie
        a few transfers before the run's end, which a loaded machine may
        reach before the kill lands: such a try proves nothing, and given
        the uninterrupted run's floppy (secured) it is made again, on a
        machine with a fresh C:."""
        floppy = self.path("".join(c if c.isalnum() else "-" for c in name) + ".img")
        for _ in range(ATTEMPTS):
            shutil.copyfile(plain_path, floppy)
            machine = self.start_securing(floppy)
            self.cut_when(machine, floppy, condition)
            if secured is None or powercut.differing_sectors(read(floppy), secured, masked):
                break
            print("%s: the kill came after the run's end, tried again" % name)
        return floppy, machine

    def finish_on_linux(self, name, cut, secured, masked):
        """The Linux program finishes a copy of the cut floppy: what is wrong
        with the disk it leaves."""
        image = self.path("linux-" + "".join(c if c.isalnum() else "-" for c in name) + ".img")
        with open(image, "wb") as f:
            f.write(cut)
        drive_c = self.path("linux-c")
        os.makedirs(drive_c, exist_ok=True)
        code, text = powercut.run_program(os.path.join(dm.BUILD, "vaultix"), image, drive_c,
                                          self.workdir, keys=PASSWORD.encode() + b"\r ")
        return powercut.problems_of(code, text, read(image), secured, masked)

    def test_cut_securing_is_finished_by_securing_again(self):
        plain_path = powercut.make_plain(self.path("plain.img"))
        plain = read(plain_path)
        baseline = self.path("secured.img")
        shutil.copyfile(plain_path, baseline)
        code, screen, _ = self.secure(baseline, swap=False)
        self.assertEqual(code, 0, screen.text())
        secured = read(baseline)
        masked = powercut.entry_time_offsets(secured)
        placed = placed_share(plain)
        # The wipe and the copy go through the program's own files, which the
        # Linux program finishes as well.
        cuts = [
            ("dos secure placement 10%", placed(0.1), False),
            ("dos secure placement 60%", placed(0.6), False),
            ("dos secure rebuild", sector_changed(plain, 1), False),
            # One of the first three wipe passes, or the fourth before it is
            # through: the passes move whole tracks, a pass alone is too
            # short a window for the look at the image on a busy machine.
            ("dos secure wipe", any_sector_holds(33, 114, ord("0"), ord("1")), True),
            ("dos secure copy", copy_begun(read(dm.dos_executable())), True),
        ]
        for name, condition, on_linux in cuts:
            with self.subTest(name):
                floppy, machine = self.cut_securing(plain_path, name, condition, secured,
                                                    masked)
                cut = read(floppy)
                self.assertNotEqual(powercut.differing_sectors(cut, secured, masked), [],
                                    "the cut came after the run had finished")
                print("%s: cut with sectors %s secured, %s not yet as the run leaves them"
                      % (name, self.landed(cut, plain), powercut.ranges(
                          powercut.differing_sectors(cut, secured, masked))))
                problems = []
                if on_linux:
                    problems += ["on Linux: " + p
                                 for p in self.finish_on_linux(name, cut, secured, masked)]
                code, text = self.finish("A:\\VAULTIX.EXE B:", floppy,
                                         [("VAULTIX.EXE", dm.dos_executable())],
                                         hard_disk=machine.hard_disk)
                problems += powercut.problems_of(code, text, read(floppy), secured, masked)
                left = [n for n in dm.list_hard_disk(machine.hard_disk)
                        if n.upper().startswith("TMP")]
                if left:
                    problems.append("left in C: " + " ".join(left))
                self.judge(name, problems)

    def test_cut_securing_without_its_capture_is_restored(self):
        """Cut as the busy mark went on, and between the system area's two
        writes, then C: emptied (the floppy taken to another machine): the
        restoring program gives the disk back from the floppy alone."""
        plain_path = powercut.make_plain(self.path("plain.img"))
        plain = read(plain_path)
        cuts = [
            ("dos secure mark, no capture", sector_changed(plain, 0)),
            ("dos secure rebuild, no capture", sector_changed(plain, 1)),
        ]
        for name, condition in cuts:
            with self.subTest(name):
                floppy, machine = self.cut_securing(plain_path, name, condition)
                cut = read(floppy)
                self.assertNotEqual(cut[:SECTOR_BYTES], plain[:SECTOR_BYTES],
                                    "the cut came before the busy mark")
                print("%s: cut with sectors %s changed" % (name, self.landed(cut, plain)))
                for capture in dm.list_hard_disk(machine.hard_disk):
                    if capture.upper().startswith("TMP"):
                        subprocess.run(["mdel", "-i", dm.hard_disk_target(machine.hard_disk),
                                        "::/" + capture], check=True, capture_output=True)
                code, text = self.finish("A:\\VAULTIX.EXE B:", floppy,
                                         [("VAULTIX.EXE", dm.dos_executable(restoring=True))],
                                         hard_disk=machine.hard_disk)
                problems = [] if code == 0 else ["exit %d: %s" % (code, text[-300:])]
                data = read(floppy)
                differ = powercut.differing_sectors(data[:RESTORED_BYTES], plain[:RESTORED_BYTES])
                if differ:
                    problems.append("sectors %s not restored" % powercut.ranges(differ))
                self.judge(name, problems)


SECTOR_BYTES = 512
# Restoring gives back sectors 0 to 2764.
RESTORED_BYTES = 2765 * SECTOR_BYTES


if __name__ == "__main__":
    unittest.main()
