"""Runs of the Windows programs cut short: Ctrl-C on the console, and the
process killed mid-run. What the disk holds then is finished by the program
that the last message or the status report names, and restores exactly."""

import os
import signal
import time
import unittest

import winmachine as w
from winmachine import harness as h
from winmachine import WINE, setUpModule, tearDownModule  # noqa: F401 (the fixture)

FILES = {"NOTES.TXT": b"notes " * 4000, "TABLE.DAT": bytes(range(256)) * 1500}


def porcelain(operand, key):
    status, out, err = WINE.run("vaultix", ["--status", "--porcelain", "--key-file", key,
                                            operand])
    fields = out.strip().split("\t")
    assert len(fields) == 4, out + err
    return fields


def at_the_reinsert_prompt(operand, password):
    """A securing run on the console with the password typed twice, come to
    the re-insert prompt: its screen."""
    screen = WINE.screen("vaultix", [operand])
    for _ in range(2):
        screen.expect("password")
        screen.send(password.encode("ascii") + b"\r")
        time.sleep(0.3)
    screen.expect("Press any key when ready.", timeout=60)
    return screen


class ControlC(unittest.TestCase):
    def test_at_the_password_prompt_nothing_is_written(self):
        image = h.make_floppy(WINE.path("prompt.img"), FILES)
        before = w.image_bytes(image)
        screen = WINE.screen("vaultix", ["prompt.img"])
        screen.expect("Enter your password")
        screen.send(b"\x03")
        screen.expect("Control-Break pressed!")
        self.assertEqual(screen.wait(), w.INTERRUPTED, screen.text())
        self.assertEqual(w.image_bytes(image), before)
        self.assertEqual(WINE.capture_files(), [])

    def test_at_the_reinsert_prompt_the_named_program_finishes(self):
        image = h.make_floppy(WINE.path("reinsert.img"), FILES)
        original = w.kept_part(image)
        key = WINE.key_file("reinsert.txt", "stopped", "\n")
        screen = at_the_reinsert_prompt("reinsert.img", "stopped")
        screen.send(b"\x03")
        screen.expect("Stopped between two transfers.")
        self.assertEqual(screen.wait(), w.INTERRUPTED, screen.text())
        shown = " ".join(screen.text().split())
        self.assertIn("To finish it, run vaultix reinsert.img with the same password.", shown)
        self.assertEqual(porcelain("reinsert.img", key)[1:3], ["secured-unfinished", "vaultix"])
        status, out, err = WINE.run("vaultix", ["--key-file", key, "reinsert.img"])
        self.assertEqual(status, 0, out + err)
        self.assertEqual(porcelain("reinsert.img", key)[1], "secured")
        status, out, err = WINE.run("vaultix-restore", ["--key-file", key, "reinsert.img"])
        self.assertEqual(status, 0, out + err)
        self.assertEqual(w.kept_part(image), original)


class DiskChange(unittest.TestCase):
    def test_drive_without_its_disk_after_the_prompt_is_retried(self):
        # The drive is opened again after the re-insert prompt; with no disk
        # in it the run asks for the disk again, and once the disk is back
        # the drive opens and the run goes on to the end.
        image = h.make_floppy(WINE.path("change.img"), FILES)
        original = w.kept_part(image)
        WINE.link_drive("A", image)
        key = WINE.key_file("change.txt", "changed", "\n")
        screen = at_the_reinsert_prompt("A:", "changed")
        WINE.link_drive("A", WINE.path("nowhere.img"))
        screen.send(b" ")
        screen.expect("The disk in the drive is not the one being secured.")
        self.assertIn("cannot open", screen.text())
        WINE.link_drive("A", image)
        screen.send(b" ")
        screen.expect("The disk is secure.", timeout=60)
        self.assertEqual(screen.wait(), 0, screen.text())
        status, out, err = WINE.run("vaultix-restore", ["--key-file", key, "A:"])
        self.assertEqual(status, 0, out + err)
        self.assertEqual(w.kept_part(image), original)


class Killed(unittest.TestCase):
    # The runs killed in turn on one floppy, each once the sector it watches
    # changes, and the state the status report gives once the program it
    # names has finished the floppy: securing killed while placement moves
    # the encrypted image over sectors 115 to 2878, restoring while it moves
    # the image back (after it, the floppy must hold the original).
    RUNS = (("vaultix", 1400, "secured"), ("vaultix-restore", 200, None))

    def kill_when_written(self, program, image, key, sector):
        """Starts a run and kills it once that sector of the image changes."""
        at = slice(sector * w.SECTOR, (sector + 1) * w.SECTOR)
        before = w.image_bytes(image)[at]
        run = WINE.start_run(program, ["--key-file", key, os.path.basename(image)])
        try:
            deadline = time.time() + 60
            while time.time() < deadline and run.poll() is None:
                if w.image_bytes(image)[at] != before:
                    os.kill(run.pid, signal.SIGKILL)
                    break
                time.sleep(0.002)
        finally:
            run.wait(timeout=60)

    def test_killed_mid_run_is_finished_by_the_program_named(self):
        key = WINE.key_file("killed.txt", "killed", "\n")
        landed = {program: 0 for program, _, _ in self.RUNS}
        for attempt in range(6):
            image = h.make_floppy(WINE.path(f"killed{attempt}.img"), FILES)
            name = os.path.basename(image)
            original = w.kept_part(image)
            for program, sector, finished in self.RUNS:
                self.kill_when_written(program, image, key, sector)
                state, finisher = porcelain(name, key)[1:3]
                if finisher != "-":
                    landed[program] += 1
                    status, out, err = WINE.run(finisher, ["--key-file", key, name])
                    self.assertEqual(status, 0, out + err)
                    if finished is not None:
                        state = porcelain(name, key)[1]
                if finished is not None:
                    self.assertEqual(state, finished, f"{program}, attempt {attempt}")
            self.assertEqual(w.kept_part(image), original, f"attempt {attempt}")
            if min(landed.values()) >= 2:
                break
        # The kills must have left disks to finish, not come after the runs,
        # to prove anything.
        self.assertGreaterEqual(min(landed.values()), 1, landed)


if __name__ == "__main__":
    unittest.main()
