"""DOSBox's own DOS for the DOS build's tests.

Each session is one run of Debian's dosbox, headless (SDL's dummy drivers),
with its commands in the configuration's [autoexec]: the floppy image is
mounted as A: with imgmount, C: is a host folder. A program's keys come from
a file redirected into it, its exit code from IF ERRORLEVEL written into a
file on C:, and its last screen from SCREEN.EXE, which writes the text screen
to a file on C: as well.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "dos"))
import dosmachine as dm  # noqa: E402

DOSBOX = shutil.which("dosbox")


def require_dosbox(case):
    """Skips the test case where dosbox is not installed; with CI set, a
    missing dosbox fails it instead."""
    if DOSBOX is None:
        if os.environ.get("CI"):
            raise AssertionError("dosbox is not installed (CI requires it)")
        raise unittest.SkipTest("dosbox is not installed")


def screen_program():
    return dm.test_program("SCREEN.EXE")


CONFIGURATION = """\
[sdl]
output=surface
[dosbox]
memsize=16
[cpu]
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[autoexec]
@echo off
mount c "{drive_c}"
{mount}
c:
{commands}
exit
"""


class Run:
    """What one program left: its exit code and its last screen (the 25
    rows, trailing blanks dropped)."""

    def __init__(self, code, screen):
        self.code = code
        self.screen = screen

    def text(self):
        return "\n".join(self.screen)

    def shows(self, message):
        """True when the message is on the screen, however the console broke
        its line: blanks and line ends are not compared."""
        squeeze = lambda s: "".join(s.split())  # noqa: E731
        return squeeze(message) in squeeze("".join(self.screen))


class DosBox:
    """A C: folder and the sessions run with it."""

    def __init__(self, case):
        require_dosbox(case)
        self.case = case
        self.workdir = tempfile.mkdtemp(prefix="vaultix-dosbox-")
        case.addCleanup(shutil.rmtree, self.workdir, True)
        self.drive_c = os.path.join(self.workdir, "c")
        os.makedirs(self.drive_c)
        shutil.copy(screen_program(), os.path.join(self.drive_c, "SCREEN.EXE"))
        self.sessions = 0

    def put(self, name, data):
        """A file in C:'s root; data is bytes or the path of a host file."""
        target = os.path.join(self.drive_c, name)
        if isinstance(data, bytes):
            with open(target, "wb") as f:
                f.write(data)
        else:
            shutil.copy(data, target)

    def put_programs(self):
        """The DOS program in C:'s root, its restoring variant in C:\\SPARE."""
        self.put("VAULTIX.EXE", dm.dos_executable())
        os.makedirs(os.path.join(self.drive_c, "SPARE"))
        self.put(os.path.join("SPARE", "VAULTIX.EXE"), dm.dos_executable(restoring=True))

    def files(self):
        return sorted(os.listdir(self.drive_c))

    def start(self, floppy, command, keys=b"", bios_only=False, after=(), mount=None):
        """Starts one command line with `keys` redirected into it, in a fresh
        session that mounts `floppy` (with bios_only as BIOS drive 0 alone,
        without a drive letter: DOSBox makes no drive of a floppy whose boot
        sector states no FAT volume, as a busy one does), then the command
        lines `after` in the same session, their output on the screen kept;
        `mount` is another imgmount command for the floppy, "%s" its path.
        Returns the session's process."""
        self.sessions += 1
        number = self.sessions
        self.put("KEYS%d.TXT" % number, keys)
        for name in ("RC%d.TXT" % number, "SCR%d.TXT" % number):
            if os.path.exists(os.path.join(self.drive_c, name)):
                os.unlink(os.path.join(self.drive_c, name))
        commands = "\n".join([
            "%s < KEYS%d.TXT" % (command, number),
            "IF ERRORLEVEL 2 GOTO two",
            "IF ERRORLEVEL 1 GOTO one",
            "echo 0 > RC%d.TXT" % number,
            "GOTO done",
            ":two",
            "echo 2 > RC%d.TXT" % number,
            "GOTO done",
            ":one",
            "echo 1 > RC%d.TXT" % number,
            ":done",
        ] + list(after) + [
            "SCREEN.EXE SCR%d.TXT" % number,
        ])
        conf = os.path.join(self.workdir, "session%d.conf" % number)
        with open(conf, "w") as f:
            if mount is None:
                mount = ('imgmount 0 "%s" -t floppy -fs none' if bios_only
                         else 'imgmount a "%s" -t floppy')
            mount = mount % os.path.abspath(floppy)
            f.write(CONFIGURATION.format(drive_c=self.drive_c, mount=mount, commands=commands))
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy",
                   HOME=self.workdir)
        self.log = os.path.join(self.workdir, "session%d.log" % number)
        with open(self.log, "wb") as out:
            process = subprocess.Popen([DOSBOX, "-conf", conf, "-noconsole"],
                                       stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, env=env, cwd=self.workdir)
        self.case.addCleanup(self._stop, process)
        return process

    @staticmethod
    def _stop(process):
        if process.poll() is None:
            process.kill()
            process.wait()

    def run(self, floppy, command, keys=b"", timeout=240, bios_only=False, after=(),
            mount=None):
        """Runs one command line to its end (see start); returns its Run."""
        process = self.start(floppy, command, keys, bios_only, after, mount)
        try:
            process.wait(timeout)
        finally:
            self._stop(process)
        number = self.sessions
        code = self._read("RC%d.TXT" % number)
        screen = self._read("SCR%d.TXT" % number)
        if code is None or screen is None:
            with open(self.log, "rb") as f:
                raise AssertionError("the DOSBox session ended without a result:\n" +
                                     f.read().decode("latin-1"))
        return Run(int(code.decode().strip()),
                   screen.decode("cp437").replace("\r", "").split("\n")[:25])

    def _read(self, name):
        path = os.path.join(self.drive_c, name)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()
