"""The Windows programs under wine: securing and restoring an image and the
drive \\\\.\\A: exactly, the password entry on the console, a wrong password,
the status report, recovery, and floppies passed between the Windows and
the Linux programs."""

import os
import re
import subprocess
import unittest

import winmachine as w
from winmachine import harness as h
from winmachine import WINE, setUpModule, tearDownModule  # noqa: F401 (the fixture)

FILES = {
    "LETTER.TXT": b"Dear reader,\r\n" * 500,
    "DATA.BIN": bytes((i * 7 + 3) % 256 for i in range(300000)),
}


def linux(program, args, cwd):
    env = dict(os.environ, VAULTIX_C=os.path.join(cwd, "linux-c"))
    os.makedirs(env["VAULTIX_C"], exist_ok=True)
    done = subprocess.run([h.exe(program)] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode("utf-8", "replace")


class SecureAndRestore(unittest.TestCase):
    """A floppy through both programs comes back exactly, whatever names it."""

    def secured_copy_is_the_dos_program(self, image):
        copy = h.mread(image, "VAULTIX.EXE")
        with open(h.DOS_PROGRAM, "rb") as f:
            program = f.read()
        self.assertEqual(copy[h.COPY_FLAG_OFFSET], ord("J"))
        self.assertEqual(copy[:h.COPY_FLAG_OFFSET] + copy[h.COPY_FLAG_OFFSET + 1:],
                         program[:h.COPY_FLAG_OFFSET] + program[h.COPY_FLAG_OFFSET + 1:])

    def test_image_and_drive(self):
        key = WINE.key_file("key.txt", "open sesame")
        for name, operand in (("image", "image.img"), ("drive", "A:")):
            with self.subTest(name):
                image = h.make_floppy(WINE.path(name + ".img"), FILES)
                original = w.kept_part(image)
                if operand == "A:":
                    WINE.link_drive("A", image)
                status, out, err = WINE.run("vaultix", ["--key-file", key, operand])
                self.assertEqual(status, 0, out + err)
                self.assertIn("The disk is secure.", out + err)
                self.assertIn("On Windows: vaultix-restore " + operand, out + err)
                self.assertNotEqual(w.kept_part(image), original)
                self.assertNotIn("LETTER", h.mdir(image))
                self.secured_copy_is_the_dos_program(image)
                # Nothing of the run stays in the capture folder.
                self.assertEqual(WINE.capture_files(), [])
                status, out, err = WINE.run("vaultix-restore", ["--key-file", key, operand])
                self.assertEqual(status, 0, out + err)
                self.assertIn("Disk restored.", out + err)
                self.assertEqual(w.kept_part(image), original)
                self.assertEqual(h.mread(image, "DATA.BIN"), FILES["DATA.BIN"])

    def test_typed_password_on_the_console(self):
        # Typed twice, masked; a character beyond ASCII is its code page 437
        # byte, so the Linux program opens the floppy with the same text.
        image = h.make_floppy(WINE.path("typed.img"), FILES)
        original = w.kept_part(image)
        screen = WINE.screen("vaultix", ["typed.img"])
        screen.expect("Enter your password")
        screen.send("Grüße".encode("utf-8") + b"\r")
        screen.expect("Enter the password again")
        self.assertIn("(up to 30 characters): *****", screen.text())
        screen.send("Grüße".encode("utf-8") + b"\r")
        screen.expect("Press any key when ready.", timeout=60)
        screen.send(b" ")
        screen.expect("The disk is secure.", timeout=60)
        self.assertEqual(screen.wait(), 0, screen.text())
        self.assertNotIn("Grüße", screen.text())
        key = WINE.key_file("typed.txt", "Grüße")
        status, out = linux("vaultix-restore", ["--key-file", key, "typed.img"], WINE.work)
        self.assertEqual(status, 0, out)
        self.assertEqual(w.kept_part(image), original)

    def test_console_colours_and_cursor(self):
        # The banner in colour on the console unless NO_COLOR asks for plain
        # text; the cursor hidden while the run waits for the password.
        h.make_floppy(WINE.path("look.img"), FILES)
        for no_colour in ("", "1"):
            with self.subTest(NO_COLOR=no_colour):
                env = {"NO_COLOR": no_colour} if no_colour else {}
                screen = WINE.screen("vaultix", ["look.img"], env=env)
                screen.expect("Enter your password")
                banner = next(y for y, line in enumerate(screen.screen.display)
                              if "Harnvale System" in line)
                colour = screen.screen.buffer[banner][1].fg
                self.assertEqual(colour == "default", bool(no_colour), colour)
                self.assertTrue(screen.screen.cursor.hidden)
                screen.send(b"\x03")
                self.assertEqual(screen.wait(), w.INTERRUPTED, screen.text())
                self.assertFalse(screen.screen.cursor.hidden)

    def test_between_windows_and_linux(self):
        key = WINE.key_file("cross.txt", "across")
        for secure, restore in (("windows", "linux"), ("linux", "windows")):
            with self.subTest(secured=secure, restored=restore):
                image = h.make_floppy(WINE.path("cross.img"), FILES)
                original = w.kept_part(image)
                source = w.image_bytes(image)
                if secure == "windows":
                    status, out, err = WINE.run("vaultix", ["--key-file", key, "cross.img"])
                    out += err
                else:
                    status, out = linux("vaultix", ["--key-file", key, "cross.img"], WINE.work)
                self.assertEqual(status, 0, out)
                secured = w.image_bytes(image)
                # The same floppy from the other program: only the copy's
                # directory entry (its date and time) may differ.
                other = WINE.path("other.img")
                with open(other, "wb") as f:
                    f.write(source)
                if secure == "windows":
                    linux("vaultix", ["--key-file", key, "other.img"], WINE.work)
                else:
                    WINE.run("vaultix", ["--key-file", key, "other.img"])
                differing = {i // w.SECTOR for i, (a, b) in
                             enumerate(zip(secured, w.image_bytes(other))) if a != b}
                self.assertLessEqual(differing, {19})
                if restore == "linux":
                    status, out = linux("vaultix-restore", ["--key-file", key, "cross.img"],
                                        WINE.work)
                else:
                    status, out, err = WINE.run("vaultix-restore", ["--key-file", key,
                                                                    "cross.img"])
                    out += err
                self.assertEqual(status, 0, out)
                self.assertEqual(w.kept_part(image), original)


class Refusals(unittest.TestCase):
    def test_wrong_password_writes_nothing(self):
        image = h.make_floppy(WINE.path("wrong.img"), FILES)
        status, out, err = WINE.run("vaultix",
                                    ["--key-file", WINE.key_file("right.txt", "right"),
                                     "wrong.img"])
        self.assertEqual(status, 0, out + err)
        secured = w.image_bytes(image)
        status, out, err = WINE.run("vaultix-restore",
                                    ["--key-file", WINE.key_file("bad.txt", "wrong"), "wrong.img"])
        self.assertEqual(status, w.WRONG_PASSWORD, out + err)
        self.assertIn("Wrong password.", out + err)
        self.assertEqual(w.image_bytes(image), secured)

    def test_floppies_that_are_refused(self):
        h.make_floppy(WINE.path("ro.img"), FILES)
        os.chmod(WINE.path("ro.img"), 0o444)
        with open(WINE.path("small.img"), "wb") as f:
            f.write(bytes(720 * 1024))
        key = WINE.key_file("refused.txt", "refused")
        for operand, reason in (("small.img", "not a 1.44MB floppy image (737280 bytes"),
                                ("missing.img", "cannot open"),
                                ("ro.img", "the file is read-only")):
            with self.subTest(operand):
                before = w.image_bytes(WINE.path(operand)) if operand != "missing.img" else b""
                status, out, err = WINE.run("vaultix", ["--key-file", key, operand])
                self.assertEqual(status, w.REFUSED, out + err)
                self.assertIn(reason, out + err)
                self.assertNotIn("Enter your password", out + err)
                if before:
                    self.assertEqual(w.image_bytes(WINE.path(operand)), before)

    def test_floppy_held_by_another_run(self):
        # Another run with the image or the drive open: refused before the
        # password, nothing written; a status report of the drive too.
        key = WINE.key_file("held.txt", "held")
        for operand, reason in (("held.img", "in use by another program"),
                                ("A:", "in use by another run")):
            with self.subTest(operand):
                image = h.make_floppy(WINE.path("held.img"), FILES)
                WINE.link_drive("A", image)
                before = w.image_bytes(image)
                holder = WINE.screen("vaultix", [operand])
                holder.expect("Enter your password")
                try:
                    status, out, err = WINE.run("vaultix", ["--key-file", key, operand])
                    self.assertEqual(status, w.REFUSED, out + err)
                    self.assertIn(reason, out + err)
                    self.assertNotIn("Enter your password", out + err)
                    if operand == "A:":
                        status, out, err = WINE.run("vaultix", ["--status", "--no-password",
                                                                operand])
                        self.assertEqual(status, w.REFUSED, out + err)
                        self.assertIn(reason, out + err)
                finally:
                    holder.send(b"\x03")
                    holder.wait()
                self.assertEqual(w.image_bytes(image), before)


class CommandLine(unittest.TestCase):
    def test_help_usage_and_version(self):
        status, out, err = WINE.run("vaultix", ["--help"])
        self.assertEqual(status, 0, out + err)
        for words in ("Secures a floppy.", "opened as \\\\.\\A: and locked for the run",
                      "%LOCALAPPDATA%\\vaultix", "A: is \\\\.\\A:"):
            self.assertIn(words, out)
        self.assertNotIn("mtools", out)
        status, out, err = WINE.run("vaultix-restore", ["--help"])
        self.assertIn("Restores a floppy.", out)
        status, out, err = WINE.run("vaultix", ["--version"])
        with open(os.path.join(h.SOURCE, "CMakeLists.txt")) as f:
            version = re.search(r"project\(vaultix VERSION (\S+)", f.read()).group(1)
        self.assertEqual((status, out.strip()), (0, "vaultix " + version), err)
        status, out, err = WINE.run("vaultix", [])
        self.assertEqual(status, w.REFUSED, out + err)
        self.assertIn("Usage: vaultix.exe", err)
        status, out, err = WINE.run("vaultix", ["--frobnicate", "A:"])
        self.assertEqual(status, w.REFUSED, out + err)
        self.assertIn("unknown option '--frobnicate'", err)


class Reports(unittest.TestCase):
    def test_restore_into_a_new_image(self):
        # The floppy is only read; the image holds the restored disk, and a
        # run that fails leaves no file.
        key = WINE.key_file("into.txt", "into")
        image = h.make_floppy(WINE.path("into.img"), FILES)
        original = w.kept_part(image)
        status, out, err = WINE.run("vaultix", ["--key-file", key, "into.img"])
        self.assertEqual(status, 0, out + err)
        secured = w.image_bytes(image)
        status, out, err = WINE.run("vaultix-restore",
                                    ["--key-file", WINE.key_file("no.txt", "no"), "into.img",
                                     "--output", "bad.img"])
        self.assertEqual(status, w.WRONG_PASSWORD, out + err)
        self.assertIn("No image was written", out + err)
        status, out, err = WINE.run("vaultix-restore", ["--key-file", key, "into.img",
                                                        "--output", "restored.img"])
        self.assertEqual(status, 0, out + err)
        self.assertIn("Image written.", out + err)
        self.assertEqual(w.kept_part(WINE.path("restored.img")), original)
        self.assertEqual(w.image_bytes(image), secured)
        status, out, err = WINE.run("vaultix-restore", ["--key-file", key, "into.img",
                                                        "--output", "restored.img"])
        self.assertEqual(status, w.REFUSED, out + err)
        self.assertIn("exists", out + err)
        left = [name for name in os.listdir(WINE.work)
                if name.startswith(("bad.img", "restored.img."))]
        self.assertEqual(left, [])


    def test_status_and_recover(self):
        key = WINE.key_file("report.txt", "reported")
        image = h.make_floppy(WINE.path("report.img"), FILES)
        original = w.kept_part(image)
        h.make_floppy(WINE.path("plain.img"), FILES)
        status, out, err = WINE.run("vaultix", ["--key-file", key, "report.img"])
        self.assertEqual(status, 0, out + err)
        secured = w.image_bytes(image)
        status, out, err = WINE.run("vaultix", ["--status", "--porcelain", "--key-file", key,
                                                "report.img", "plain.img", "none.img"])
        self.assertEqual(status, w.REFUSED, out + err)
        self.assertEqual(out.replace("\r\n", "\n"),
                         "report.img\tsecured\t-\t-\nplain.img\tplain\t-\t-\n"
                         "none.img\trefused\t-\t-\n")
        status, out, err = WINE.run("vaultix", ["--status", "--no-password", "report.img"])
        self.assertEqual(status, 0, out + err)
        self.assertIn("report.img: secured", out)
        status, out, err = WINE.run("vaultix", ["--recover", "report.img", "--output",
                                                "recovered.img", "--report", "report.txt"])
        self.assertEqual(status, 0, out + err)
        self.assertIn("2764 of 2764 sectors certain", out)
        self.assertEqual(w.kept_part(WINE.path("recovered.img")), original)
        with open(WINE.path("report.txt"), "rb") as f:
            self.assertIn(b"Certain sectors: 2764 of 2764", f.read())
        # Reports and recovery only read.
        self.assertEqual(w.image_bytes(image), secured)


if __name__ == "__main__":
    unittest.main()
