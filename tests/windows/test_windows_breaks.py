"""Runs of the Windows programs cut short: Ctrl-C on the console, and the
process killed mid-run. What the disk holds then is finished by the program
that the last message or the status report names, and restores exactly."""

import os
import signal
import time
import unittest

import winmachine as w
from winmachine import harness as h

WINE = None
FILES = {"NOTES.TXT": b"notes " * 4000, "TABLE.DAT": bytes(range(256)) * 1500}


def setUpModule():
    global WINE
    w.require(None)
    WINE = w.Wine()
    WINE.start()


def tearDownModule():
    if WINE is not None:
        WINE.stop()


def key_file(name, password):
    with open(WINE.path(name), "wb") as f:
        f.write(password.encode("utf-8") + b"\n")
    return name


def porcelain(operand, key):
    status, out, err = WINE.run("vaultix", ["--status", "--porcelain", "--key-file", key,
                                            operand])
    fields = out.strip().split("\t")
    assert len(fields) == 4, out + err
    return fields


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
        key = key_file("reinsert.txt", "stopped")
        screen = WINE.screen("vaultix", ["reinsert.img"])
        for _ in range(2):
            screen.expect("password")
            screen.send(b"stopped\r")
            time.sleep(0.3)
        screen.expect("Press any key when ready.", timeout=60)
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
        key = key_file("change.txt", "changed")
        screen = WINE.screen("vaultix", ["A:"])
        for _ in range(2):
            screen.expect("password")
            screen.send(b"changed\r")
            time.sleep(0.3)
        screen.expect("Press any key when ready.", timeout=60)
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
    def kill_when_written(self, program, image, key, changed):
        """Starts a run and kills it once changed(image bytes) holds."""
        run = WINE.start_run(program, ["--key-file", key, os.path.basename(image)])
        try:
            deadline = time.time() + 60
            while time.time() < deadline and run.poll() is None:
                if changed(w.image_bytes(image)):
                    os.kill(run.pid, signal.SIGKILL)
                    break
                time.sleep(0.002)
        finally:
            run.wait(timeout=60)

    def test_killed_mid_run_is_finished_by_the_program_named(self):
        # Placement moves the encrypted image over sectors 115 to 2878, and
        # restoring moves it back: killed while either is under way.
        key = key_file("killed.txt", "killed")
        landed = {"vaultix": 0, "vaultix-restore": 0}
        for attempt in range(6):
            image = h.make_floppy(WINE.path(f"killed{attempt}.img"), FILES)
            original = w.kept_part(image)
            source = w.image_bytes(image)
            middle = 1400 * w.SECTOR
            self.kill_when_written("vaultix", image, key,
                                   lambda now: now[middle:middle + w.SECTOR] !=
                                   source[middle:middle + w.SECTOR])
            state, finisher = porcelain(os.path.basename(image), key)[1:3]
            if finisher != "-":
                landed["vaultix"] += 1
                status, out, err = WINE.run(finisher, ["--key-file", key,
                                                       os.path.basename(image)])
                self.assertEqual(status, 0, out + err)
                state = porcelain(os.path.basename(image), key)[1]
            self.assertEqual(state, "secured", f"attempt {attempt}")
            secured = w.image_bytes(image)
            first = 200 * w.SECTOR
            self.kill_when_written("vaultix-restore", image, key,
                                   lambda now: now[first:first + w.SECTOR] !=
                                   secured[first:first + w.SECTOR])
            state, finisher = porcelain(os.path.basename(image), key)[1:3]
            if finisher != "-":
                landed["vaultix-restore"] += 1
                status, out, err = WINE.run(finisher, ["--key-file", key,
                                                       os.path.basename(image)])
                self.assertEqual(status, 0, out + err)
            self.assertEqual(w.kept_part(image), original, f"attempt {attempt}")
            if min(landed.values()) >= 2:
                break
        # The kills must have left disks to finish, not come after the runs,
        # to prove anything.
        self.assertGreaterEqual(min(landed.values()), 1, landed)


if __name__ == "__main__":
    unittest.main()
