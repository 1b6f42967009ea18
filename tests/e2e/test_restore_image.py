"""vaultix-restore FLOPPY --output IMAGE: the restore of a floppy into a new
image. Each floppy, finished or cut at a write of securing or restoring, is
restored twice from the same state: into an image, and in place on a copy.
The image must be what restoring in place left, with the same exit code, and
the floppy and the files in C: must be as they were; where restoring in
place fails or refuses, no image and no file beside it is left."""

import fcntl
import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import faults
import finishing
import harness as h
import powercut

SECTOR = h.SECTOR


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def folder_digest(folder):
    """Every file of a folder with its contents' hash."""
    return {name: digest(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


def restore(floppy, drive_c, key, output=None, env=None):
    """One unattended run of vaultix-restore: (exit code, its output)."""
    argv = [h.exe("vaultix-restore"), "--key-file", key, floppy]
    if output is not None:
        argv += ["--output", output]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=120,
                          env=h.base_env(dict({"VAULTIX_C": drive_c, "TERM": "dumb"},
                                              **(env or {}))))
    # The console breaks its lines at column 80.
    return done.returncode, " ".join(done.stdout.decode("latin-1").split())


def cut(baseline, run, phase, which, kind):
    """One interruption of a baseline run at a write of a phase: "kill" (the
    newest write lost, as a killed process leaves it) or "power" (every
    write since the last sync lost)."""
    index = powercut.phase_index(baseline, run, phase, which)
    window = baseline.windows[run][index - 1]
    mask = "k" * (window - 1) + "l" if kind == "kill" else "l" * window
    return finishing.Interruption(index, mask)


class RestoreIntoImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vaultix-image-")
        cls.baseline = powercut.Baseline(cls.folder)
        cls.key = os.path.join(cls.folder, "key")
        with open(cls.key, "wb") as f:
            f.write(powercut.PASSWORD + b"\n")
        cls.other_key = os.path.join(cls.folder, "other-key")
        with open(cls.other_key, "wb") as f:
            f.write(b"not the password\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def state_of(self, name, source):
        """A floppy and an empty drive C: in a folder of their own: a copy of
        a baseline floppy, or a run's cut ((run, phase, which, kind))."""
        folder = os.path.join(self.folder, name)
        if isinstance(source, tuple):
            run = source[0]
            state, problem, _, _, _ = finishing.cut_state(
                self.baseline, run, [cut(self.baseline, *source)], folder)
            self.assertEqual(problem, "", name)
            return state
        state = finishing.State(folder)
        os.mkdir(folder)
        os.mkdir(state.drive_c)
        shutil.copyfile(source, state.image)
        return state

    def assert_like_in_place(self, name, state, key, env=None, expect=None):
        """Restores the state into an image and, from a copy of the same
        state, in place; returns the exit code and the output of the run
        into the image."""
        floppy, drive_c = digest(state.image), folder_digest(state.drive_c)
        out = os.path.join(self.folder, name + "-out")
        os.mkdir(out)
        image = os.path.join(out, "restored.img")
        code, text = restore(state.image, state.drive_c, key, image, env)
        self.assertEqual(digest(state.image), floppy, "the floppy was written")
        self.assertEqual(folder_digest(state.drive_c), drive_c, "C: was changed")
        in_place = state.copy(os.path.join(self.folder, name + "-in-place"))
        in_place_env = dict(env or {})
        if "VAULTIX_FAULT_DISK" in in_place_env:
            in_place_env["VAULTIX_FAULT_DISK"] = os.path.realpath(in_place.image)
        place_code, place_text = restore(in_place.image, in_place.drive_c, key, None,
                                         in_place_env)
        self.assertEqual(code, place_code, "%s\n--- in place:\n%s" % (text, place_text))
        if expect is not None:
            self.assertEqual(code, expect, text)
        if code == 0:
            self.assertEqual(os.listdir(out), ["restored.img"])
            self.assertEqual(digest(image), digest(in_place.image),
                             "the image is not what restoring in place left")
            self.assertIn("Image written.", text)
            self.assertNotIn("Disk restored.", text)
        else:
            self.assertEqual(os.listdir(out), [], "a failed run left a file")
            self.assertIn("No image was written, and the floppy has not been changed.", text)
            self.assertNotIn("To finish it, run", text)
        if os.environ.get("SHOW_CODES"):
            print(name, code, text[-160:])
        return code, text

    def test_finished_and_cut_floppies(self):
        b = self.baseline
        cases = [
            # (name, floppy, exit code where it is fixed)
            ("secured", b.secured, 0),
            ("restored", b.restored, 0),
            ("never secured", b.plain, None),
            ("restore cut at its mark", ("restore", "boot", "first", "kill"), 0),
            ("restore cut below 115", ("restore", "below 115", "last", "power"), 0),
            ("restore cut above 115", ("restore", "above 115", "middle", "kill"), 0),
            ("restore cut at its last write", ("restore", "last", "first", "power"), 0),
            ("placement cut, capture in C:", ("secure", "placement", "middle", "kill"), 0),
            ("system area cut", ("secure", "rebuild", "middle", "power"), None),
            ("small volume cut", ("secure", "boot", "first", "kill"), None),
            ("wipe cut", ("secure", "wipe", "middle", "kill"), None),
        ]
        for name, source, expect in cases:
            with self.subTest(name):
                folder = name.replace(" ", "-").replace(",", "").replace(":", "")
                state = self.state_of(folder, source)
                if "capture" in name:
                    self.assertNotEqual(state.capture(), [], "the cut left no capture")
                self.assert_like_in_place(folder, state, self.key, expect=expect)

    def test_wrong_password_and_unreadable_sector(self):
        state = self.state_of("wrong", self.baseline.secured)
        self.assert_like_in_place("wrong", state, self.other_key, expect=h.WRONG_PASSWORD)
        # A sector of the image that cannot be read fails the restore in
        # place after it wrote, and the run into an image as well.
        state = self.state_of("bad-sector", self.baseline.secured)
        env = faults.fault_env(state.image, sectors="2000-2000:1:1000000:r")
        self.assert_like_in_place("bad-sector", state, self.key, env=env, expect=1)

    def test_stopped_runs_leave_no_image(self):
        # The copy exists from before the password is asked: a run stopped
        # at the prompt by Ctrl-C or SIGTERM removes it, one killed leaves
        # it beside IMAGE, and IMAGE never appears.
        state = self.state_of("stopped", self.baseline.secured)
        floppy = digest(state.image)
        for name, stop, code in (("Ctrl-C", b"\x03", -signal.SIGINT),
                                 ("SIGTERM", signal.SIGTERM, -signal.SIGTERM),
                                 ("SIGKILL", signal.SIGKILL, -signal.SIGKILL)):
            with self.subTest(name):
                out = os.path.join(self.folder, "stopped-" + name)
                os.mkdir(out)
                image = os.path.join(out, "restored.img")
                session = h.Session([h.exe("vaultix-restore"), state.image, "--output", image],
                                    env={"VAULTIX_C": state.drive_c})
                session.expect(b"Enter the password")
                copies = os.listdir(out)
                self.assertEqual([n[:len("restored.img.")] for n in copies], ["restored.img."])
                if isinstance(stop, bytes):
                    session.send(stop)
                else:
                    session.kill(stop)
                self.assertEqual(session.wait(), code)
                self.assertEqual(os.listdir(out), copies if stop == signal.SIGKILL else [])
                self.assertEqual(digest(state.image), floppy)
                self.assertEqual(os.listdir(state.drive_c), [])

    def test_refused_before_anything_is_written(self):
        state = self.state_of("refused", self.baseline.secured)
        out = os.path.join(self.folder, "refused-out")
        os.mkdir(out)
        existing = os.path.join(out, "existing.img")
        with open(existing, "wb") as f:
            f.write(b"keep")
        os.symlink(existing, os.path.join(out, "link.img"))
        os.link(state.image, os.path.join(out, "hard.img"))
        floppy = digest(state.image)
        names = [
            ("an existing file", existing, "exists"),
            ("a symbolic link", os.path.join(out, "link.img"), "exists"),
            ("a directory", out, "exists"),
            ("the floppy", state.image, "the floppy itself"),
            ("a link to the floppy", os.path.join(out, "hard.img"), "the floppy itself"),
        ]
        for name, image, said in names:
            with self.subTest(name):
                code, text = restore(state.image, state.drive_c, self.key, image)
                self.assertEqual(code, h.REFUSED, text)
                self.assertIn(said, text)
                self.assertEqual(sorted(os.listdir(out)),
                                 ["existing.img", "hard.img", "link.img"])
        with open(existing, "rb") as f:
            self.assertEqual(f.read(), b"keep")
        os.unlink(os.path.join(out, "hard.img"))
        # A floppy that another run or another program holds.
        image = os.path.join(out, "new.img")
        holders = [("another run's lock", "rb", True, "in use by another run"),
                   ("another program writing", "r+b", False, "in use by another program")]
        for name, mode, lock, said in holders:
            with self.subTest(name), open(state.image, mode) as held:
                if lock:
                    fcntl.flock(held, fcntl.LOCK_EX)
                code, text = restore(state.image, state.drive_c, self.key, image)
                self.assertEqual(code, h.REFUSED, text)
                self.assertIn(said, text)
                self.assertEqual(sorted(os.listdir(out)), ["existing.img", "link.img"])
        self.assertEqual(digest(state.image), floppy)
        # Misused, the option says how it is used; the securing program
        # takes --output only with --recover.
        for program, extra in (("vaultix-restore", ["--status"]),
                               ("vaultix-restore", ["--porcelain"]),
                               ("vaultix-restore", [state.image]),
                               ("vaultix", [])):
            with self.subTest(program=program, extra=extra):
                done = subprocess.run([h.exe(program), state.image, "--output", image] + extra,
                                      capture_output=True, text=True, env=h.base_env(),
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, h.REFUSED, done.stdout)
                self.assertIn("usage: %s " % program, done.stderr)
                self.assertIn("--output IMAGE", done.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["existing.img", "link.img"])


if __name__ == "__main__":
    unittest.main()
