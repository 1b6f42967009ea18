"""Signals as shells expect them: a run stopped by SIGINT, SIGTERM or SIGHUP
says what the disk holds and then ends by that very signal, so that a loop
around it stops; at the re-insert prompt a signal is acted on at once."""

import os
import signal
import subprocess
import unittest

import harness as h
from securedimage import build_secured

PASSWORD = b"signal pw"
STOPPED = "Control-Break pressed! Stopped between two transfers."


class SignalTest(h.Fixture):
    prefix = "vaultix-sig-"

    def setUp(self):
        super().setUp()
        self.env = {"VAULTIX_C": self.drive_c, "MTOOLSRC": self.path("no-mtoolsrc")}

    def floppy(self, name):
        return h.make_floppy(os.path.join(self.dir, name),
                             files={"LETTER.TXT": b"Dear reader\r\n" * 300})

    def contents(self, path):
        with open(path, "rb") as f:
            return f.read()

    def status(self, image):
        done = subprocess.run([h.exe("vaultix"), "--status", "--key-file", "-", image],
                              input=PASSWORD + b"\n", capture_output=True,
                              env=h.base_env(self.env), start_new_session=True, timeout=60)
        return done.returncode, done.stdout.decode()

    def test_ctrl_c_ends_the_shell_loop(self):
        images = [self.floppy("disk%d.img" % i) for i in (1, 2, 3)]
        before = [self.contents(image) for image in images]
        # As doc/usage.md's loop, typed at a password prompt.
        session = h.Session(["bash", "-c", 'for image in disk*.img; do "$0" "$image"; done; '
                             'echo LOOP-ENDED', h.exe("vaultix")], env=self.env, cwd=self.dir)
        session.expect(b"Enter your password")
        session.send(b"\x03")
        code = session.wait(30)
        text = h.plain(session.output)
        self.assertEqual(code, -signal.SIGINT, text)
        self.assertEqual(text.count("Harnvale System"), 1, text)
        self.assertNotIn("LOOP-ENDED", text)
        self.assertEqual([self.contents(image) for image in images], before)

    def test_a_signal_at_the_reinsert_prompt_ends_the_run_at_once(self):
        # (program, how) and what the disk holds afterwards, as the last
        # message says.
        for program in ("vaultix", "vaultix-restore"):
            for how in ("ctrl-c", signal.SIGTERM, signal.SIGHUP):
                with self.subTest(program=program, how=how):
                    image = self.floppy("f.img")
                    if program == "vaultix-restore":
                        build_secured(image, image, PASSWORD)
                    before = self.contents(image)
                    session = h.Session([h.exe(program), image], env=self.env, cwd=self.dir)
                    session.expect(b"password")
                    session.send(PASSWORD + b"\r")
                    if program == "vaultix":
                        session.expect(b"again: ")
                        session.send(PASSWORD + b"\r")
                    session.expect(b"Press any key when ready.", 60)
                    sig = session.interrupt(how)
                    # No key is typed: the prompt takes the signal itself.
                    self.assertEqual(session.wait(10), -sig)
                    text = " ".join(h.plain(session.output).split())
                    code, told = self.status(image)
                    if program == "vaultix":
                        self.assertIn(STOPPED, text)
                        self.assertIn("The disk is not finished. To finish it, run vaultix %s "
                                      "with the same password." % image, text)
                        self.assertIn("To finish it, run vaultix", told)
                    else:
                        # The secured disk is given back as it was.
                        self.assertIn("Control-Break pressed! Aborting...", text)
                        self.assertNotIn("not finished", text)
                        self.assertEqual(self.contents(image), before)


if __name__ == "__main__":
    unittest.main()
