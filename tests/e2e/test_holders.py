"""An image that another program holds (an emulator with it as its drive, a
tool with it open, a lock on it) is refused before the password, naming the
program, and stays byte-identical; a run that only reads minds only writers."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness as h
import securedimage

PASSWORD = b"holder pw"

# A process that opens the image as asked, takes an open-file-description
# lock where asked, says so and waits for its standard input to end.
HOLDER = r"""
import fcntl, os, struct, sys
path, mode, lock = sys.argv[1:4]
fd = os.open(path, os.O_RDWR if mode == "rw" else os.O_RDONLY)
if lock != "none":
    kind = fcntl.F_WRLCK if lock == "write" else fcntl.F_RDLCK
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", kind, 0, 0, 0, 0))
print("held", flush=True)
sys.stdin.read()
"""


class Holder:
    def __init__(self, test, path, mode, lock="none"):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, path, mode, lock],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        test.addCleanup(self.release)
        test.assertEqual(self.proc.stdout.readline(), b"held\n")

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)
            self.proc.stdout.close()


def locks_on(pid, path):
    """The lock lines of the process's descriptors of the file at path (as
    /proc shows them), none while it has not opened and locked it."""
    found = []
    fd_dir = "/proc/%d/fd" % pid
    try:
        for name in os.listdir(fd_dir):
            if os.path.realpath(os.path.join(fd_dir, name)) != os.path.realpath(path):
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, name)) as f:
                found += [line for line in f if line.startswith("lock:")]
    except OSError:
        pass
    return found


def run_detached(argv, keys=b"", env=None, cwd=None):
    done = subprocess.run(argv, input=keys, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=h.base_env(env), cwd=cwd, start_new_session=True, timeout=120)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")


class HolderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaultix-hold-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.plain = h.make_floppy(os.path.join(self.dir, "plain.img"),
                                   files={"LETTER.TXT": b"Dear reader\r\n" * 50})
        self.secured = os.path.join(self.dir, "secured.img")
        securedimage.build_secured(self.plain, self.secured, PASSWORD)
        self.key = os.path.join(self.dir, "key.txt")
        with open(self.key, "wb") as f:
            f.write(PASSWORD + b"\n")
        self.env = {"VAULTIX_C": os.path.join(self.dir, "c"),
                    "MTOOLSRC": os.path.join(self.dir, "no-mtoolsrc")}
        os.mkdir(self.env["VAULTIX_C"])

    def contents(self, path):
        with open(path, "rb") as f:
            return f.read()

    def runs(self, image):
        """Every kind of run on the image: (name, argv, only reads)."""
        output = os.path.join(self.dir, "out.img")
        return [
            ("secure", [h.exe("vaultix"), "--key-file", self.key, image], False),
            ("restore", [h.exe("vaultix-restore"), "--key-file", self.key, image], False),
            ("status", [h.exe("vaultix"), "--status", "--no-password", image], True),
            ("status with password", [h.exe("vaultix"), "--status", "--key-file", self.key,
                                      image], True),
            ("recover", [h.exe("vaultix"), "--recover", image, "--output", output], True),
        ]

    def test_holders_are_refused_naming_the_program(self):
        # (how the holder opened it, its lock, refused for runs that write,
        # refused for runs that only read)
        table = [
            ("rw", "none", True, True),
            ("ro", "none", True, False),
            ("rw", "write", True, True),
            ("ro", "read", True, False),
        ]
        for mode, lock, writers_refused, readers_refused in table:
            for image in (self.plain, self.secured):
                before = self.contents(image)
                holder = Holder(self, image, mode, lock)
                for name, argv, reads in self.runs(image):
                    with self.subTest(mode=mode, lock=lock, image=image, run=name):
                        output = os.path.join(self.dir, "out.img")
                        if os.path.exists(output):
                            os.unlink(output)
                        code, out, err = run_detached(argv, env=self.env, cwd=self.dir)
                        refused = readers_refused if reads else writers_refused
                        text = " ".join((out + err).split())
                        expected = "%s: in use by another program (python3, pid %d): close it " \
                                   "first." % (image, holder.proc.pid)
                        if refused:
                            self.assertNotEqual(code, 0, text)
                            self.assertIn(expected, text)
                            self.assertNotIn("password", text.lower().replace(
                                "--no-password", ""))
                        else:
                            self.assertNotIn("in use", text)
                        self.assertEqual(self.contents(image), before, "the image was written")
                        self.assertFalse(refused and os.path.exists(output),
                                         "an output was written")
                holder.release()

    def test_a_holder_that_comes_while_the_password_is_typed_is_refused(self):
        # Looked for again as the password is entered, before anything is
        # decided on the disk.
        for program, image in (("vaultix", self.plain), ("vaultix-restore", self.secured)):
            with self.subTest(program=program):
                before = self.contents(image)
                session = h.Session([h.exe(program), image], env=self.env, cwd=self.dir)
                session.expect(b"password")
                holder = Holder(self, image, "rw")
                session.send(PASSWORD + b"\r")
                code = session.wait()
                text = " ".join(h.plain(session.output).split())
                self.assertEqual(code, h.REFUSED, text)
                self.assertTrue(text.endswith(
                    "%s: in use by another program (python3, pid %d): close it first. "
                    "Nothing was written." % (image, holder.proc.pid)), text)
                self.assertEqual(self.contents(image), before, "the image was written")
                self.assertEqual(os.listdir(self.env["VAULTIX_C"]), [], "a capture was left")
                holder.release()

    @unittest.skipUnless(shutil.which("qemu-system-i386"), "needs QEMU")
    def test_an_image_that_qemu_has_as_its_floppy_is_refused(self):
        # QEMU holds its drives open for writing, under open-file-description
        # locks; stopped at its first instruction (-S) it still holds them.
        before = self.contents(self.plain)
        qemu = subprocess.Popen(["qemu-system-i386", "-display", "none", "-S", "-monitor",
                                 "none", "-serial", "none", "-drive",
                                 "file=%s,format=raw,if=floppy,index=1" % self.plain],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (qemu.kill(), qemu.wait()))
        # Until QEMU holds the image open under a lock, as the runs must find it.
        deadline = time.monotonic() + 30
        while not locks_on(qemu.pid, self.plain):
            self.assertIsNone(qemu.poll(), "QEMU ended")
            self.assertLess(time.monotonic(), deadline, "QEMU never locked the image")
            time.sleep(0.1)
        for name, argv, reads in self.runs(self.plain):
            with self.subTest(run=name):
                code, out, err = run_detached(argv, env=self.env, cwd=self.dir)
                self.assertEqual(code, h.REFUSED, out + err)
                self.assertIn("%s: in use by another program (qemu-system-i38, pid %d): close it "
                              "first." % (self.plain, qemu.pid), " ".join((out + err).split()))
        self.assertEqual(self.contents(self.plain), before)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root to run as another user")
    def test_a_user_who_cannot_look_at_every_process_is_told(self):
        os.chmod(self.dir, 0o755)
        os.chmod(self.plain, 0o666)
        # Root's own processes stay hidden from another user, this test's one.
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               h.exe("vaultix"), "--status", "--no-password", self.plain],
                              capture_output=True, env=h.base_env(self.env), timeout=60,
                              start_new_session=True)
        err = done.stderr.decode()
        self.assertEqual(done.returncode, 0, err)
        self.assertRegex(" ".join(err.split()),
                         r"%s: could not look at the open files of \d+ processes of other "
                         r"users \(only root may\): if one of them holds it, close it first\."
                         % re.escape(self.plain))


if __name__ == "__main__":
    unittest.main()
