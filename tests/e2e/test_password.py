"""The password as securing and restoring take it, end to end on real
images: keys typed on a terminal that edit the entry, the second entry that
confirms a new password, piped input that gives it once, and disks secured
under the bytes that earlier versions stored."""

import os
import unittest

import harness
import refcipher
from harness import Session, exe, make_floppy, run
from test_restore import SAMPLE_FILES, WRONG_PASSWORD, RestoreTestCase, sectors

PROMPT = b"Enter your password(up to 30 characters): "
AGAIN = "\r\n   Enter the password again: "
MISMATCH = "\r\n Passwords do not match. The disk has not been changed.\r\n"
THANKS = " Thank you for using this program by Orlimund.\r\n"


class PasswordFixture(RestoreTestCase):
    def plain_image(self):
        image = make_floppy(self.path("disk.img"), files=SAMPLE_FILES)
        return image, harness.read(image)

    def secure_typed(self, image, first, second):
        """Secures on the terminal: both entries typed, then the re-insert
        key. Returns (exit code, output)."""
        session = Session([exe("vaultix"), "A:"], cwd=self.dir,
                          env={"VAULTIX_A": image, "VAULTIX_C": self.drive_c})
        session.expect(PROMPT)
        session.send(first)
        session.expect(AGAIN.encode())
        session.send(second)
        if first == second:
            session.expect(b"Press any key when ready.", 120)
            session.send(b" ")
        return session.wait(120), bytes(session.output)

    def assertOpensWith(self, image, plain, keys):
        secured = harness.read(image)
        code, output, _ = self.restore(image, keys)
        self.assertFinal(output, code, THANKS, expected_code=0)
        self.assertRestored(plain, secured, harness.read(image))


class TypedPasswordTest(PasswordFixture):
    def test_edited_entries_secure_under_what_they_show(self):
        rows = [
            # case, keys of each entry, the password stored, keys that restore
            ("Backspace as DEL in the middle", b"secrx\x7fet\r", b"secret"),
            ("cursor key in the middle", b"sec\x1b[Dret\x1b[1;5C\r", b"secret"),
            ("Backspace at 30 characters", b"y" * 30 + b"\x7fz\r", b"y" * 29 + b"z"),
            ("keys past 30 dropped", b"w" * 33 + b"\r", b"w" * 30),
        ]
        for case, keys, password in rows:
            with self.subTest(case):
                image, plain = self.plain_image()
                code, output = self.secure_typed(image, keys, keys)
                self.assertEqual(code, 0, harness.plain(output))
                self.assertOpensWith(image, plain, password)

    def test_utf8_text_is_secured_under_code_page_437_bytes(self):
        # The bytes a DOS keyboard gives for "café ½": restoring under DOS
        # takes the same key. The image area shows it without the program.
        image, plain = self.plain_image()
        keys = "café ½\r".encode()
        code, output = self.secure_typed(image, keys, keys)
        self.assertEqual(code, 0, harness.plain(output))
        self.assertIn("\r\n   Enter the password again: ******",
                      harness.text_in_colour(output, 7))
        key = refcipher.derive_key(b"caf\x82 \xab")
        self.assertEqual(sectors(harness.read(image), 115, 2878),
                         refcipher.encrypt(key, sectors(plain, 1, 2764)))
        self.assertOpensWith(image, plain, keys[:-1])

    def test_entries_that_differ_change_nothing(self):
        for first, second in ((b"secret\r", b"secreT\r"), (b"secret\r", b"secre\r"),
                              (b"secret\r", b"\x1b[Asecret\x7f\r")):
            with self.subTest(second=second):
                image, plain = self.plain_image()
                code, output = self.secure_typed(image, first, second)
                self.assertEqual(code, harness.REFUSED, harness.plain(output))
                self.assertTrue(harness.plain(output).endswith(MISMATCH), harness.plain(output))
                self.assertIn(MISMATCH, harness.text_in_colour(output, 14))
                self.assertIn(AGAIN, harness.text_in_colour(output, 7))
                self.assertEqual(harness.read(image), plain)
                self.assertEqual(os.listdir(self.drive_c), [])

    def test_piped_input_gives_the_password_once(self):
        image, plain = self.plain_image()
        code, output = run([exe("vaultix"), "A:"], keys=b"piped pw\r ", cwd=self.dir,
                           env={"VAULTIX_A": image, "VAULTIX_C": self.drive_c}, timeout=120)
        self.assertEqual(code, 0, harness.plain(output))
        self.assertNotIn(AGAIN, harness.plain(output))
        self.assertOpensWith(image, plain, b"piped pw")


class EarlierBytesTest(PasswordFixture):
    """Floppies secured before the entry stored code page 437 bytes hold the
    key of the bytes as they came: UTF-8, with DEL as a character."""

    def test_disks_secured_under_the_earlier_bytes_still_open(self):
        rows = [
            ("é as two UTF-8 bytes", b"caf\xc3\xa9", b"caf\xc3\xa9"),
            ("DEL stored as a character", b"secrx\x7fet", b"secrx\x7fet"),
        ]
        for case, stored, keys in rows:
            with self.subTest(case):
                plain, secured = self.secured_by_builder(stored)
                self.assertOpensWith(secured, harness.read(plain), keys)

    def test_other_keys_are_still_refused(self):
        plain, secured = self.secured_by_builder(b"caf\xc3\xa9")
        before = harness.read(secured)
        code, output, log = self.restore(secured, b"cafe")
        self.assertFinal(output, code, WRONG_PASSWORD, harness.WRONG_PASSWORD)
        self.assertEqual(harness.read(secured), before)
        self.assertEqual([entry for entry in log if entry[0] == "w"], [])


if __name__ == "__main__":
    unittest.main()
