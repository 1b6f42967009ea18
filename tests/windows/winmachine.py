"""The Windows programs under wine, headless: a prefix of its own for each
test file, its wineserver started and warmed outside ctest's pipes, runs
with redirected input and output, and runs on a pseudo-terminal whose screen
a terminal emulator (pyte) keeps, since wine redraws its console with VT
sequences.

Environment: VAULTIX_WINDOWS_BUILD is the cross build (build/win),
VAULTIX_BUILD the native one. Without wine, pyte or the programs a case
skips, and fails instead where CI is set.
"""

import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

WINDOWS_BUILD = os.path.abspath(
    os.environ.get("VAULTIX_WINDOWS_BUILD", os.path.join(harness.BUILD, "win")))
SECTOR = harness.SECTOR
# Sectors 0 to 2764 are what securing keeps and restoring gives back.
KEPT_BYTES = 2765 * SECTOR
REFUSED = harness.REFUSED
WRONG_PASSWORD = harness.WRONG_PASSWORD
# Ended by Ctrl-C, as on Linux.
INTERRUPTED = 130


def _pyte():
    try:
        import pyte
    except ImportError:
        # Debian's package, where another Python runs the tests.
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import pyte
        except ImportError:
            return None
    return pyte


def windows_exe(name):
    return os.path.join(WINDOWS_BUILD, name + ".exe")


def missing():
    """Why the Windows suite cannot run here, or None."""
    for tool in ("wine", "wineserver"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    for name in ("vaultix", "vaultix-restore"):
        if not os.path.exists(windows_exe(name)):
            return f"{windows_exe(name)} is not built (cmake -DVAULTIX_WINDOWS=ON)"
    if _pyte() is None:
        return "python3-pyte is not installed"
    return None


def require(test):
    reason = missing()
    if reason is None:
        return
    if os.environ.get("CI"):
        raise AssertionError(reason + " (CI requires the Windows suite)")
    raise unittest.SkipTest(reason)


class Screen:
    """A run on a pseudo-terminal; the screen as a terminal shows it."""

    def __init__(self, argv, env, cwd):
        pyte = _pyte()
        self.screen = pyte.Screen(100, 40)
        self.stream = pyte.ByteStream(self.screen)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.status = None

    def _pump(self, seconds):
        end = time.time() + seconds
        while True:
            left = end - time.time()
            if left <= 0:
                return
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.05))
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                data = b""
            if not data:
                time.sleep(min(left, 0.05))
                continue
            self.stream.feed(data)

    def text(self):
        return "\n".join(line.rstrip() for line in self.screen.display).rstrip()

    def expect(self, words, timeout=30):
        """Waits until the screen shows words; fails with the screen."""
        end = time.time() + timeout
        while time.time() < end:
            if words in self.text():
                return
            self._pump(0.1)
            if self.status is None:
                done, status = os.waitpid(self.pid, os.WNOHANG)
                if done:
                    self.status = status
                    self._pump(0.5)
                    if words in self.text():
                        return
                    break
        raise AssertionError(f"the screen never showed {words!r}:\n{self.text()}")

    def send(self, data):
        os.write(self.fd, data)

    def wait(self, timeout=60):
        end = time.time() + timeout
        while self.status is None:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.status = status
                break
            if time.time() > end:
                os.kill(self.pid, signal.SIGKILL)
                raise AssertionError(f"the run did not end:\n{self.text()}")
            self._pump(0.1)
        self._pump(0.3)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(self.status)


class Wine:
    """A wine prefix with its wineserver, for one test file: made by start."""

    def __init__(self):
        self.root = None

    def _make(self):
        self.root = tempfile.mkdtemp(prefix="vaultix-wine-")
        self.prefix = os.path.join(self.root, "prefix")
        self.work = os.path.join(self.root, "work")
        self.capture = os.path.join(self.root, "c")
        os.makedirs(self.work)
        os.makedirs(self.capture)
        self.env = dict(os.environ)
        self.env.pop("NO_COLOR", None)
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", TERM="xterm",
                        WINEDLLOVERRIDES="mscoree,mshtml=",
                        VAULTIX_C=self.windows_path(self.capture))

    @staticmethod
    def windows_path(path):
        """The path as the programs under wine name it (Z: is /)."""
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def _detached(self, argv, timeout):
        # The server and the services that the first run starts live on
        # after it: none of them may hold a pipe of ctest's.
        subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       start_new_session=True, close_fds=True, timeout=timeout, check=False)

    def start(self):
        self._make()
        self._detached(["wineserver", "-p"], 60)
        self._detached(["wine", windows_exe("vaultix"), "--version"], 300)

    def stop(self):
        self._detached(["wineserver", "-k"], 60)
        shutil.rmtree(self.root, ignore_errors=True)
        self.root = None

    def path(self, name):
        return os.path.join(self.work, name)

    def key_file(self, name, password, ending="\r\n"):
        """Writes the password as a key file of that name in the work folder,
        its line ended by ending; the name, as the programs take it."""
        with open(self.path(name), "wb") as f:
            f.write(password.encode("utf-8") + ending.encode("ascii"))
        return name

    def capture_files(self):
        return sorted(os.listdir(self.capture))

    def run(self, program, args, keys=None, env=None, timeout=120):
        """Runs a program with redirected input; (status, stdout, stderr).
        Output goes through files, never pipes that a service could keep."""
        full = dict(self.env)
        full.update(env or {})
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
                tempfile.TemporaryFile() as given:
            given.write(keys or b"")
            given.seek(0)
            done = subprocess.run(["wine", windows_exe(program)] + list(args), env=full,
                                  cwd=self.work, stdin=given, stdout=out, stderr=err,
                                  timeout=timeout, check=False)
            out.seek(0)
            err.seek(0)
            return (done.returncode, out.read().decode("utf-8", "replace"),
                    err.read().decode("utf-8", "replace"))

    def start_run(self, program, args, keys=None, env=None):
        """A run left going, with redirected input: the Popen."""
        full = dict(self.env)
        full.update(env or {})
        given = tempfile.TemporaryFile()
        given.write(keys or b"")
        given.seek(0)
        output = tempfile.TemporaryFile()
        with given, output:
            return subprocess.Popen(["wine", windows_exe(program)] + list(args), env=full,
                                    cwd=self.work, stdin=given, stdout=output, stderr=output)

    def screen(self, program, args, env=None):
        full = dict(self.env)
        full.update(env or {})
        return Screen(["wine", windows_exe(program)] + list(args), full, self.work)

    def link_drive(self, letter, image):
        """Makes the image the floppy drive LETTER: of the prefix (\\\\.\\A:)."""
        device = os.path.join(self.prefix, "dosdevices", letter.lower() + "::")
        if os.path.lexists(device):
            os.unlink(device)
        os.symlink(os.path.abspath(image), device)


# The wine that the cases of the running test file share (each file runs in
# a process of its own). Each file takes the fixture that starts and stops
# it from here: from winmachine import WINE, setUpModule, tearDownModule.
WINE = Wine()


def setUpModule():
    require(None)
    WINE.start()


def tearDownModule():
    if WINE.root is not None:
        WINE.stop()


def kept_part(path):
    with open(path, "rb") as f:
        return f.read(KEPT_BYTES)


def image_bytes(path):
    with open(path, "rb") as f:
        return f.read()
