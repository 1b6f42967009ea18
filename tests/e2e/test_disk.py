"""The disk services on the real Linux platform: the retry prompt of the
guarded transfer under injected I/O faults, the drive reset, and the
refusal of floppies that are missing, shared, loop-backed or mounted."""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import faults
import harness as h

DRIVER = h.exe("disk_driver")
READ_LINE = b"\r\n\r\n Error reading disk, disk not ready, or other error."
WRITE_LINE = b"\r\n\r\n Error writing disk, disk not ready, or other error."
ANSWER_LINE = b"\r\n Press R to retry, A to abort.\r\n\r\n"
READ_FAILED = "\r\n Error reading disk!\r\n"
WRITE_FAILED = "\r\n Error writing disk!\r\n"
F7 = b"\x1b[18~"    # 0 then scan code 65, 'A'
INSERT = b"\x1b[2~"  # 0 then scan code 82, 'R'

FIRST, COUNT = 100, 32


def driver(*args):
    return [DRIVER] + [str(a) for a in args]


def reported(output, name):
    return [m.decode() for m in re.findall(rb"(?<![A-Z_])" + name.encode() + rb"=(-?\w*)", output)]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaultix-disk-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.image = h.make_floppy(os.path.join(self.dir, "a.img"))
        # Recognisable sectors where the transfers go.
        with open(self.image, "r+b") as f:
            f.seek(FIRST * h.SECTOR)
            f.write(bytes((i * 7 + 3) % 256 for i in range(COUNT * h.SECTOR)))
        self.log = os.path.join(self.dir, "log")
        self.data = os.path.join(self.dir, "data")

    def image_bytes(self):
        with open(self.image, "rb") as f:
            return f.read()


class GuardedTransfer(Scratch):
    """Each case: direction, injected faults, keys typed at the prompt and
    what the run must come to."""

    CASES = [
        # name, direction, sectors rule, fsync rule, keys, typeahead, outcome
        ("read retried with r", "read", "100-131:1:1", None, [b"r"], None, "done"),
        ("write retried with R", "write", "120-120:1:1:w", None, [b"R"], None, "done"),
        ("write whose reset fails", "write", "100-131:1:1", "1:1", [b"R"], None, READ_FAILED),
        ("read whose reset fails", "read", "100-131:1:1", "1:1", [b"r"], None, READ_FAILED),
        ("write whose repeat fails", "write", "100-131:1:2", None, [b"R"], None, WRITE_FAILED),
        ("read whose repeat fails", "read", "131-140:1:2:r", None, [b"r"], None, READ_FAILED),
        ("repeat failing by a second rule", "write", "100-100:1:1,131-131:2:1", None, [b"r"],
         None, WRITE_FAILED),
        ("write aborted with A", "write", "100-131:1:1", None, [b"A"], None, WRITE_FAILED),
        ("read aborted with a", "read", "100-131:1:1", None, [b"a"], None, READ_FAILED),
        ("other and extended keys are no answer", "read", "100-131:1:1", None,
         [b"x", F7, INSERT, b"\r", b"\x1b", b"R"], None, "done"),
        ("extended keys before an abort", "write", "100-131:1:1", None,
         [INSERT, b"q", b"a"], None, WRITE_FAILED),
        ("type-ahead is no answer", "read", "100-131:1:1", None, [b"r"], b"a", "done"),
        ("type-ahead before an abort", "write", "100-131:1:1", None, [b"A"], b"r", WRITE_FAILED),
    ]

    def run_case(self, direction, sectors, fsync, keys, typeahead):
        payload = bytes((i * 13 + 5) % 256 for i in range(COUNT * h.SECTOR))
        if direction == "write":
            with open(self.data, "wb") as f:
                f.write(payload)
        env = {"VAULTIX_A": self.image}
        env.update(faults.fault_env(self.image, sectors=sectors, fsync=fsync, log=self.log))
        args = ["guarded", direction, "A", FIRST, COUNT, self.data]
        if typeahead is not None:
            args.append("typeahead")
        session = h.Session(driver(*args), env=env)
        session.expect(b"READY")
        if typeahead is not None:
            session.send(typeahead)
        session.expect(ANSWER_LINE)
        # Each ignored key is read and the prompt waits for the next one:
        # it neither reset the drive nor ended the run.
        session.wait_for_key_read()
        for key in keys[:-1]:
            session.type_keys(key)
            self.assertIsNone(session.proc.poll())
            self.assertNotIn(("sync",), faults.read_log(self.log))
        session.send(keys[-1])
        code = session.wait()
        return code, bytes(session.output), payload

    def test_prompt_answers(self):
        before = self.image_bytes()
        sector_range = slice(FIRST * h.SECTOR, (FIRST + COUNT) * h.SECTOR)
        for name, direction, sectors, fsync, keys, typeahead, outcome in self.CASES:
            with self.subTest(name):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                with open(self.image, "wb") as f:
                    f.write(before)
                code, output, payload = self.run_case(direction, sectors, fsync, keys, typeahead)
                first_line = READ_LINE if direction == "read" else WRITE_LINE
                # The two prompt lines in yellow, once, then light grey.
                self.assertEqual(output.count(ANSWER_LINE), 1)
                prompt = first_line + ANSWER_LINE
                self.assertIn(prompt.decode(), h.text_in_colour(output, 14))
                after_prompt = output.split(ANSWER_LINE, 1)[1]
                sgr = re.match(rb"\x1b\[([0-9;]*)m", after_prompt)
                self.assertIsNotNone(sgr, after_prompt)
                self.assertEqual(h._colour_of_sgr(sgr.group(1), 14), 7)
                log = faults.read_log(self.log)
                transfer = (direction[0], FIRST, COUNT)
                if outcome == "done":
                    self.assertEqual(code, 0, output)
                    self.assertIn(b"DONE", output)
                    self.assertEqual(log, [transfer, ("sync",), transfer])
                    if direction == "read":
                        with open(self.data, "rb") as f:
                            self.assertEqual(f.read(), before[sector_range])
                    else:
                        self.assertEqual(self.image_bytes()[sector_range], payload)
                    continue
                # A write that failed may have reached the disk.
                self.assertEqual(code, h.REFUSED if direction == "read" else 1, output)
                self.assertNotIn(b"DONE", output)
                self.assertTrue(h.plain(output).endswith(outcome), output)
                self.assertIn(outcome, h.text_in_colour(output, 14))
                # A write that never succeeded leaves the sectors as they were.
                self.assertEqual(self.image_bytes(), before)
                retried = keys[-1] in (b"r", b"R")
                self.assertEqual(log.count(("sync",)), 1 if retried else 0)
                self.assertEqual(log.count(transfer), 2 if retried and fsync is None else 1)

    def test_end_of_input_aborts(self):
        for keys in (b"", b"x\x00"):
            with self.subTest(keys=keys):
                env = {"VAULTIX_A": self.image}
                env.update(faults.fault_env(self.image, sectors="100-100:1:1"))
                code, output = h.run(driver("guarded", "read", "A", FIRST, COUNT, self.data),
                                     keys=keys, env=env)
                self.assertEqual(code, h.REFUSED, output)
                self.assertEqual(output.count(ANSWER_LINE), 1)
                self.assertTrue(h.plain(output).endswith(READ_FAILED), output)

    def test_no_prompt_without_a_fault(self):
        env = {"VAULTIX_A": self.image}
        env.update(faults.fault_env(self.image, sectors="0-99:1:5,132-2879:1:5,100-131:1:5:w",
                                                      log=self.log))
        code, output = h.run(driver("guarded", "read", "A", FIRST, COUNT, self.data), env=env)
        self.assertEqual(code, 0, output)
        self.assertNotIn(ANSWER_LINE, output)
        self.assertEqual(faults.read_log(self.log), [("r", FIRST, COUNT)])


class ResetAndFaults(Scratch):
    def test_reset_is_a_durability_point_and_fails_with_fsync(self):
        for fsync, status in ((None, "0"), ("1:1", None)):
            with self.subTest(fsync=fsync):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                env = {"VAULTIX_A": self.image}
                env.update(faults.fault_env(self.image, fsync=fsync, log=self.log))
                code, output = h.run(driver("reset", "A"), env=env)
                self.assertEqual(code, 0, output)
                self.assertEqual(faults.read_log(self.log), [("sync",)])
                got = reported(output, "STATUS")
                if status is None:
                    self.assertNotEqual(got, ["0"])
                else:
                    self.assertEqual(got, [status])

    def test_kill_and_file_rules(self):
        with open(self.data, "wb") as f:
            f.write(b"\x55" * h.SECTOR)
        before = self.image_bytes()
        env = {"VAULTIX_A": self.image}
        env.update(faults.fault_env(self.image, kill=1, log=self.log))
        code, output = h.run(driver("absolute", "write", "A", 5, 1, self.data), env=env)
        self.assertEqual(code, -9, output)
        self.assertEqual(self.image_bytes(), before)
        # Writes to the named file stop short at the limit.
        env = {"VAULTIX_A": self.image}
        env.update(faults.fault_env(self.image, file=os.path.basename(self.data) + ":1000"))
        code, output = h.run(driver("absolute", "read", "A", FIRST, 2, self.data), env=env)
        self.assertEqual(code, h.REFUSED, output)
        self.assertIn(b"driver cannot save", output)


class DriveRefusals(Scratch):
    def refused(self, env, path):
        """Runs a write of sector 5 and the free-space query; both must
        refuse with a line naming drive and path, and change nothing."""
        with open(self.data, "wb") as f:
            f.write(b"\xAA" * h.SECTOR)
        before = self.image_bytes()
        code, output = h.run(driver("absolute", "write", "A", 5, 1, self.data), env=env)
        self.assertEqual(reported(output, "RESULT"), ["-1"], output)
        code, free = h.run(driver("free", 1), env=env)
        self.assertEqual(reported(free, "SPC"), ["65535"], free)
        self.assertEqual(self.image_bytes(), before)
        lines = [line for line in h.plain(output).splitlines() if "drive A:" in line]
        self.assertEqual(len(lines), 1, output)
        self.assertIn(path, lines[0])
        return lines[0]

    def test_missing_and_wrong_sized_images(self):
        missing = os.path.join(self.dir, "none.img")
        self.assertIn("No such file", self.refused({"VAULTIX_A": missing}, missing))
        small = os.path.join(self.dir, "small.img")
        with open(small, "wb") as f:
            f.write(bytes(1000))
        self.refused({"VAULTIX_A": small}, small)
        with open(small, "rb") as f:
            self.assertEqual(f.read(), bytes(1000))

    def test_image_in_use_by_another_run(self):
        with open(self.image, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            line = self.refused({"VAULTIX_A": self.image}, self.image)
        self.assertIn("in use", line)

    def test_drive_b_and_its_default(self):
        code, output = h.run(driver("free", 2), env={"VAULTIX_B": self.image})
        self.assertEqual(reported(output, "TOTAL"), ["2847"], output)
        if not os.path.exists("/dev/fd1"):
            code, output = h.run(driver("free", 2), env={"VAULTIX_B": None})
            self.assertEqual(reported(output, "SPC"), ["65535"])
            self.assertIn(b"/dev/fd1", output)

    def test_loop_backed_image_is_refused(self):
        h.attach_loop(self, self.image)
        self.assertIn("loop", self.refused({"VAULTIX_A": self.image}, self.image))

    def test_block_devices_mounted_or_not(self):
        device = h.attach_loop(self, self.image)
        # Unmounted, the device is a floppy like any other.
        code, output = h.run(driver("absolute", "read", "A", 0, 1, self.data),
                             env={"VAULTIX_A": device})
        self.assertEqual(reported(output, "RESULT"), ["0"], output)
        with open(self.data, "rb") as f:
            self.assertEqual(f.read(), h.read_sector(self.image, 0))
        code, output = h.run(driver("reset", "A"), env={"VAULTIX_A": device})
        self.assertEqual(reported(output, "STATUS"), ["0"], output)
        # Mounted (any file system the kernel has will do), it is refused.
        lack = h.mount_lack("ext2")
        if lack:
            self.skipTest("cannot mount here: " + lack)
        other = os.path.join(self.dir, "other.img")
        with open(other, "wb") as f:
            f.truncate(h.FLOPPY_BYTES)
        done = subprocess.run(["mkfs.ext2", "-q", "-F", other], capture_output=True, text=True)
        if done.returncode:
            h.unavailable(self, "mkfs.ext2 failed: " + done.stderr.strip())
        mounted = h.attach_loop(self, other)
        mountpoint = os.path.join(self.dir, "mnt")
        os.mkdir(mountpoint)
        done = subprocess.run(["mount", mounted, mountpoint], capture_output=True, text=True)
        if done.returncode != 0:
            h.unavailable(self, "cannot mount: " + done.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", mountpoint], capture_output=True)
        code, output = h.run(driver("absolute", "write", "A", 5, 1, self.data),
                             env={"VAULTIX_A": mounted})
        self.assertEqual(reported(output, "RESULT"), ["-1"], output)
        self.assertIn("mounted", h.plain(output))
        self.assertIn(mounted, h.plain(output))

if __name__ == "__main__":
    unittest.main()
