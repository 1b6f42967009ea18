"""Securing a floppy end to end with build/vaultix: the secured layout sector
by sector against the plain image, the checks before anything is written,
the capture file's life, the retry prompts, Control-Break and the self-copy.
"""

import os
import re
import signal
import stat
import subprocess
import unittest

import faults
import harness as h
import refcipher
from securedimage import set_fat12_entry, stub_fat

PASSWORD = b"Fenwick 1987 lamp"
SECTOR = h.SECTOR
CAPTURED = (1, 2764)
IMAGE = (115, 2878)
STUB_DATA = (33, 114)
IMAGE_BYTES = 2764 * SECTOR

ENCRYPTING = "\n\n Encrypting 1.44MB disk...\n"
PLACING = "\n\n Now securing disk with encrypted data...\n"
UPDATING = "\n\n Updating system area...\n"
CREATING = "\n Creating VAULTIX.EXE on floppy...\n"
PROMPT = "\r\n\r\n   Enter your password(up to 30 characters): "
AGAIN = "\r\n   Enter the password again: "
REINSERT = ("\r\n Please eject and then re-insert the floppy disk to complete update.\r\n"
            " Press any key when ready.\r\n")
CLOSING = ("\r\n The data on your disk has been encrypted and hidden.\r\n"
           " To decrypt it, run the VAULTIX.EXE program that was placed\r\n"
           " on the disk again. That's all.\r\n")
SECURE = "\r\n The disk is secure.\r\n\r\n"
# The Linux program's line after the DOS program's closing text.
ON_LINUX = " On Linux: vaultix-restore A:\r\n"
THANKS = " Thank you for using this program by Orlimund.\r\n\r\n"
READ_FAILED = "\r\n Error reading disk!\r\n"
WRITE_FAILED = "\r\n Error writing disk!\r\n"
NOT_144 = "\r\n\r\n The disk is not a 1.44MB disk.\r\n"
END_IN_USE = h.wrapped("\r\n\r\n The end of the disk is in use. Copy the files off, "
                       "reformat, and copy them back.\r\n")
NO_FREE_SPACE = "\r\n Error getting free space.\r\n"
TOO_FULL = "\r\n There must be at least 58,880 bytes free on the disk.\r\n"
NEEDS_DRIVE_C = h.wrapped("\r\n Securing needs drive C: with 1,415,168 bytes free for its "
                          "temporary file. The disk has not been changed.\r\n")
NOT_SEEN = "\r\n The secured disk was not seen again. Its data is safe.\r\n"
READ_PROMPT = ("\r\n\r\n Error reading disk, disk not ready, or other error."
               "\r\n Press R to retry, A to abort.\r\n\r\n")
WRITE_PROMPT = ("\r\n\r\n Error writing disk, disk not ready, or other error."
                "\r\n Press R to retry, A to abort.\r\n\r\n")
BREAK = "\r\n\r\nControl-Break pressed! Aborting...\r\n"
STOPPED = "\r\n\r\n Control-Break pressed! Stopped between two transfers.\r\n"


def unfinished(program, drive="A:"):
    """The note of a run that stops while the floppy is half done."""
    return h.wrapped(" The disk is not finished. To finish it, run %s %s with the same "
                     "password.\r\n" % (program, drive))

# Keys of a run that meets no prompt but the password and the re-insert.
KEYS = PASSWORD + b"\r" + b" "

def sectors(data, first, last=None):
    last = first if last is None else last
    return data[first * SECTOR:(last + 1) * SECTOR]


def fat12_entry(fat, cluster):
    at = cluster + cluster // 2
    pair = fat[at] | fat[at + 1] << 8
    return pair >> 4 if cluster & 1 else pair & 0xFFF


def root_entries(data):
    """(name, first cluster, size) of the used entries of the root directory,
    and the raw bytes of the others."""
    used, others = [], []
    root = sectors(data, 19, 32)
    for at in range(0, len(root), 32):
        entry = root[at:at + 32]
        if entry[0] in (0, 0xE5):
            others.append(entry)
            continue
        name = entry[:11].decode("latin-1")
        used.append((name, int.from_bytes(entry[26:28], "little"),
                     int.from_bytes(entry[28:32], "little")))
    return used, others


def chain(data, first):
    fat = sectors(data, 1, 9)
    clusters = []
    cluster = first
    while 2 <= cluster < 0xFF8:
        clusters.append(cluster)
        cluster = fat12_entry(fat, cluster)
    return clusters


def progress_values(stdout_text):
    return [int(v) for v in re.findall(r" Percent done: (\d+)(?:  \r|\n)", stdout_text)]


def whole_lines(values):
    """The progress values that a standard output that is no terminal gets:
    whole lines, at most one per ten per cent, and the last."""
    shown = []
    for value in values:
        if not shown or value >= shown[-1] + 10 or (value == 100 and shown[-1] != 100):
            shown.append(value)
    return shown


def percent(counter):
    """The progress line's value, rounded half up as the program does."""
    return (counter * 200 + 2764) // (2764 * 2)


def capture_values():
    """One line before each track read that holds captured sectors, from
    track 0 (sectors 1 to 17) to track 153 (2754 to 2764), then 100."""
    return [0] + [percent(18 * t - 1) for t in range(1, 154)] + [100]


def placement_values():
    """One line before each track placed, from the top track down to the
    image's first sectors (115 to 125), then 100."""
    lasts = [2878] + [18 * t - 1 for t in range(159, 6, -1)]
    return [percent(2878 - last) for last in lasts] + [100]


def sample_files():
    """A plain disk's worth of files that keeps clear of the disk's end."""
    return {"README.TXT": b"Plain text on a floppy.\r\n" * 40,
            "DATA.BIN": bytes(range(256)) * 700,
            "EMPTY.DAT": b""}


class SecureFixture(h.Fixture):
    prefix = "vaultix-secure-"

    def setUp(self):
        super().setUp()
        self.stdout = self.path("stdout.txt")

    def make_plain(self, files=None, dirs=None):
        h.make_floppy(self.image, files=sample_files() if files is None else files,
                      dirs=dirs)
        self.plain = h.read(self.image)
        return self.plain

    def env(self, extra=None):
        env = {"VAULTIX_A": self.image, "VAULTIX_C": self.drive_c,
               "VAULTIX_B": os.path.join(self.dir, "none-b.img")}
        env.update(extra or {})
        return env

    def fault_env(self, **rules):
        """The environment of a run under the fault library."""
        return self.env(faults.fault_env(self.image, **rules))

    def secure(self, keys=KEYS, program=None, env=None, drive="A:", cwd=None):
        code, out = h.run([program or h.exe("vaultix"), drive], keys=keys,
                          env=env or self.env(), cwd=cwd or self.dir, stdout=self.stdout,
                          timeout=120)
        with open(self.stdout, "rb") as f:
            self.stdout_text = f.read().decode("latin-1")
        return code, out

    def capture_files(self):
        return sorted(os.listdir(self.drive_c))

    def assert_untouched(self):
        self.assertEqual(h.read(self.image), self.plain, "the floppy was written")

    def assert_image_area_holds(self, data, plain):
        """The ImageArea deciphered with the reference cipher is the plain
        CapturedRange."""
        key = refcipher.derive_key(PASSWORD)
        self.assertEqual(refcipher.decrypt(key, sectors(data, *IMAGE)),
                         sectors(plain, *CAPTURED))


class SecuredLayoutTest(SecureFixture):
    """One complete run, looked at from every side."""

    def test_secured_disk_is_the_layout(self):
        plain = self.make_plain(dirs={"DOCS": {"LETTER.TXT": b"Dear reader,\r\n" * 100}})
        code, out = self.secure()
        self.assertEqual(code, 0, h.plain(out))
        data = h.read(self.image)

        # Sector 0: the disk's own, stating 115 sectors.
        boot = bytearray(sectors(plain, 0))
        boot[19:21] = b"\x73\x00"
        self.assertEqual(sectors(data, 0), bytes(boot))

        # One file, the DOS program with the restoring flag.
        used, others = root_entries(data)
        self.assertEqual([u[0] for u in used], ["VAULTIX EXE"])
        program = h.read(h.DOS_PROGRAM)
        copy = h.mread(self.image, "VAULTIX.EXE")
        self.assertEqual(len(copy), len(program))
        self.assertEqual(copy[h.COPY_FLAG_OFFSET], ord("J"))
        self.assertEqual(copy[:h.COPY_FLAG_OFFSET] + copy[h.COPY_FLAG_OFFSET + 1:],
                         program[:h.COPY_FLAG_OFFSET] + program[h.COPY_FLAG_OFFSET + 1:])
        for entry in others:
            self.assertTrue(entry == bytes(32) or entry[0] == 0xE5, entry)

        # The FATs hold the copy's chain, every cluster past the small
        # volume's marked bad, and nothing else.
        clusters = chain(data, used[0][1])
        self.assertEqual(len(clusters), -(-len(program) // SECTOR))
        for first in (1, 10):
            fat = bytearray(sectors(data, first, first + 8))
            for cluster in clusters:
                set_fat12_entry(fat, cluster, 0)
            self.assertEqual(bytes(fat), stub_fat(), "FAT at %d" % first)
        # fsck.fat and mtools take the small volume as it is.
        fsck_code, fsck_out = h.fsck(self.image)
        self.assertEqual(fsck_code, 0, fsck_out)

        # The data area: the copy's sectors, the rest left by the last pass.
        occupied = {31 + c for c in clusters}
        for number in range(STUB_DATA[0], STUB_DATA[1] + 1):
            if number not in occupied:
                self.assertEqual(sectors(data, number), b"\xF6" * SECTOR, "sector %d" % number)

        # The ImageArea is the CapturedRange enciphered; 2879 is as it was.
        self.assert_image_area_holds(data, plain)
        self.assertEqual(sectors(data, 2879), sectors(plain, 2879))

        self.assertIn("VAULTIX  EXE", h.mdir(self.image))
        self.assertEqual(len(re.findall(r"^\S+\s+\S+\s+\d", h.mdir(self.image), re.M)), 1)
        rc, report = h.fsck(self.image)
        self.assertEqual(rc, 0, report)

        # Screen and standard output.
        self.assertEqual(self.stdout_text.replace("\r\n", "\n").count(ENCRYPTING), 1)
        headings = [ENCRYPTING, PLACING, UPDATING, CREATING]
        positions = [self.stdout_text.replace("\r\n", "\n").find(t) for t in headings]
        self.assertEqual(positions, sorted(positions))
        self.assertNotIn(-1, positions)
        capture_part, rest = self.stdout_text.replace("\r\n", "\n").split(PLACING)
        placement_part = rest.split(UPDATING)[0]
        # Standard output is a file here: whole lines, no carriage returns.
        self.assertNotIn("\r", self.stdout_text)
        self.assertEqual(progress_values(capture_part), whole_lines(capture_values()))
        self.assertEqual(len(capture_values()), 155)
        self.assertEqual(progress_values(placement_part), whole_lines(placement_values()))
        self.assertEqual(len(placement_values()), 155)
        runs = h.colour_runs(out)
        self.assertIn((7, PROMPT + "*" * len(PASSWORD)), runs)
        text = h.plain(out)
        self.assertTrue(text.endswith(REINSERT + CLOSING + SECURE + ON_LINUX + THANKS), text)
        self.assertEqual(h.text_in_colour(out, 11), SECURE)
        self.assertTrue(h.text_in_colour(out, 15).endswith(REINSERT + CLOSING + THANKS))

        # The capture file is gone.
        self.assertEqual(self.capture_files(), [])

    def test_vaultix_restore_restores_it(self):
        plain = self.make_plain()
        code, out = self.secure()
        self.assertEqual(code, 0, h.plain(out))
        secured = h.read(self.image)
        code, out = h.run([h.exe("vaultix-restore"), "A:"], keys=PASSWORD + b"\r",
                          env=self.env(), cwd=self.dir)
        self.assertEqual(code, 0, h.plain(out))
        restored = h.read(self.image)
        self.assertEqual(sectors(restored, 0, 2764), sectors(plain, 0, 2764))
        self.assertEqual(sectors(restored, 2765, 2879), sectors(secured, 2765, 2879))


def nth_transfer(log, kind, first, last, chosen):
    """The position (from 1) of a transfer among the log's transfers of kind
    ("r" or "w") that touch sectors first to last, for the transfer that the
    function chosen picks out of them by its index in the whole log."""
    touching = []
    for index, line in enumerate(log):
        parts = line.split()
        if len(parts) == 3 and parts[0] == kind:
            start, count = int(parts[1]), int(parts[2])
            if start <= last and start + count - 1 >= first:
                touching.append(index)
    return touching.index(chosen(touching, log)) + 1


class PreflightTest(SecureFixture):
    """Refusals before anything is written: the floppy stays as it was and no
    capture file is left."""

    def patched(self, changes):
        data = bytearray(self.plain)
        for offset, value in changes:
            data[offset:offset + len(value)] = value
        with open(self.image, "wb") as f:
            f.write(data)
        self.plain = bytes(data)

    def test_refusals(self):
        # Each refused before the password is asked.
        word = lambda v: v.to_bytes(2, "little")
        # A 1.44MB disk formatted otherwise is told the field and its value.
        cases = [
            ("media descriptor", [(21, b"\xF8")], None),
            ("bytes per sector", [(11, word(1024))], None),
            ("sectors per cluster", [(13, b"\x02")], "2 sectors per cluster;%s 1"),
            ("reserved sectors", [(14, word(2))], "2 reserved sectors;%s 1"),
            ("FAT count", [(16, b"\x01")], "1 FATs;%s 2"),
            ("root entries", [(17, word(240))], "240 root directory entries;%s 224"),
            ("total sectors", [(19, word(2879))], None),
            ("FAT sectors", [(22, word(8))], "8 sectors per FAT;%s 9"),
            ("first FAT head", [(SECTOR, b"\xF8")], None),
            ("second FAT head", [(10 * SECTOR + 2, b"\x0F")], None),
            ("sectors per cluster and total", [(13, b"\x02"), (19, word(2879))], None),
        ]
        for case, changes, named in cases:
            with self.subTest(case=case):
                self.make_plain()
                self.patched(changes)
                code, out = self.secure()
                self.assertEqual(code, h.REFUSED)
                text = h.plain(out)
                told = NOT_144
                if named:
                    told += h.wrapped(" The disk has %s.\r\n" % (
                        named % " VAULTIX needs a floppy formatted with"))
                self.assertTrue(text.endswith(told), text)
                self.assertNotIn(PROMPT, text)
                self.assertEqual(h.text_in_colour(out, 14), told)
                self.assert_untouched()
                self.assertEqual(self.capture_files(), [])

    def test_drive_c_is_tested_before_the_password(self):
        blocked = os.path.join(self.dir, "blocked")
        with open(blocked, "w") as f:
            f.write("a file where drive C:'s folder should be")
        read_only = os.path.join(self.dir, "read-only")
        os.mkdir(read_only)
        os.chmod(read_only, 0o555)
        self.addCleanup(os.chmod, read_only, 0o755)
        cases = [("no folder", os.path.join(blocked, "c"))]
        if os.geteuid() != 0:
            cases.append(("read-only folder", read_only))
        for case, drive_c in cases:
            with self.subTest(case=case):
                self.make_plain()
                code, out = self.secure(env=dict(self.env(), VAULTIX_C=drive_c))
                self.assertEqual(code, h.REFUSED)
                text = h.plain(out)
                self.assertIn(NEEDS_DRIVE_C, text)
                self.assertNotIn(PROMPT, text)
                self.assert_untouched()
        # A folder not made yet passes, and is not made before the password.
        missing = os.path.join(self.dir, "not-yet", "c")
        self.make_plain()
        code, out = self.secure(keys=b"", env=dict(self.env(), VAULTIX_C=missing))
        self.assertEqual(code, h.REFUSED)
        self.assertIn(PROMPT, h.plain(out))
        self.assertFalse(os.path.exists(os.path.dirname(missing)))
        self.assert_untouched()

    def test_free_space_is_tested_before_the_password(self):
        # Files fill clusters from the start: all but the last 115 or 114.
        for free, message in ((115, None), (114, TOO_FULL)):
            with self.subTest(free=free):
                self.make_plain({"FILL.BIN": bytes((2847 - free) * SECTOR)})
                code, out = self.secure()
                text = h.plain(out)
                if message is None:
                    self.assertEqual(code, 0, text)
                    self.assert_image_area_holds(h.read(self.image), self.plain)
                else:
                    self.assertEqual(code, h.REFUSED)
                    self.assertTrue(text.endswith(message), text)
                    self.assertNotIn(PROMPT, text)
                    self.assert_untouched()

    def test_end_of_disk_in_use(self):
        # A small file behind a large one that is then deleted: plenty free,
        # but a cluster at the very end in use.
        self.make_plain({"BIG.BIN": bytes((2734 - 2) * SECTOR), "LAST.TXT": b"end\r\n"})
        subprocess.run(["mdel", "-i", self.image, "::BIG.BIN"], check=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        self.plain = h.read(self.image)
        used, _ = root_entries(self.plain)
        self.assertEqual([(u[0], u[1]) for u in used], [("LAST    TXT", 2734)])
        code, out = self.secure()
        self.assertEqual(code, h.REFUSED)
        text = h.plain(out)
        self.assertNotIn(PROMPT, text)
        self.assertTrue(text.endswith(END_IN_USE), text)
        self.assert_untouched()


class FaultFixture(SecureFixture):
    def setUp(self):
        super().setUp()
        self.log_path = self.path("fault.log")

    def clean_log(self):
        """The fault log of a complete run on a copy of the plain image."""
        keep = self.image
        self.image = os.path.join(self.dir, "log-run.img")
        with open(self.image, "wb") as f:
            f.write(self.plain)
        code, out = self.secure(env=self.fault_env(log=self.log_path))
        self.assertEqual(code, 0, h.plain(out))
        os.unlink(self.image)
        self.image = keep
        with open(self.log_path) as f:
            return f.read().split("\n")

    def converse(self, faulty_sectors, *answers):
        """A run on the terminal, typed into: the password, then each answer
        once the next retry prompt is on the screen. Keys typed ahead of a
        prompt are no answer to it."""
        self.stop_sessions()
        self.make_plain()
        session = h.Session([h.exe("vaultix"), "A:"], cwd=self.dir,
                            env=self.fault_env(sectors=faulty_sectors))
        self.sessions.append(session)
        session.expect(PROMPT.encode())
        session.send(PASSWORD + b"\r")
        session.expect(AGAIN.encode())
        session.send(PASSWORD + b"\r")
        for answer in answers:
            session.expect(b"Press R to retry, A to abort.")
            session.send(answer)
        return session

    def finish(self, session):
        """Answers the re-insert prompt and waits for the end of the run."""
        session.expect(b"Press any key when ready.")
        session.send(b" ")
        return session.wait()

    def kept_path(self, name):
        return os.path.join(self.drive_c, name)


class CaptureFaultTest(FaultFixture):
    def test_retried_read_leaves_the_capture_as_without_the_error(self):
        session = self.converse("1-2764:5:1:r", b"r")
        code = self.finish(session)
        out = bytes(session.output)
        self.assertEqual(code, 0, h.plain(out))
        self.assertEqual(h.plain(out).count(READ_PROMPT), 1)
        self.assertIn((14, READ_PROMPT), h.colour_runs(out))
        self.assert_image_area_holds(h.read(self.image), self.plain)

    def test_capture_failures_leave_the_floppy_untouched(self):
        # (case, faulty sectors and the answer at the retry prompt, or other
        # faults with keys on standard input; message)
        full = "\r\n The capture folder is full: %s\r\n" % self.drive_c
        cases = [
            ("read aborted", ("1-2764:40:1:r", b"a"), None, READ_FAILED),
            ("repeat fails", ("1-2764:40:2:r", b"R"), None, READ_FAILED),
            ("C: fills up", None, {"file": "TMP1.$$$:100000"}, full),
            ("C: full at the last byte", None, {"file": "TMP1.$$$:%d" % (IMAGE_BYTES - 1)},
             full),
        ]
        for case, prompted, rules, message in cases:
            with self.subTest(case=case):
                if prompted:
                    session = self.converse(*prompted)
                    code, out = session.wait(), bytes(session.output)
                else:
                    self.make_plain()
                    code, out = self.secure(env=self.fault_env(**rules))
                self.assertEqual(code, h.REFUSED)
                text = h.plain(out)
                self.assertTrue(text.endswith(message), text)
                self.assertNotIn("kept in", text)
                self.assert_untouched()
                self.assertEqual(self.capture_files(), [])

    def test_control_break_during_the_capture(self):
        session = self.converse("1-2764:20:1:r", b"\x03")
        self.assertEqual(session.wait(), -signal.SIGINT)
        self.assertTrue(h.plain(session.output).endswith(BREAK), h.plain(session.output))
        self.assert_untouched()
        self.assertEqual(self.capture_files(), [])


class PlacementFaultTest(FaultFixture):
    def test_aborted_placement_keeps_the_capture(self):
        # (case, files already there: name -> "file" or "link", in C: or the
        # current directory; the capture file's expected name)
        cases = [
            ("no clash", {}, "TMP1.$$$"),
            ("link in C:", {("c", "TMP1.$$$"): "link"}, "TMP2.$$$"),
            ("file in the current directory", {("cwd", "TMP1.$$$"): "file"}, "TMP2.$$$"),
            ("both taken", {("c", "TMP1.$$$"): "file", ("cwd", "TMP2.$$$"): "file"},
             "TMP3.$$$"),
        ]
        victim = os.path.join(self.dir, "victim.txt")
        for case, existing, name in cases:
            with self.subTest(case=case):
                for entry in os.listdir(self.drive_c):
                    os.unlink(os.path.join(self.drive_c, entry))
                for stale in ("TMP1.$$$", "TMP2.$$$"):
                    if os.path.lexists(os.path.join(self.dir, stale)):
                        os.unlink(os.path.join(self.dir, stale))
                with open(victim, "wb") as f:
                    f.write(b"not to be touched")
                for (where, other), kind in existing.items():
                    folder = self.drive_c if where == "c" else self.dir
                    if kind == "link":
                        os.symlink(victim, os.path.join(folder, other))
                    else:
                        with open(os.path.join(folder, other), "wb") as f:
                            f.write(b"someone else's")
                session = self.converse("115-2878:3:2:w", b"a")
                code, out = session.wait(), bytes(session.output)
                self.assertEqual(code, 1)
                kept = self.kept_path(name)
                message = (WRITE_FAILED + " The encrypted data is kept in " + h.shell_word(kept) +
                           ".\r\n" +
                           unfinished("vaultix"))
                self.assertTrue(h.plain(out).endswith(message), h.plain(out))
                self.assertTrue(h.text_in_colour(out, 14).endswith(message))
                info = os.lstat(kept)
                self.assertTrue(stat.S_ISREG(info.st_mode))
                self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
                with open(kept, "rb") as f:
                    captured = f.read()
                # The record of a placement begun: one byte behind the image.
                self.assertEqual(len(captured), 2764 * SECTOR + 1)
                captured = captured[:-1]
                key = refcipher.derive_key(PASSWORD)
                self.assertEqual(refcipher.decrypt(key, captured), sectors(self.plain, *CAPTURED))
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"not to be touched")
                for (where, other), kind in existing.items():
                    folder = self.drive_c if where == "c" else self.dir
                    self.assertEqual(os.path.islink(os.path.join(folder, other)),
                                     kind == "link")
                # The top two tracks placed from the capture; the rest as it
                # was, but for the busy mark naming the capture in sector 0.
                data = h.read(self.image)
                self.assertEqual(sectors(data, 2844, 2878), captured[(2844 - 115) * SECTOR:])
                number = int(name[3:-4])
                self.assertEqual((data[18], data[22]), (2 * number + 1, 0))
                self.assertEqual(data[:18] + data[19:22] + data[23:512],
                                 self.plain[:18] + self.plain[19:22] + self.plain[23:512])
                self.assertEqual(sectors(data, 1, 2843), sectors(self.plain, 1, 2843))
                self.assertEqual(sectors(data, 2879), sectors(self.plain, 2879))

    def test_control_break_at_a_placement_prompt_stops_at_once(self):
        """A break at a retry prompt while placing ends the run at once, the
        failed track not retried; the capture stays, and securing again
        finishes."""
        session = self.converse("115-2878:10:1:w", b"\x03")
        code = session.wait(120)
        text = h.plain(session.output)
        self.assertEqual(code, -signal.SIGINT, text)
        self.assertIn(STOPPED, text)
        self.assertTrue(text.endswith(unfinished("vaultix")), text)
        self.assertEqual(len(self.capture_files()), 1)
        code, out = self.secure()
        self.assertEqual(code, 0, h.plain(out))
        self.assert_image_area_holds(h.read(self.image), self.plain)
        self.assertEqual(self.capture_files(), [])


class AbortedPlacementTest(FaultFixture):
    def test_either_program_finishes_in_its_own_direction(self):
        """A write error answered with A early and late in the placement:
        securing again finishes securing from the kept capture; the restoring
        variant gives the plain disk back."""
        for when, nth in (("early", 3), ("late", 150)):
            for finisher in ("vaultix", "vaultix-restore"):
                with self.subTest(when=when, finisher=finisher):
                    for entry in os.listdir(self.drive_c):
                        os.unlink(os.path.join(self.drive_c, entry))
                    session = self.converse("115-2878:%d:1:w" % nth, b"a")
                    code, text = session.wait(120), h.plain(session.output)
                    self.assertEqual(code, 1, text)
                    self.assertTrue(text.endswith(unfinished("vaultix")), text)
                    code, out = self.secure(program=h.exe(finisher))
                    self.assertEqual(code, 0, h.plain(out))
                    data = h.read(self.image)
                    if finisher == "vaultix":
                        self.assert_image_area_holds(data, self.plain)
                        self.assertEqual(self.capture_files(), [])
                    else:
                        self.assertEqual(sectors(data, *CAPTURED), sectors(self.plain, *CAPTURED))


class ReinsertTest(FaultFixture):
    def test_new_volume_must_be_seen_before_the_wipe(self):
        self.make_plain()
        log = self.clean_log()

        def first_read_after_rebuild(touching, log):
            rebuilt = max(i for i, line in enumerate(log) if line == "w 18 15")
            return next(i for i in touching if i > rebuilt)

        n = nth_transfer(log, "r", 0, 0, first_read_after_rebuild)
        for failures, code, prompts in ((2, 0, 3), (6, 1, 6)):
            with self.subTest(failures=failures):
                self.make_plain()
                got, out = self.secure(env=self.fault_env(sectors="0-0:%d:%d:r" % (n, failures)))
                text = h.plain(out)
                self.assertEqual(got, code, text)
                self.assertEqual(text.count(REINSERT), prompts)
                data = h.read(self.image)
                self.assert_image_area_holds(data, self.plain)
                if code == 1:
                    self.assertTrue(text.endswith(NOT_SEEN + unfinished("vaultix")), text)
                    # Nothing was wiped.
                    self.assertEqual(sectors(data, *STUB_DATA), sectors(self.plain, *STUB_DATA))
                else:
                    self.assertTrue(text.endswith(SECURE + ON_LINUX + THANKS), text)


class CopyAndCloseFaultTest(FaultFixture):
    def test_copy_faults_and_the_final_reset(self):
        self.make_plain()
        log = self.clean_log()
        last = lambda touching, log: touching[-1]
        syncs = sum(1 for line in log if line == "sync")
        # Every write is made durable by the final reset, then tracks 0 and 1
        # (sector 0, the FATs, the root directory, the copy's head) are read
        # back, in one read.
        self.assertEqual([line for line in log if line][-2:], ["sync", "r 0 36"])
        # Beyond the small volume only the placement's tracks are written,
        # from the top down: the wipe and the copy stay inside it.
        writes = [tuple(map(int, line.split()[1:])) for line in log if line.startswith("w ")]
        # The track that holds 2764 and 2765 goes in two.
        placement = [(2862, 17)] + [(18 * t, 18) for t in range(158, 153, -1)] + \
            [(2765, 7), (2754, 11)] + [(18 * t, 18) for t in range(152, 6, -1)] + [(115, 11)]
        self.assertEqual([w for w in writes if w[0] + w[1] > 115], placement)
        cases = [
            ("flag write fails", {"sectors": "33-114:%d:1:w" % nth_transfer(
                log, "w", 33, 114, last)}, "\r\n Error writing file!\r\n" + unfinished("vaultix")),
            ("compare with the program fails", {"sectors": "36-114:%d:1:r" % nth_transfer(
                log, "r", 36, 114, last)}, "\r\n Error writing file!\r\n" + unfinished("vaultix")),
            ("final read-back fails", {"sectors": "33-35:%d:1:r" % nth_transfer(
                log, "r", 33, 35, last)},
             "\r\n The disk did not read back as this run leaves it.\r\n" + unfinished("vaultix")),
            # A read that says it read and brought nothing proves nothing.
            ("final read-back hollow", {"sectors": "33-35:%d:1:h" % nth_transfer(
                log, "r", 33, 35, last)},
             "\r\n The disk did not read back as this run leaves it.\r\n" + unfinished("vaultix")),
            # Until the last reset has made the writes durable, the disk is
            # not called secure.
            ("final reset fails", {"fsync": "%d:1" % syncs},
             "\r\n Error updating disk!\r\n" + unfinished("vaultix")),
        ]
        for case, faults, message in cases:
            with self.subTest(case=case):
                self.make_plain()
                code, out = self.secure(env=self.fault_env(**faults))
                text = h.plain(out)
                self.assertEqual(code, 1, text)
                self.assertTrue(text.endswith(message), text)
                self.assertNotIn(SECURE, text)
                self.assert_image_area_holds(h.read(self.image), self.plain)


if __name__ == "__main__":
    unittest.main()
