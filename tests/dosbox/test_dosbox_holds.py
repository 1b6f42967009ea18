"""An image that DOSBox has mounted (imgmount a, read and write) is refused
by the Linux programs before the password, naming DOSBox, and stays as it
was: DOSBox would go on writing through the FAT it read before."""

import os
import subprocess
import time
import unittest

from dosboxmachine import DosBox, HERE  # noqa: F401
import dosmachine as dm
from dosruns import read, sample_files

BUILD = os.environ.get("VAULTIX_BUILD", os.path.join(HERE, "..", "..", "build"))


def holds(pid, path):
    """Non-zero when the process has the file open."""
    fd_dir = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return False
    target = os.path.realpath(path)
    return any(os.path.realpath(os.path.join(fd_dir, n)) == target for n in names)


class HeldByDosBoxTest(unittest.TestCase):
    def test_an_image_dosbox_has_mounted_is_refused(self):
        box = DosBox(self)
        floppy = os.path.join(box.workdir, "held.img")
        dm.make_floppy(floppy, sample_files())
        before = read(floppy)
        key = os.path.join(box.workdir, "key.txt")
        with open(key, "w") as f:
            f.write("held pw\n")
        # A session that stays at work with the floppy mounted.
        process = box.start(floppy, "ECHO HELD\n:spin\nGOTO spin")
        deadline = time.time() + 60
        while time.time() < deadline and process.poll() is None and not holds(process.pid,
                                                                                floppy):
            time.sleep(0.1)
        self.assertTrue(holds(process.pid, floppy), "DOSBox never opened the image")
        for argv in (["vaultix", "--key-file", key, floppy],
                     ["vaultix-restore", "--key-file", key, floppy],
                     ["vaultix", "--status", "--no-password", floppy]):
            with self.subTest(argv=argv[0:2]):
                done = subprocess.run([os.path.join(BUILD, argv[0])] + argv[1:],
                                      capture_output=True, start_new_session=True, timeout=60)
                text = " ".join((done.stdout + done.stderr).decode("latin-1").split())
                self.assertEqual(done.returncode, 3, text)
                self.assertIn("%s: in use by another program (dosbox, pid %d): close it first."
                              % (floppy, process.pid), text)
                self.assertNotIn("password", text.replace("--no-password", "").lower())
        self.assertEqual(read(floppy), before)


if __name__ == "__main__":
    unittest.main()
