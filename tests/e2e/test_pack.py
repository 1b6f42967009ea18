"""The DOS program's packer (platform/dos/pack/pack.py): its stream gives
the image back at the format's edges, and the packed file keeps what the
floppy's copy relies on. The stub itself runs in the DOS tests."""

import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

import harness as h

PACK_DIR = os.path.join(h.SOURCE, "platform", "dos", "pack")
sys.path.insert(0, PACK_DIR)
import pack  # noqa: E402


class StreamTest(unittest.TestCase):
    def test_images_at_the_formats_edges_come_back(self):
        rng = random.Random(7)
        noise = bytes(rng.randrange(256) for _ in range(70000))
        cases = {
            "one byte": b"j",
            "a long run": b"j" + bytes(40000),
            # Matches whose distance less one has a high byte of 0 and 1,
            # and one at the largest distance.
            "distance 256": noise[:256] + noise[:40],
            "distance 257": noise[:257] + noise[:40],
            "distance 65536": noise[:65536] + noise[:300],
            "two-byte matches": bytes(b for i in range(3000) for b in (i % 7, i % 5)),
            "noise": noise[:5000],
        }
        for name, image in cases.items():
            with self.subTest(name):
                stream = pack.compress(image)
                self.assertEqual(pack.decompress(stream, len(image)), image)
        self.assertLess(len(pack.compress(b"j" + bytes(40000))), 100)

    def test_decoder_refuses_a_match_before_the_start(self):
        # A 0 bit, then length 2 (gamma 1), high byte 0 (gamma 1), low byte 0.
        with self.assertRaises(ValueError):
            pack.decompress(bytes([0b00000000, 0]), 2)


class PackedFileTest(unittest.TestCase):
    def test_packed_program_keeps_flag_header_and_figure(self):
        for restoring in (False, True):
            folder = os.path.join(h.BUILD, "dos", "restore" if restoring else "")
            with self.subTest(restoring=restoring):
                with open(os.path.join(folder, "VAULTIX.EXE"), "rb") as f:
                    packed = f.read()
                with open(os.path.join(folder, "VAULTIX.EXE.linked"), "rb") as f:
                    linked = f.read()
                flag = b"J" if restoring else b"j"
                self.assertEqual(packed[32:33], flag)
                self.assertEqual(linked[32:33], flag)
                magic, last, pages = struct.unpack_from("<3H", packed)
                self.assertEqual(magic, 0x5A4D)
                self.assertNotEqual(last, 0)  # never a whole number of sectors
                self.assertEqual((pages - 1) * 512 + last, len(packed))
                self.assertLessEqual(len(packed), 41984)
                self.assertLess(len(packed), len(linked))
                # The figure the stub gives where memory is short is the
                # program's own: the prefix, the code and 64 KB.
                data_paragraph = struct.unpack_from("<H", linked, 14)[0]
                needed = "{:,}".format((0x10 + data_paragraph + 0x1000) * 16)
                self.assertIn(("VAULTIX needs %s bytes free." % needed).encode(), packed)

    def test_pack_refuses_what_it_cannot_start(self):
        with tempfile.TemporaryDirectory() as scratch:
            linked = os.path.join(scratch, "in.exe")
            with open(linked, "wb") as f:
                f.write(b"MZ" + bytes(62))  # no 32-byte header, no relocation
            done = subprocess.run([sys.executable, os.path.join(PACK_DIR, "pack.py"), linked,
                                   os.path.join(h.BUILD, "dos", "pack", "unpack.bin"),
                                   os.path.join(scratch, "out.exe")],
                                  capture_output=True, text=True)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("pack.py:", done.stderr)
            self.assertFalse(os.path.exists(os.path.join(scratch, "out.exe")))


if __name__ == "__main__":
    unittest.main()
