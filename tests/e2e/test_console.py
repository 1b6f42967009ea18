"""The frame's console procedures on the real Linux platform, driven through a
pseudo-terminal: password entry, keys, the re-insert prompt, the progress
line, standard output, file shredding, Control-Break and the terminal's
modes."""

import os
import re
import shutil
import signal
import tempfile
import termios
import time
import unittest
from fractions import Fraction

import harness as h

DRIVER = h.exe("frame_driver")
PROMPT = b"   Enter the password: "
BREAK_MESSAGE = "\r\n\r\nControl-Break pressed! Aborting...\r\n"


def driver(*args):
    return [DRIVER] + [str(a) for a in args]


def reported(output, name):
    """The values of the driver's NAME=VALUE lines."""
    return [m.decode() for m in re.findall(rb"(?<![A-Z_])" + name.encode() + rb"=(\w*)", output)]


def echo_of(output):
    """What the password entry put on the screen after the prompt."""
    after = output.split(PROMPT, 1)[1]
    return after.split(b"\nPASSWORD=", 1)[0]


def default_modes():
    master, slave = os.openpty()
    try:
        return termios.tcgetattr(slave)
    finally:
        os.close(master)
        os.close(slave)


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        time.sleep(0.02)


LFLAG, OFLAG = 3, 1


def process_state(pid):
    """The one-letter state of a process, as /proc gives it ("T": stopped)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def line_editing(modes):
    return bool(modes[LFLAG] & termios.ICANON), bool(modes[LFLAG] & termios.ECHO)


class PasswordTest(unittest.TestCase):
    def test_redirected_key_sequences(self):
        ignored = bytes(c for c in range(1, 32) if c not in (8, 10, 13, 21))
        thirty = b"x" * 30
        erase = b"\x08 \x08"
        # keys, password, echo after the prompt, key read after the entry
        cases = [
            (b"\r\n\rab\r", b"ab", b"**", "65"),
            (b"\x08ab\r", b"ab", b"*" + erase + b"**", "65"),
            (b"abc\x08d\r", b"abd", b"***" + erase + b"*", "65"),
            (b"ab\x08\x08\x08c\r", b"c", b"**" + erase * 2 + b"*" + erase + b"*", "65"),
            (b"secrx\x7fet\r", b"secret", b"*****" + erase + b"**", "65"),
            (b"ab\x15cd\rZ", b"cd", b"**" + erase * 2 + b"**", "90"),
            # The limit drops keys with a beep; it never ends the entry.
            (thirty + b"YZ\rQ", thirty, b"*" * 30 + b"\a\a", "81"),
            (thirty + b"\x08Q\r", b"x" * 29 + b"Q", b"*" * 30 + erase + b"*", "65"),
            (thirty + b"\r", thirty, b"*" * 30, "65"),
            (b"a" + ignored + b"b\r", b"ab", b"**", "65"),
            (b"caf\xc3\xa9\xe2\x96\x91\r", b"caf\x82\xb0", b"*****", "65"),
            (b"\x00\x3bab\r", b";ab", b"***", "65"),
            (b"a\x00\x3bZ", b"a;Z", b"***", "65"),
            (b"abc", b"abc", b"***", "65"),
        ]
        for keys, password, echo, after in cases:
            with self.subTest(keys=keys):
                code, out = h.run(driver("password"), keys=keys)
                self.assertEqual(code, 0, out)
                self.assertEqual(reported(out, "PASSWORD"), [password.hex()])
                self.assertEqual(echo_of(out), echo)
                self.assertEqual(reported(out, "NEXT"), [after])
                # A run that ends with code 0 shows its last message in colour 15.
                self.assertEqual(h.colour_runs(out)[-1], (15, "\r\n finished\r\n"))

    def test_end_of_input_with_nothing_typed(self):
        for keys in (b"", b"\r\r", b"a\x08", b"ab\x15"):
            with self.subTest(keys=keys):
                code, out = h.run(driver("password"), keys=keys)
                self.assertEqual(code, h.REFUSED)
                self.assertEqual(h.colour_runs(out)[-1], (14, "\r\n\r\n No password entered.\r\n"))
                self.assertEqual(reported(out, "PASSWORD"), [])

    def test_redirected_text_that_dos_cannot_type_ends_the_run(self):
        message = h.wrapped("\r\n\r\n The password holds a character that DOS cannot type, "
                            "or bytes that are not UTF-8.\r\n")
        for keys in (b"pay \xe2\x82\xac5\r", b"caf\xe9\r", b"ab\xc3"):
            with self.subTest(keys=keys):
                code, out = h.run(driver("password"), keys=keys)
                self.assertEqual(code, h.REFUSED)
                self.assertEqual(h.colour_runs(out)[-1], (14, message))
                self.assertEqual(reported(out, "PASSWORD"), [])

    def test_terminal_keys(self):
        # Function and cursor keys arrive as escape sequences and are dropped
        # whole; UTF-8 text becomes code page 437 bytes, one '*' a character.
        erase = b"\x08 \x08"
        cases = [
            (b"a\x1b[Ab\r", b"ab", b"**"),
            (b"\x1b[Hb\r", b"b", b"*"),
            (b"\x1b[5~c\x1b[3~\r", b"c", b"*"),
            (b"se\x1b[Dc\x1b[1;5C\r", b"sec", b"***"),
            (b"\x1b[[Ax\x1bOPy\r", b"xy", b"**"),
            (b"secrx\x7fet\r", b"secret", b"*****" + erase + b"**"),
            (b"abc\x15de\r", b"de", b"***" + erase * 3 + b"**"),
            (b"caf\xc3\xa9\r", b"caf\x82", b"****"),
            (b"a\xe2\x82\xacb\r", b"ab", b"*\a*"),
        ]
        for keys, password, echo in cases:
            with self.subTest(keys=keys):
                session = h.Session(driver("password"))
                session.expect(PROMPT)
                session.send(keys)
                session.expect(b"PASSWORD=")
                session.send(b"A")
                self.assertEqual(session.wait(10), 0)
                out = bytes(session.output)
                self.assertEqual(reported(out, "PASSWORD"), [password.hex()])
                self.assertEqual(echo_of(out), echo)
                self.assertEqual(reported(out, "NEXT"), ["65"])

    def test_terminal_erase_and_kill_characters(self):
        # The terminal's own settings, here ^H and ^X, edit the entry too.
        session = h.Session(["sh", "-c", "stty erase ^H kill ^X && exec \"$0\" password",
                             DRIVER])
        session.expect(PROMPT)
        session.send(b"ab\x18cx\x08d\x15e\x7ff\r")
        session.expect(b"PASSWORD=")
        session.send(b"A")
        self.assertEqual(session.wait(10), 0)
        self.assertEqual(reported(bytes(session.output), "PASSWORD"), [b"f".hex()])


class KeyboardTest(unittest.TestCase):
    def test_escape_sequences(self):
        cases = [
            (b"\x1b[A", [0, 72]), (b"\x1b[B", [0, 80]), (b"\x1b[D", [0, 75]),
            (b"\x1b[C", [0, 77]), (b"\x1bOA", [0, 72]), (b"\x1b[1;5C", [0, 77]),
            (b"\x1b[H", [0, 71]), (b"\x1b[F", [0, 79]), (b"\x1b[1~", [0, 71]),
            (b"\x1b[4~", [0, 79]), (b"\x1b[5~", [0, 73]), (b"\x1b[6~", [0, 81]),
            (b"\x1b[2~", [0, 82]), (b"\x1b[3~", [0, 83]),
            (b"\x1bOP", [0, 59]), (b"\x1bOS", [0, 62]), (b"\x1b[15~", [0, 63]),
            (b"\x1b[17~", [0, 64]), (b"\x1b[18~", [0, 65]), (b"\x1b[21~", [0, 68]),
            (b"\x1b[23~q", [113]),           # a key with no code is dropped
            (b"\x1bx", [27, 120]),           # Escape, then an ordinary key
            (b"\x1b[[A", [0, 59]), (b"\x1b[[E", [0, 63]),
            (b"a\xc3\xa9\x7f\r", [97, 130, 8, 13]),
        ]
        keys = b"".join(k for k, _ in cases)
        expected = [str(c) for _, codes in cases for c in codes]
        session = h.Session(driver("keys", len(expected)))
        session.expect(b"\x1b[?25l")
        session.send(keys)
        self.assertEqual(session.wait(10), 0)
        self.assertEqual(reported(bytes(session.output), "KEY"), expected)

    def test_lone_escape(self):
        session = h.Session(driver("keys", 2))
        session.expect(b"\x1b[?25l")
        session.send(b"\x1b")
        session.expect(b"KEY=27")
        session.send(b"[")
        self.assertEqual(session.wait(10), 0)
        self.assertEqual(reported(bytes(session.output), "KEY"), ["27", "91"])

    def test_redirected_escape_is_a_byte(self):
        code, out = h.run(driver("keys", 6), keys=b"\x1b[A\x00\x7f")
        self.assertEqual(code, 0)
        self.assertEqual(reported(out, "KEY"), ["27", "91", "65", "8", "65", "65"])


class ReinsertTest(unittest.TestCase):
    LINES = (" Please eject and then re-insert the floppy disk to complete update.\r\n"
             " Press any key when ready.\r\n")

    def test_keys_typed_before_the_prompt_do_not_answer_it(self):
        session = h.Session(driver("reinsert"))
        session.expect(b"READY")
        session.send(b"xy\x1b[18~")
        session.expect(b"Press any key when ready.\r\n")
        # F7 is one key: it answers the prompt, and the next key read is
        # the next one typed, its scan code 65 not left over.
        session.wait_for_key_read()
        session.type_keys(b"\x1b[18~")
        session.send(b"k")
        self.assertEqual(session.wait(10), 0)
        out = bytes(session.output)
        self.assertEqual(reported(out, "NEXT"), ["107"])
        self.assertTrue(any(colour == 15 and text.startswith("\r\n" + self.LINES)
                            for colour, text in h.colour_runs(out)), out)

    def test_end_of_input_answers(self):
        code, out = h.run(driver("reinsert"), keys=b"abc\x00")
        self.assertEqual(code, 0)
        self.assertIn(self.LINES, h.plain(out))
        self.assertEqual(reported(out, "NEXT"), ["65"])


class OutputTest(unittest.TestCase):
    def test_capture_loop_progress_values(self):
        counters = list(range(1, 2722, 32)) + [2764]
        self.assertEqual(len(counters), 87)
        code, out = h.run(driver("progress", 2764, *counters))
        self.assertEqual(code, 0)
        values = [int(v) for v in re.findall(rb" Percent done: (\d+)  \r", out)]
        expected = [int(Fraction(c * 100, 2764) + Fraction(1, 2)) for c in counters]
        self.assertEqual(values, expected)
        self.assertEqual(values[:5], [0, 1, 2, 4, 5])
        self.assertEqual(values[-2:], [98, 100])

    def test_rounding(self):
        code, out = h.run(driver("progress", 1000, 996, 994, 5, 4, 0, 1000))
        self.assertEqual(code, 0)
        self.assertEqual(re.findall(rb" Percent done: (\d+)  \r", out),
                         [b"100", b"99", b"1", b"0", b"0", b"100"])

    def test_standard_output_is_a_text_stream(self):
        heading = "\n\n Encrypting 1.44MB disk...\n"
        want = b"\r\n\r\n Encrypting 1.44MB disk...\r\n"
        code, out = h.run(driver("standard", heading))
        self.assertEqual(code, 0)
        self.assertIn(want, out)
        with tempfile.TemporaryDirectory() as scratch:
            # A file gets plain line ends.
            target = os.path.join(scratch, "out")
            code, out = h.run(driver("standard", heading), stdout=target)
            self.assertEqual(code, 0)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), heading.encode())
            # and whole progress lines, at most one per ten per cent, the
            # last one always.
            code, _ = h.run(driver("progress", 2764, *range(0, 2765)), stdout=target)
            with open(target, "rb") as f:
                lines = f.read().split(b"\n")
            self.assertEqual(lines[-1], b"")
            self.assertEqual([int(l.split(b":")[1]) for l in lines[:-1]],
                             list(range(0, 101, 10)))


class ShredTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaultix-shred-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def shred(self, size, limit):
        path = os.path.join(self.dir, "TMP1.$$$")
        with open(path, "wb") as f:
            f.write(b"\x5a" * size)
        link = os.path.join(self.dir, "watch")
        if os.path.exists(link):
            os.unlink(link)
        os.link(path, link)
        code, out = h.run(driver("shred", path, limit))
        return code, out, path, link

    def test_block_counts(self):
        # The blocks a size needs fit a file-size limit of exactly that many
        # blocks, and one byte less is a disk that fills up.
        for size, blocks in ((0, 0), (1, 1), (1024, 2), (1025, 3)):
            with self.subTest(size=size):
                code, out, path, link = self.shred(size, blocks * 512)
                self.assertEqual(code, 0, out)
                self.assertFalse(os.path.exists(path))
                self.assertEqual(os.path.getsize(link), 0)
                if blocks:
                    code, out, path, link = self.shred(size, blocks * 512 - 1)
                    self.assertEqual(code, h.REFUSED)
                    self.assertEqual(h.colour_runs(out)[-1],
                                     (14, "\r\n Error writing to temp file!\r\n"))

    def test_missing_file(self):
        code, out = h.run(driver("shred", os.path.join(self.dir, "none"), 10**9))
        self.assertEqual(code, h.REFUSED)
        self.assertEqual(h.colour_runs(out)[-1], (14, "\r\n Error opening temp file!\r\n"))


class CaptureFileTest(unittest.TestCase):
    def test_exit_deletes_or_keeps_the_capture_file(self):
        with tempfile.TemporaryDirectory() as scratch:
            drive_c = os.path.join(scratch, "c")
            os.mkdir(drive_c)
            path = os.path.join(drive_c, "TMP7.$$$")
            # The same name in the current directory is not the run's file.
            bystander = os.path.join(scratch, "TMP7.$$$")
            with open(bystander, "wb"):
                pass
            env = {"VAULTIX_C": drive_c}
            code, out = h.run(driver("capture", "TMP7.$$$", 0), env=env, cwd=scratch)
            self.assertEqual(code, h.REFUSED)
            self.assertFalse(os.path.exists(path))
            self.assertTrue(os.path.exists(bystander))
            self.assertEqual(h.colour_runs(out)[-1], (14, "\r\n Error writing disk!\r\n"))

            code, out = h.run(driver("capture", "TMP7.$$$", 1), env=env, cwd=scratch)
            self.assertEqual(code, 1)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"data")
            self.assertEqual(h.colour_runs(out)[-1], (14, "\r\n Error writing disk!\r\n"
                             " The encrypted data is kept in " + h.shell_word(path) + ".\r\n"))
            self.assertEqual(h.final_colour(out), 7)


class RemountTest(unittest.TestCase):
    def test_the_remount_line_fits_the_floppys_state(self):
        # Where DOS mounts the image by itself: a busy floppy is mounted as
        # the BIOS's drive alone, a restored one is warned of a COPY, any
        # other mounted again as A:. (On Linux no such line is ever due.)
        busy = ("Until the disk is finished, mount its image only as the BIOS's drive: "
                "imgmount 0 <image> -t floppy -fs none.")
        restored = ("Mount the floppy image again (imgmount) before you use drive A:; until "
                    "then, files copied to A: can overwrite the restored ones.")
        other = ("Mount the floppy image again (imgmount a <image> -t floppy) before you use "
                 "drive A: in this session.")
        for left_busy, left_restored, code, line in ((1, 0, 1, busy), (1, 1, 1, busy),
                                                     (0, 1, 0, restored), (0, 0, 0, other),
                                                     (0, 0, 1, other)):
            with self.subTest(busy=left_busy, restored=left_restored, code=code):
                got, out = h.run(driver("remount", left_busy, left_restored, code))
                self.assertEqual(got, code)
                text = h.plain(out)
                self.assertTrue(text.endswith(h.wrapped(" " + line + "\r\n")), text)
                self.assertEqual(h.colour_runs(out)[-1][0], 14 if code else 15)


class BreakTest(unittest.TestCase):
    def test_break_at_a_prompt_restores_the_terminal(self):
        defaults = default_modes()
        for how in ("ctrl-c", signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(how=how):
                session = h.Session(driver("password"))
                session.expect(PROMPT)
                modes = session.terminal_modes()
                self.assertEqual(line_editing(modes), (False, False))
                self.assertTrue(modes[LFLAG] & termios.ISIG)
                self.assertFalse(modes[OFLAG] & termios.OPOST)
                session.send(b"ab")
                session.expect(b"**")
                sig = session.interrupt(how)
                wait_for(lambda: session.proc.poll() is not None)
                modes = session.terminal_modes()
                # Ended by the signal itself, as the shell expects; SIGQUIT
                # by its status, without a core dump.
                self.assertEqual(session.wait(10),
                                 128 + sig if sig == signal.SIGQUIT else -sig)
                out = bytes(session.output)
                self.assertEqual(h.colour_runs(out)[-1], (14, BREAK_MESSAGE))
                self.assertEqual(h.cursor_events(out), ["hide", "show"])
                self.assertEqual(reported(out, "PASSWORD"), [])
                for flag in (LFLAG, OFLAG):
                    self.assertEqual(modes[flag], defaults[flag])

    def test_held_break_is_discarded(self):
        session = h.Session(driver("hold"))
        session.expect(b"HELD")
        # Both breaks come while held: Ctrl-C, which the terminal turns
        # into SIGINT ahead of any key typed after it, and SIGTERM, taken
        # before the key is typed.
        session.send(b"\x03")
        session.kill(signal.SIGTERM)
        session.wait_signal_taken(signal.SIGTERM)
        session.send(b"k")
        self.assertEqual(session.wait(10), 0)
        out = bytes(session.output)
        self.assertEqual(reported(out, "KEY"), ["107"])
        self.assertEqual(reported(out, "WAITING"), ["0"])
        self.assertNotIn(b"Control-Break", out)

    def test_break_at_a_prompt_while_held_ends_the_run_at_once(self):
        for how in ("ctrl-c", signal.SIGTERM, signal.SIGHUP):
            with self.subTest(how=how):
                session = h.Session(driver("held-prompt"))
                session.expect(b"HELD")
                sig = session.interrupt(how)
                self.assertEqual(session.wait(10), -sig)
                out = bytes(session.output)
                self.assertEqual(reported(out, "KEY"), [])
                self.assertIn("Control-Break pressed! Stopped between two transfers.",
                              h.plain(out))

    def test_ctrl_c_as_a_key_is_the_interrupt(self):
        # A terminal whose signals were switched off gives Ctrl-C as a byte.
        session = h.Session(driver("password"))
        session.expect(PROMPT)
        modes = session.terminal_modes()
        modes[LFLAG] &= ~termios.ISIG
        termios.tcsetattr(session._master, termios.TCSANOW, modes)
        session.send(b"ab\x03")
        self.assertEqual(session.wait(10), -signal.SIGINT)
        self.assertEqual(h.colour_runs(bytes(session.output))[-1], (14, BREAK_MESSAGE))

    def test_stop_gives_the_terminal_back(self):
        session = h.Session(driver("password"))
        session.expect(PROMPT)
        session.kill(signal.SIGTSTP)
        wait_for(lambda: line_editing(session.terminal_modes()) == (True, True))
        session.expect(b"\x1b[?25h")
        # Continued only once it has stopped: a SIGCONT that came while the
        # handler still gave the terminal back would leave it stopped.
        wait_for(lambda: process_state(session.proc.pid) == "T")
        session.kill(signal.SIGCONT)
        wait_for(lambda: line_editing(session.terminal_modes()) == (False, False))
        session.expect(b"\x1b[?25l")
        session.send(b"z\rA")
        self.assertEqual(session.wait(10), 0)
        self.assertEqual(reported(bytes(session.output), "PASSWORD"), ["7a"])


if __name__ == "__main__":
    unittest.main()
