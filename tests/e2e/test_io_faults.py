"""The ends that only failing I/O reaches, each through the fault library
under the unchanged executables: reads of the floppy that report success
without transferring (a system without direct disk access), a capture file
that cannot be read back, and a stream buffer that cannot be had."""

import os
import unittest

import harness as h
from test_secure import (IMAGE_BYTES, PASSWORD, SECTOR, FaultFixture, unfinished)

NO_DIRECT_ACCESS = h.wrapped("\r\n This DOS does not give VAULTIX direct access to the floppy. "
                             "The disk has not been changed.\r\n")
CAPTURE_UNREADABLE = "\r\n Error reading from C: drive!\r\n"
NO_BUFFER = "\r\n Error creating buffer!\r\n"


class UnreachedEndsTest(FaultFixture):
    def test_reads_without_transfer_are_refused(self):
        # Every read of the boot sector reports success and transfers
        # nothing, the BIOS's as well as the absolute ones.
        self.make_plain()
        code, out = self.secure(env=self.fault_env(sectors="0-0:1:99:h"))
        self.assertEqual(code, h.REFUSED)
        self.assertTrue(h.plain(out).endswith(NO_DIRECT_ACCESS), h.plain(out))
        self.assert_untouched()
        code, out = self.secure()
        self.assertEqual(code, 0, h.plain(out))
        secured = h.read(self.image)
        code, out = h.run([h.exe("vaultix-restore"), "A:"], keys=PASSWORD + b"\r",
                          env=self.fault_env(sectors="0-0:1:99:h"), cwd=self.dir)
        self.assertEqual(code, h.REFUSED)
        self.assertTrue(h.plain(out).endswith(NO_DIRECT_ACCESS), h.plain(out))
        self.assertEqual(h.read(self.image), secured)

    def test_capture_unreadable_or_unbuffered_leaves_the_floppy_untouched(self):
        for case, rules, message in (
                ("read back in the capture", {"read": "TMP1.$$$:0"}, CAPTURE_UNREADABLE),
                ("no buffer for the capture", {"buffer": "TMP1.$$$"}, NO_BUFFER)):
            with self.subTest(case):
                self.make_plain()
                code, out = self.secure(env=self.fault_env(**rules))
                self.assertEqual(code, h.REFUSED)
                text = h.plain(out)
                self.assertTrue(text.endswith(message), text)
                self.assert_untouched()
                self.assertEqual(self.capture_files(), [])

    def test_capture_unreadable_in_placement_keeps_it_for_the_next_run(self):
        # The capture reads back less than the whole image; a failure past
        # that, and a score of tracks more, falls in the placement.
        plain = self.make_plain()
        limit = IMAGE_BYTES + 20 * 18 * SECTOR
        code, out = self.secure(env=self.fault_env(read="TMP1.$$$:%d" % limit))
        self.assertEqual(code, 1)
        text = h.plain(out)
        kept = h.shell_word(os.path.join(self.drive_c, "TMP1.$$$"))
        self.assertIn(CAPTURE_UNREADABLE + " The encrypted data is kept in %s.\r\n" % kept, text)
        self.assertTrue(text.endswith(unfinished("vaultix")), text)
        self.assertNotEqual(h.read(self.image), plain)
        code, out = self.secure()
        self.assertEqual(code, 0, h.plain(out))
        self.assert_image_area_holds(h.read(self.image), plain)
        self.assertEqual(self.capture_files(), [])


if __name__ == "__main__":
    unittest.main()
