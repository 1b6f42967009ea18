"""Start-up of build/vaultix: usage, command-line refusals, exit colours and
the dispatch on the mode flag read from the program's own file."""

import os
import re
import signal
import subprocess
import termios
import unittest

import harness as h

BANNER = "\r\n\r\n Harnvale System\r\n Version 1.2\r\n"


class EntryTest(h.Fixture):
    prefix = "vaultix-entry-"

    def setUp(self):
        super().setUp()
        # No drive behind A: or B:, so nothing a run reaches can touch a disk.
        self.env = {"VAULTIX_A": os.path.join(self.dir, "none-a.img"),
                    "VAULTIX_B": os.path.join(self.dir, "none-b.img")}

    def run_vaultix(self, args, program=None, cwd=None, env=None):
        full_env = dict(self.env, **(env or {}))
        return h.run([program or h.exe("vaultix")] + args, env=full_env,
                     cwd=cwd or self.dir)

    def test_usage(self):
        # The Linux programs show their own usage, as --help does, on
        # standard error; the DOS program's usage names no option.
        for program in ("vaultix", "vaultix-restore"):
            with self.subTest(program=program):
                done = subprocess.run([h.exe(program)], capture_output=True,
                                      env=h.base_env(self.env), start_new_session=True)
                self.assertEqual((done.returncode, done.stdout), (h.REFUSED, b""))
                help_text = subprocess.run([h.exe(program), "--help"], capture_output=True,
                                           env=h.base_env(self.env)).stdout
                self.assertEqual(done.stderr, help_text)
                self.assertNotIn(b"\x1b", done.stderr)
                self.assertNotIn(b"Harnvale", done.stderr)

    def test_command_line_refusals(self):
        # A letter and a colon that name no drive of the program get the
        # frame's text; the Linux program ends the line that it leaves open
        # (in the light grey of the run's end), and names what it did not
        # understand on one more line.
        message = "\r\nError in command line."
        for args, named in ((["D:"], "'D:'"), (["z:"], "'z:'"), (["C:"], "'C:'"), ([""], "''")):
            with self.subTest(args=args):
                code, out = self.run_vaultix(args)
                self.assertEqual(code, h.REFUSED)
                self.assertEqual(h.plain(out), BANNER + message + "\r\n")
                self.assertEqual(h.colour_runs(out)[:2], [(15, BANNER), (14, message)])
                self.assertEqual(h.cursor_events(out), ["hide", "show"])
                self.assertEqual(h.final_colour(out), 7)
                note = h.exit_note(out)
                self.assertIsNotNone(note, out)
                self.assertIn(named, note)
                self.assertTrue(note.startswith("vaultix: "), note)
        # Anything else is a path, and one that is not there is refused by
        # the system's reason, as "./name" would be.
        for operand in ("A", "b", "a;", "B\\", "aa:", "1:", "\xe4:", "A:\\PATH\\X", "A:foo",
                        "nosuch.img"):
            with self.subTest(operand=operand):
                code, out = self.run_vaultix([operand])
                self.assertEqual(code, h.REFUSED)
                self.assertIn("vaultix: %s: cannot open (No such file or directory)"
                              % operand.encode().decode("latin-1"),
                              h.plain(out))
        # One floppy only, but for --status: refused before anything else.
        for args in (["b:", "extra"], ["A:", "B:"]):
            with self.subTest(args=args):
                done = subprocess.run([h.exe("vaultix")] + args, capture_output=True,
                                      env=h.base_env(self.env), start_new_session=True)
                self.assertEqual((done.returncode, done.stdout), (h.REFUSED, b""))
                self.assertEqual(done.stderr.decode(),
                                 "vaultix: extra operand '%s'; only --status takes several "
                                 "floppies\n" % args[1])

    def test_accepted_drive_arguments_reach_the_mode_flag(self):
        # A copy whose flag is neither value shows how far a run got.
        program = h.patched_copy(h.exe("vaultix"), os.path.join(self.dir, "bad"),
                                 h.MODE_FLAG_OFFSET, ord("X"))
        for args in (["A:"], ["a:"], ["B:"], ["b:"], ["--", "b:"]):
            with self.subTest(args=args):
                code, out = self.run_vaultix(args, program=program)
                self.assertEqual(code, h.REFUSED)
                self.assertEqual(h.plain(out), BANNER + "\r\nVAULTIX.EXE is corrupted!\r\n")

    def test_mode_flag_dispatch(self):
        # The flag comes from the running file, never from a VAULTIX.EXE in
        # the current directory, which here always holds the other value.
        elsewhere = os.path.join(self.dir, "cwd")
        os.mkdir(elsewhere)
        decoy = os.path.join(elsewhere, "VAULTIX.EXE")
        # Without a password, securing stops at its prompt and restoring has
        # already said what it does.
        h.make_floppy(self.env["VAULTIX_A"])
        securing = re.compile(r"Enter your password")
        cases = [("j", "J"), ("J", "j"), ("X", "j"), ("\xff", "J")]
        for flag, other in cases:
            with self.subTest(flag=flag):
                program = h.patched_copy(h.exe("vaultix"), os.path.join(self.dir, "prog"),
                                         h.MODE_FLAG_OFFSET, ord(flag))
                h.patched_copy(h.exe("vaultix"), decoy, h.MODE_FLAG_OFFSET, ord(other))
                code, out = self.run_vaultix(["a:"], program=program, cwd=elsewhere)
                text = h.plain(out)
                self.assertEqual(code, h.REFUSED)
                self.assertTrue(text.startswith(BANNER), text)
                if flag == "j":
                    self.assertRegex(text, securing)
                    self.assertNotIn("Restoring", text)
                elif flag == "J":
                    self.assertIn(" Restoring data...", text)
                    self.assertNotRegex(text, securing)
                else:
                    self.assertEqual(text, BANNER + "\r\nVAULTIX.EXE is corrupted!\r\n")

    def test_ctrl_c_at_the_password_prompt(self):
        h.make_floppy(self.env["VAULTIX_A"])
        session = h.Session([h.exe("vaultix-restore"), "a:"],
                            env=dict(self.env), cwd=self.dir)
        session.expect(b"   Enter the password: ")
        before = session.terminal_modes()
        self.assertFalse(before[3] & termios.ECHO)
        session.send(b"se\x03")
        self.assertEqual(session.wait(20), -signal.SIGINT)
        out = bytes(session.output)
        self.assertEqual(h.colour_runs(out)[-1],
                         (14, "\r\n\r\nControl-Break pressed! Aborting...\r\n"))
        self.assertEqual(h.cursor_events(out), ["hide", "show"])
        self.assertEqual(h.final_colour(out), 7)
        after = session.final_modes
        self.assertTrue(after[3] & termios.ECHO and after[3] & termios.ICANON)
        self.assertTrue(after[1] & termios.OPOST)

    def test_built_flags(self):
        for name, flag in (("vaultix", b"j"), ("vaultix-restore", b"J")):
            with open(h.exe(name), "rb") as f:
                data = f.read()
            self.assertEqual(data[h.MODE_FLAG_OFFSET:h.MODE_FLAG_OFFSET + 1], flag)
        # What goes onto the floppy is the DOS program, which must fit there.
        with open(h.DOS_PROGRAM, "rb") as f:
            data = f.read()
        self.assertEqual(data[:2], b"MZ")
        self.assertEqual(data[h.COPY_FLAG_OFFSET:h.COPY_FLAG_OFFSET + 1], b"j")
        self.assertLessEqual(len(data), 41984)

    def test_linux_programs_are_hardened(self):
        # Full RELRO, stack protection, and section headers that the usual
        # tools read.
        for name in ("vaultix", "vaultix-restore"):
            with self.subTest(name):
                segments = subprocess.run(["readelf", "-lW", h.exe(name)], check=True,
                                          capture_output=True, text=True).stdout
                dynamic = subprocess.run(["readelf", "-dW", h.exe(name)], check=True,
                                         capture_output=True, text=True).stdout
                sections = subprocess.run(["readelf", "-SW", h.exe(name)], check=True,
                                          capture_output=True, text=True).stdout
                symbols = subprocess.run(["readelf", "--dyn-syms", "-W", h.exe(name)],
                                         check=True, capture_output=True, text=True).stdout
                self.assertIn("GNU_RELRO", segments)
                self.assertIn("BIND_NOW", dynamic)
                self.assertIn("PIE", dynamic)
                self.assertIn(".text", sections)
                self.assertIn("__stack_chk_fail", symbols)

    def test_no_capture_file_is_deleted_that_the_run_did_not_make(self):
        # Names a run could delete: in the current directory and in drive C:.
        drive_c = self.drive_c
        names = [os.path.join(self.dir, "TMP1.$$$"), os.path.join(drive_c, "TMP1.$$$"),
                 os.path.join(drive_c, "TMP.$$$")]
        for path in names:
            with open(path, "wb") as f:
                f.write(b"not ours")
        for args in ([], ["D:"], ["A:"]):
            self.run_vaultix(args, env={"VAULTIX_C": drive_c})
        for path in names:
            self.assertTrue(os.path.exists(path), path)


if __name__ == "__main__":
    unittest.main()
