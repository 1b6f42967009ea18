"""Restoring under FreeDOS cut off by killing QEMU during passes 0, 3 and 40
and the last pass, then the DOS restoring variant run with the same
password: the floppy must come out byte for byte as an uninterrupted
restoring run leaves it. The secured floppy comes from the independent
builder of the layout, with the DOS restoring copy on it. A floppy of
another build, cut the same way, is finished under DOS or, cut above sector
114, by the Linux restoring variant."""

import os
import subprocess
import sys
import unittest

import dosmachine as dm
from dosmachine import require_machine
from dosruns import PASSWORD, read, restoring_copy
from powercuts import SECTOR, PowerCutFixture, powercut, sector_changed, securedimage

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import refcipher  # noqa: E402


@require_machine
class RestoreCutUnderDosTest(PowerCutFixture):
    def test_cut_restoring_is_finished_by_the_restoring_variant(self):
        plain_path = powercut.make_plain(self.path("plain.img"))
        plain = read(plain_path)
        secured_path = self.path("secured.img")
        securedimage.build_secured(plain_path, secured_path, PASSWORD.encode(),
                      restoring_copy(dm.dos_executable()))
        secured = read(secured_path)
        restored = plain[:2765 * SECTOR] + secured[2765 * SECTOR:2879 * SECTOR] \
            + plain[2879 * SECTOR:]
        # Passes counted as the 32-sector passes from sector 1 go; a pass is
        # cut once the one before it has ended (sector 32P written), the
        # first once it has begun and the last near the end. So near the end
        # a busy machine may finish the run before the kill lands: the cut is
        # then tried again, a track earlier each time.
        for name, triggers in (("pass 0", (1,)), ("pass 3", (96,)), ("pass 40", (1280,)),
                               ("last pass", (2740, 2722, 2704))):
            name = "dos restore " + name
            with self.subTest(name):
                floppy = self.path(name.replace(" ", "-") + ".img")
                for trigger in triggers:
                    powercut.write(floppy, secured)
                    machine = self.restore(floppy, "B:\\VAULTIX.EXE B:")
                    self.cut_when(machine, floppy, sector_changed(secured, trigger))
                    cut = read(floppy)
                    if cut != restored:
                        break
                    print("%s: the run had finished before the cut at sector %d"
                          % (name, trigger))
                self.assertTrue(cut != restored, "the cut came after the run had finished")
                print("%s: cut with sectors %s still secured"
                      % (name, self.landed(cut, restored)))
                code, text = self.finish("A:\\VAULTIX.EXE B:", floppy,
                                         [("VAULTIX.EXE", dm.dos_executable(restoring=True))])
                self.judge(name, powercut.problems_of(code, text, read(floppy), restored))

    def test_cut_restoring_of_another_builds_floppy(self):
        # Secured under other initial chain values. Cut low, the image of
        # the FAT heads is still there and DOS goes on; cut once restoring
        # has written over it, DOS has no room for the scan of every key,
        # says the disk is not open and leaves it, and the Linux restoring
        # variant finishes.
        plain_path = powercut.make_plain(self.path("plain.img"))
        plain = read(plain_path)
        secured_path = self.path("other.img")
        saved = refcipher.SCHEDULE_INITIAL_CHAIN, refcipher.STREAM_INITIAL_CHAIN
        refcipher.SCHEDULE_INITIAL_CHAIN, refcipher.STREAM_INITIAL_CHAIN = 0x5B, 0x91
        try:
            securedimage.build_secured(plain_path, secured_path, PASSWORD.encode(),
                                       restoring_copy(dm.dos_executable()))
        finally:
            refcipher.SCHEDULE_INITIAL_CHAIN, refcipher.STREAM_INITIAL_CHAIN = saved
        secured = read(secured_path)
        restored = plain[:2765 * SECTOR] + secured[2765 * SECTOR:2879 * SECTOR] \
            + plain[2879 * SECTOR:]
        programs = [("VAULTIX.EXE", dm.dos_executable(restoring=True))]
        for name, trigger in (("other build, pass 0", 1), ("other build, pass 40", 1280)):
            with self.subTest(name):
                floppy = self.path(name.replace(" ", "-").replace(",", "") + ".img")
                powercut.write(floppy, secured)
                machine = self.restore(floppy, "B:\\VAULTIX.EXE B:")
                self.cut_when(machine, floppy, sector_changed(secured, trigger))
                cut = read(floppy)
                self.assertNotEqual(cut, restored)
                code, text = self.finish("A:\\VAULTIX.EXE B:", floppy, programs)
                # Where the cut lands is the machine's: what decides is whether
                # the image of the FAT heads (sectors 115 to 124) is still there.
                heads_gone = any(cut[n * SECTOR:(n + 1) * SECTOR] !=
                                 secured[n * SECTOR:(n + 1) * SECTOR] for n in range(115, 125))
                if heads_gone:
                    self.assertEqual(code, 1, text)
                    self.assertEqual(read(floppy), cut)
                    key = self.path("key.txt")
                    with open(key, "w") as f:
                        f.write(PASSWORD + "\n")
                    done = subprocess.run([os.path.join(dm.BUILD, "vaultix-restore"),
                                           "--key-file", key, floppy], capture_output=True,
                                          stdin=subprocess.DEVNULL, timeout=120,
                                          env=dict(os.environ, VAULTIX_C=self.workdir))
                    code, text = done.returncode, (done.stdout + done.stderr).decode("latin-1")
                self.judge(name, powercut.problems_of(code, text, read(floppy), restored))


if __name__ == "__main__":
    unittest.main()
