"""The Linux programs for scripts: one exit status per outcome, errors on
standard error whatever the terminal, failed writes to the standard channels
told, quiet mode, and --status over many floppies with --porcelain."""

import os
import shutil
import subprocess
import tempfile
import unittest

import faults
import harness as h

PASSWORD = b"script pw"


def detached(argv, keys=b"", env=None, cwd=None, stdout=subprocess.PIPE):
    done = subprocess.run(argv, input=keys, stdout=stdout, stderr=subprocess.PIPE,
                          env=h.base_env(env), cwd=cwd, start_new_session=True, timeout=120)
    return done.returncode, (done.stdout or b"").decode("latin-1"), done.stderr.decode("latin-1")


class ScriptTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaultix-scripts-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {"VAULTIX_C": os.path.join(self.dir, "c"),
                    "VAULTIX_A": os.path.join(self.dir, "none-a.img"),
                    "VAULTIX_B": os.path.join(self.dir, "none-b.img"),
                    "MTOOLSRC": os.path.join(self.dir, "no-mtoolsrc")}
        os.mkdir(self.env["VAULTIX_C"])
        self.key = self.path("key.txt")
        with open(self.key, "wb") as f:
            f.write(PASSWORD + b"\n")

    def path(self, name):
        return os.path.join(self.dir, name)

    def plain(self, name):
        return h.make_floppy(self.path(name), files={"LETTER.TXT": b"Dear reader\r\n" * 40})

    def secured(self, name, password=PASSWORD):
        """A floppy secured by the program itself, finished."""
        image = self.plain(name)
        key = self.path("secured-key.txt")
        with open(key, "wb") as f:
            f.write(password + b"\n")
        code, out, err = detached([h.exe("vaultix"), "--key-file", key, image], env=self.env)
        self.assertEqual(code, 0, out + err)
        return image

    def contents(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_exit_status_table(self):
        small = self.path("small.img")
        with open(small, "wb") as f:
            f.write(b"\0" * 1000)
        zeros = self.path("zeros.img")
        with open(zeros, "wb") as f:
            f.write(b"\0" * h.FLOPPY_BYTES)
        vaultix, restore = h.exe("vaultix"), h.exe("vaultix-restore")
        cases = [
            ("secured", [vaultix, "--key-file", self.key, self.plain("a.img")], {}, 0),
            ("restored", [restore, "--key-file", self.key, self.secured("b.img")], {}, 0),
            ("wrong password", [restore, "--key-file", self.key,
                                self.secured("c.img", b"another")], {}, h.WRONG_PASSWORD),
            ("secured under another password", [vaultix, "--key-file", self.key,
                                                self.secured("d.img", b"another")], {},
             h.WRONG_PASSWORD),
            ("wrong size", [vaultix, "--key-file", self.key, small], {}, h.REFUSED),
            ("no file system", [vaultix, "--key-file", self.key, zeros], {}, h.REFUSED),
            ("no such image", [vaultix, "--key-file", self.key, "nosuch.img"], {}, h.REFUSED),
            ("unknown option", [vaultix, "--frobnicate", "a.img"], {}, h.REFUSED),
            ("no operand", [vaultix], {}, h.REFUSED),
            ("key file and no password", [vaultix, "--status", "--no-password", "--key-file",
                                          self.key, "a.img"], {}, h.REFUSED),
            ("status told", [vaultix, "--status", "--no-password", zeros], {}, 0),
            ("write fails half way", [vaultix, "--key-file", self.key, self.plain("e.img")],
             faults.fault_env(self.path("e.img"), sectors="1500-1500:1:99:w"), 1),
        ]
        for name, argv, env, status in cases:
            with self.subTest(name):
                image = argv[-1] if argv[-1].endswith(".img") else None
                before = self.contents(self.path(image)) if image and os.path.exists(
                    self.path(image)) else None
                code, out, err = detached(argv, env=dict(self.env, **env), cwd=self.dir)
                self.assertEqual(code, status, out + err)
                if status in (h.REFUSED, h.WRONG_PASSWORD) and before is not None:
                    self.assertEqual(self.contents(self.path(image)), before)
                if status != 0:
                    self.assertNotEqual(err, "", "no message on standard error")

    def test_errors_reach_standard_error_beside_a_terminal(self):
        # The console is the terminal; standard error a file of its own.
        small = self.path("small.img")
        with open(small, "wb") as f:
            f.write(b"\0" * 1000)
        errors = self.path("errors.txt")
        output = self.path("output.txt")
        master, slave = os.openpty()
        with open(errors, "wb") as err, open(output, "wb") as out:
            proc = subprocess.Popen([h.exe("vaultix"), small], stdin=slave, stdout=out,
                                    stderr=err, env=h.base_env(self.env), cwd=self.dir,
                                    start_new_session=True,
                                    preexec_fn=lambda: __import__("fcntl").ioctl(
                                        slave, __import__("termios").TIOCSCTTY, 0))
            os.close(slave)
            screen = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                screen += chunk
            code = proc.wait(30)
        os.close(master)
        self.assertEqual(code, h.REFUSED)
        told = self.contents(errors).decode()
        self.assertIn("vaultix: %s: not a 1.44MB floppy image (1000 bytes, not 1474560)" % small,
                      " ".join(told.split()))
        self.assertNotIn("\x1b", told)
        self.assertNotIn("\r", told)
        self.assertNotIn("Harnvale", told)
        # The screen shows it as before.
        self.assertIn(b"not a 1.44MB floppy image", screen)

    def test_a_standard_output_that_cannot_be_written_is_told(self):
        image = self.plain("f.img")
        with open("/dev/full", "wb") as full:
            code, _, err = detached([h.exe("vaultix"), "--status", "--no-password", image],
                                    env=self.env, stdout=full)
            self.assertEqual(code, h.REFUSED)
            self.assertIn("vaultix: standard output: No space left on device", err)
            # A recovered image is written before its report fails.
            secured = self.secured("s.img")
            output = self.path("rec.img")
            code, _, err = detached([h.exe("vaultix"), "--recover", secured, "--output", output],
                                    env=self.env, stdout=full)
            self.assertEqual(code, 1, err)
            self.assertTrue(os.path.exists(output))
            self.assertIn("vaultix: standard output: No space left on device", err)
            # A standard error that cannot be written is told on standard
            # output.
            done = subprocess.run([h.exe("vaultix"), "--status", "--no-password",
                                   self.path("missing.img")], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=full, env=h.base_env(self.env),
                                  start_new_session=True, timeout=60)
            self.assertEqual(done.returncode, h.REFUSED)
            self.assertIn(b"vaultix: standard error: No space left on device", done.stdout)
            # --help writes nothing else.
            code, _, err = detached([h.exe("vaultix"), "--help"], env=self.env, stdout=full)
            self.assertEqual(code, h.REFUSED)
            self.assertIn("standard output", err)

    def test_quiet_keeps_what_the_disk_holds(self):
        for quiet in (False, True):
            with self.subTest(quiet=quiet):
                image = self.plain("q.img")
                code, out, err = detached([h.exe("vaultix")] + (["-q"] if quiet else [])
                                          + ["--key-file", self.key, image], env=self.env)
                self.assertEqual(code, 0, out + err)
                text = out + err
                self.assertEqual("Harnvale System" in text, not quiet)
                self.assertEqual("Thank you for using" in text, not quiet)
                self.assertIn("The disk is secure.", text)
                self.assertIn("On Linux: vaultix-restore %s" % image, text)
                code, out, err = detached([h.exe("vaultix-restore"), "--quiet", "--key-file",
                                           self.key, image], env=self.env)
                self.assertEqual(code, 0, out + err)
                self.assertNotIn("Harnvale System", out + err)
                self.assertNotIn("Thank you for using", out + err)

    def test_messages_for_linux_users(self):
        # A drive is named as every run names it.
        code, out, err = detached([h.exe("vaultix"), "--recover", "A:", "--output",
                                   self.path("r.img")], env=self.env)
        self.assertEqual(code, h.REFUSED)
        self.assertIn("vaultix: drive A: %s: cannot open (No such file or directory)"
                      % self.env["VAULTIX_A"], err)
        # A key file that an editor began with a byte-order mark.
        image = self.plain("bom.img")
        with open(self.path("bom.txt"), "wb") as f:
            f.write(b"\xef\xbb\xbf" + PASSWORD + b"\n")
        code, out, err = detached([h.exe("vaultix"), "--key-file", self.path("bom.txt"), image],
                                  env=self.env)
        self.assertEqual(code, 0, out + err)
        code, out, err = detached([h.exe("vaultix-restore"), "--key-file", self.key, image],
                                  env=self.env)
        self.assertEqual(code, 0, out + err)
        # An image of the right size without a FAT12 file system: the DOS
        # text, and the Linux note that says what is wrong.
        for name, make in (("zeros.img", None), ("ext2.img", "mkfs.ext2")):
            with self.subTest(name):
                path = self.path(name)
                with open(path, "wb") as f:
                    f.write(b"\0" * h.FLOPPY_BYTES)
                if make:
                    if not shutil.which(make):
                        continue
                    subprocess.run([make, "-q", "-F", path], check=True, capture_output=True)
                code, out, err = detached([h.exe("vaultix"), "--key-file", self.key, path],
                                          env=self.env)
                self.assertEqual(code, h.REFUSED)
                self.assertIn("The disk is not a 1.44MB disk.", err)
                self.assertIn("vaultix: %s: no FAT12 file system" % path, err)

    def test_already_secure_names_the_linux_command(self):
        image = self.plain("twice.img")
        self.assertEqual(detached([h.exe("vaultix"), "--key-file", self.key, image],
                                  env=self.env)[0], 0)
        code, out, err = detached([h.exe("vaultix"), "--key-file", self.key, image],
                                  env=self.env)
        self.assertEqual(code, 0)
        text = " ".join((out + err).split())
        self.assertIn("To restore it, run the VAULTIX.EXE on it. On Linux: vaultix-restore %s"
                      % image, text)

    def test_porcelain_status_of_many_floppies(self):
        plain = self.plain("plain.img")
        secured = self.secured("secured.img")
        zeros = self.path("zeros.img")
        with open(zeros, "wb") as f:
            f.write(b"\0" * h.FLOPPY_BYTES)
        odd = self.path("tab\there.img")
        shutil.copy(plain, odd)
        missing = self.path("missing.img")
        args = [plain, secured, zeros, odd]
        code, out, err = detached([h.exe("vaultix"), "--status", "--no-password", "--porcelain"]
                                  + args, env=self.env)
        self.assertEqual(code, 0, err)
        self.assertEqual(out.split("\n"), [
            "%s\tplain\t-\t-" % plain,
            "%s\tsecured\t-\t-" % secured,
            "%s\tnot-fat12\t-\t-" % zeros,
            "%s\tplain\t-\t-" % odd.replace("\t", "\\t"),
            ""])
        # Under the password, and with one that cannot be told: every other
        # floppy is still told, and the status says one was not.
        code, out, err = detached([h.exe("vaultix"), "--status", "--key-file", self.key,
                                   "--porcelain", secured, missing, plain], env=self.env)
        self.assertEqual(code, h.REFUSED, err)
        self.assertEqual(out.split("\n"), [
            "%s\tsecured\t-\t-" % secured,
            "%s\trefused\t-\t-" % missing,
            "%s\tplain\t-\t-" % plain,
            ""])
        self.assertIn("missing.img: cannot open (No such file or directory)", " ".join(err.split()))
        # Without --porcelain the sentences, one floppy after the other.
        code, out, err = detached([h.exe("vaultix"), "--status", "--no-password", plain,
                                   secured], env=self.env)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "%s: a plain FAT12 disk, or cut off (only the password tells)\n"
                              "%s: secured\n" % (plain, secured))

    def test_another_floppy_at_the_reinsert_prompt_is_named(self):
        image = self.plain("swap.img")
        other = h.make_floppy(self.path("other.img"), files={"OTHER.TXT": b"not this one"})
        session = h.Session([h.exe("vaultix"), image], env=self.env, cwd=self.dir)
        self.addCleanup(lambda: session.proc.poll() is None and session.proc.kill())
        session.expect(b"password")
        session.send(PASSWORD + b"\r")
        session.expect(b"again: ")
        session.send(PASSWORD + b"\r")
        session.expect(b"Press any key when ready.", 60)
        # The floppy is taken out and another put in its place.
        secured = self.contents(image)
        with open(image, "r+b") as f:
            f.write(self.contents(other))
        session.send(b" ")
        session.expect(b"The disk in the drive is not the one being secured.", 30)
        session.expect(b"Press any key when ready.", 30)
        # The right one again: securing goes on.
        with open(image, "r+b") as f:
            f.write(secured)
        session.send(b" ")
        self.assertEqual(session.wait(60), 0, h.plain(session.output))
        self.assertIn("The disk is secure.", h.plain(session.output))


if __name__ == "__main__":
    unittest.main()
