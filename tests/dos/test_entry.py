"""The DOS executable's start under FreeDOS: usage, refusals and the mode
flag, with the colours as attributes on the real text screen."""

import os
import unittest

import dosmachine as dm
from dosmachine import require_machine

WHITE, GREY, YELLOW = 15, 7, 14


@require_machine
class EntryTest(unittest.TestCase):
    def setUp(self):
        self.workdir = dm.tempfile.mkdtemp(prefix="vaultix-dos-")
        self.floppy = os.path.join(self.workdir, "b.img")
        dm.make_floppy(self.floppy)

    def boot(self, command, program=None, floppy=True, before=(), video_rom=None):
        program = program or dm.dos_executable()
        # floppy: True for the test's floppy in B:, False for none, or a path.
        if floppy is True:
            floppy = self.floppy
        machine = dm.DosMachine(list(before) + [command], floppy or None,
                                programs=[("VAULTIX.EXE", program)],
                                workdir=dm.tempfile.mkdtemp(dir=self.workdir),
                                video_rom=video_rom)
        self.addCleanup(machine.stop)
        machine.start()
        return machine

    def cursor_shape(self, machine):
        # The BIOS keeps the cursor shape in its data area at 0040:0060.
        out = machine.monitor("xp /1hx 0x460")
        return int(out.split(":")[1].split()[0], 16)

    def test_usage_in_its_colours(self):
        machine = self.boot("A:\\VAULTIX.EXE")
        code, screen = machine.wait_exit(60)
        self.assertEqual(code, 1)
        self.assertEqual(screen.colour_of("Harnvale System"), WHITE)
        self.assertEqual(screen.colour_of("Version 1.2"), WHITE)
        self.assertEqual(screen.colour_of("Usage: VAULTIX <1.44MB floppy drive>"), GREY)
        self.assertEqual(screen.colour_of("Examples: VAULTIX A:"), GREY)
        self.assertEqual(screen.colour_of("Thank you for using this program by Orlimund."),
                         WHITE)
        self.assertEqual(screen.colour_of("No action taken."), YELLOW)
        # The background is the screen's own, black here, and never blinks.
        self.assertTrue(all(a & 0xF0 == 0 for a in screen.attributes_of("Harnvale System")))
        self.assertEqual(self.cursor_shape(machine) & 0x2000, 0, "cursor left hidden")

    def test_refusals(self):
        corrupted = os.path.join(self.workdir, "CORRUPT.EXE")
        with open(dm.dos_executable(), "rb") as f:
            data = bytearray(f.read())
        offset = dm.mode_flag_offset()
        self.assertEqual(data[offset], ord("j"))
        data[offset] = ord("x")
        with open(corrupted, "wb") as f:
            f.write(data)
        # A standard floppy that holds the program itself.
        with_program = os.path.join(self.workdir, "with-program.img")
        with open(dm.dos_executable(), "rb") as f:
            dm.make_floppy(with_program, [("VAULTIX.EXE", f.read())])
        cases = [
            # command, program, a disk in B:, the last message(s)
            ("A:\\VAULTIX.EXE C:", None, True, "Error in command line."),
            ("A:\\VAULTIX.EXE b", None, True, "Error in command line."),
            # A second operand, as on Linux.
            ("A:\\VAULTIX.EXE B: B:", None, True, "Error in command line."),
            ("A:\\VAULTIX.EXE B: /X", None, True, "Error in command line."),
            ("A:\\VAULTIX.EXE B:", corrupted, True, "VAULTIX.EXE is corrupted!"),
            ("B:\\VAULTIX.EXE B:", None, with_program,
             "Run VAULTIX from another disk than the one it secures."),
            # The boot floppy is refused before that, as no standard disk:
            # a 1.44MB floppy of two sectors a cluster, told so.
            ("A:\\VAULTIX.EXE a:", None, True,
             ("The disk is not a 1.44MB disk.", "The disk has 2 sectors per cluster;")),
            # DOS's critical error is answered with Fail, never asked.
            ("A:\\VAULTIX.EXE B:", None, False, "Error reading disk!"),
        ]
        for command, program, floppy, messages in cases:
            with self.subTest(command=command, program=program, floppy=floppy):
                machine = self.boot(command, program, floppy)
                code, screen = machine.wait_exit(60)
                self.assertEqual(code, 1)
                self.assertEqual(screen.colour_of("Harnvale System"), WHITE)
                for message in [messages] if isinstance(messages, str) else messages:
                    self.assertEqual(screen.colour_of(message), YELLOW, screen.text())
                self.assertIsNone(screen.find("Abort, Retry"))
                machine.stop()

    def test_lines_after_a_refusal_stay_grey(self):
        dm.require_file(dm.CURSOR_COLOUR_VIDEO_ROM, "no vgabios package")
        # A full screen first, so that every later line scrolls in; on this
        # BIOS a scrolled line takes the colour at the cursor.
        numbers = " ".join(str(n) for n in range(1, 23))
        machine = self.boot("A:\\VAULTIX.EXE b", before=["FOR %%I IN (%s) DO ECHO %%I" % numbers],
                            video_rom=dm.CURSOR_COLOUR_VIDEO_ROM)
        screen = machine.wait_for("VX-DONE", 60)
        self.assertEqual(screen.colour_of("Error in command line."), YELLOW)
        row, _ = screen.find("Error in command line.")
        for below in range(row + 1, 25):
            self.assertEqual({a & 0x0F for _, a in screen.cells[below * 80:(below + 1) * 80]},
                             {GREY}, screen.line(below))

    def test_password_echo_and_erase_on_the_real_screen(self):
        # Backspace goes to standard output and the blank to the console: both
        # must move the one cursor. The two entries then differ, which ends
        # the run before anything is written.
        plain = open(self.floppy, "rb").read()
        machine = self.boot("A:\\VAULTIX.EXE B:")
        prompt = "Enter your password(up to 30 characters):"
        machine.wait_for(prompt, 60)
        machine.type("abc\b\bd\t\x1b\r")
        # The second entry: Ctrl-U takes every '*' off the screen.
        again = "Enter the password again:"
        machine.wait_for(again, 60)
        machine.type("xyz")
        machine.monitor("sendkey ctrl-u")
        machine.type("ae\r")
        code, screen = machine.wait_exit(60)
        self.assertEqual(code, 1)
        self.assertEqual(screen.colour_of("Passwords do not match. The disk has not been changed."),
                         YELLOW)
        machine.stop()
        self.assertEqual(open(self.floppy, "rb").read(), plain)
        row, column = screen.find(prompt)
        self.assertEqual(screen.line(row)[column + len(prompt):], " **")
        self.assertEqual(screen.colour_of(prompt + " **"), GREY)
        self.assertEqual(screen.line(row + 1), "   " + again + " **")
        self.assertEqual(screen.colour_of(again + " **"), GREY)


if __name__ == "__main__":
    unittest.main()
