"""A FreeDOS machine in QEMU for the DOS build's tests.

A: is a copy of the FreeDOS boot floppy with the programs and an AUTOEXEC.BAT
that runs the commands under test, B: is the floppy under test and C: a
partitioned FAT16 hard disk. The machine is driven through QMP: keys go in
with sendkey, the text screen (characters and attributes) comes out of video
memory at 0xB8000, and B: can be ejected and changed.
"""

import functools
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ.get(
    "VAULTIX_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("VAULTIX_BUILD", os.path.join(SOURCE, "build"))
QEMU = shutil.which("qemu-system-i386")


# The least any wait for the screen is given (see DosMachine.wait_for).
BUSY_MACHINE_SECONDS = 300


def freedos_image():
    chosen = os.environ.get("VAULTIX_FREEDOS_IMAGE")
    if chosen:
        return chosen if os.path.isfile(chosen) else None
    # Beside the source tree, or beside a directory that holds it.
    directory = os.path.dirname(os.path.abspath(SOURCE))
    while True:
        default = os.path.join(directory, "shared", "freedos", "freedos-boot-1440k.img")
        if os.path.isfile(default):
            return default
        parent = os.path.dirname(directory)
        if parent == directory:
            return None
        directory = parent


# The video BIOS of the Debian package vgabios, which scrolls a line in with
# the attribute of the cell at the cursor, where QEMU's own uses colour 7.
CURSOR_COLOUR_VIDEO_ROM = "/usr/share/vgabios/vgabios-stdvga.bin"


def under_ci():
    """True when the environment says this is a CI run (CI=true, as CI
    services set it): there, what a DOS test needs must be present."""
    return os.environ.get("CI", "").strip().lower() in ("1", "true", "yes")


def lacking(reason):
    """Ends the running test case for want of something: a skip, or under
    CI a failure, so that a CI run cannot pass without testing DOS."""
    if under_ci():
        raise AssertionError("CI run without what the DOS tests need: " + reason)
    raise unittest.SkipTest(reason)


def machine_lack():
    """What is missing for a FreeDOS machine, or None."""
    if QEMU is None:
        return "qemu-system-i386 is not installed"
    if freedos_image() is None:
        return "no FreeDOS boot image (set VAULTIX_FREEDOS_IMAGE)"
    return None


def require_machine(test):
    """Makes each test case (of a class, or the one function) first check for
    QEMU and a FreeDOS image, and skip, or under CI fail, without them. The
    check is made in the case, so one case's skip says nothing of another's."""
    if isinstance(test, type):
        for name in dir(test):
            if name.startswith("test") and callable(getattr(test, name)):
                setattr(test, name, require_machine(getattr(test, name)))
        return test

    @functools.wraps(test)
    def checked(*args, **kwargs):
        reason = machine_lack()
        if reason:
            lacking(reason)
        return test(*args, **kwargs)
    return checked


def require_file(path, what):
    """Skips the running case (under CI, fails it) when path is missing."""
    if not os.path.isfile(path):
        lacking("%s: %s" % (what, path))
    return path


def dos_executable(restoring=False):
    path = os.path.join(BUILD, "dos", "restore" if restoring else "", "VAULTIX.EXE")
    return require_file(path, "the DOS executable is not built")


def test_program(name):
    """A test program built beside the executables; skips (under CI, fails)
    when it is not built."""
    return require_file(os.path.join(BUILD, "dos", "test", name), "the test program is not built")


def run_test_program(name, floppy, workdir, hard_disk=None):
    """Runs a test program (see test_program) from A: with the floppy in B:
    and waits for it to end: (exit code, screen)."""
    program = test_program(name)
    with DosMachine(["A:\\" + name], floppy, programs=[(name, program)], hard_disk=hard_disk,
                    workdir=workdir) as machine:
        return machine.wait_exit(60)


def scratch_dir(case):
    """A temporary folder removed when the test case ends."""
    path = tempfile.mkdtemp(prefix="vaultix-dos-")
    case.addCleanup(shutil.rmtree, path, True)
    return path


def mode_flag_offset():
    """The mode flag's file offset in the DOS executable, as the build fixes it."""
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return int(re.search(r"set\(VAULTIX_MODE_FLAG_OFFSET_DOS (\d+)[ )]", f.read()).group(1))


def run(*command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, **kwargs)


SECTOR = 512
FLOPPY_SECTORS = 2880


def make_floppy(path, files=(), media=0xF0):
    """A plain 1.44MB FAT12 floppy without a volume label, with the given
    (name, bytes) files in its root."""
    with open(path, "wb") as image:
        image.truncate(SECTOR * FLOPPY_SECTORS)
    run("mkfs.fat", "-I", "-F", "12", "-f", "2", "-r", "224", "-s", "1",
        "-M", "0x%02X" % media, "-i", "12345678", path)
    for name, data in files:
        with tempfile.NamedTemporaryFile(delete=False) as temp:
            temp.write(data)
        try:
            run("mcopy", "-i", path, temp.name, "::/" + name)
        finally:
            os.unlink(temp.name)


HARD_DISK_BYTES = 16 * 1024 * 1024
PARTITION_START = 2048  # sectors


def make_hard_disk(path, size=HARD_DISK_BYTES):
    """A hard disk image with one FAT16 primary partition: DOS's drive C:."""
    with open(path, "wb") as image:
        image.truncate(size)
    # Type 0Eh, FAT16 addressed by LBA: FreeDOS in QEMU did not take a 64 MB
    # volume of type 06h as drive C:.
    run("sfdisk", "-q", path, input=b"start=%d, type=e, bootable\n" % PARTITION_START)
    run("mkfs.fat", "-F", "16", "--offset", str(PARTITION_START), "-i", "87654321", path,
        str((size // SECTOR - PARTITION_START) // 2))


def hard_disk_target(path):
    return "%s@@%d" % (path, PARTITION_START * SECTOR)


def list_hard_disk(path):
    out = subprocess.run(["mdir", "-b", "-i", hard_disk_target(path), "::/"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return [os.path.basename(line) for line in out.decode().split()]


# Keys that sendkey names differently from the character.
KEY_NAMES = {
    " ": "spc", "\r": "ret", "\n": "ret", "\b": "backspace", "\t": "tab", "\x1b": "esc",
    ":": "shift-semicolon", ".": "dot", ",": "comma", "-": "minus", "=": "equal",
    "/": "slash", "\\": "backslash", ";": "semicolon", "'": "apostrophe",
    "!": "shift-1", "@": "shift-2", "#": "shift-3", "$": "shift-4", "%": "shift-5",
    "^": "shift-6", "&": "shift-7", "*": "shift-8", "(": "shift-9", ")": "shift-0",
    "_": "shift-minus", "+": "shift-equal",
}


def key_name(c):
    if c in KEY_NAMES:
        return KEY_NAMES[c]
    if c.isupper():
        return "shift-" + c.lower()
    return c


class Screen:
    """The 80x25 text screen: characters and their attributes."""

    def __init__(self, cells):
        self.cells = cells  # 2000 (char, attribute) pairs

    def line(self, row):
        return "".join(chr(c) for c, _ in self.cells[row * 80:(row + 1) * 80]).rstrip()

    def text(self):
        return "\n".join(self.line(row) for row in range(25))

    def find(self, needle):
        """(row, column) of the first occurrence of a text, or None."""
        for row in range(25):
            at = self.line(row).find(needle)
            if at >= 0:
                return row, at
        return None

    def attributes_of(self, needle):
        """The attribute bytes of the cells that show a text."""
        where = self.find(needle)
        if where is None:
            raise AssertionError("%r is not on the screen:\n%s" % (needle, self.text()))
        row, column = where
        start = row * 80 + column
        return [a for _, a in self.cells[start:start + len(needle)]]

    def colour_of(self, needle):
        """The one foreground colour of a text's non-blank cells."""
        where = self.find(needle)
        self.attributes_of(needle)
        row, column = where
        start = row * 80 + column
        colours = {a & 0x0F for c, a in self.cells[start:start + len(needle)] if c != 32}
        if len(colours) != 1:
            raise AssertionError("%r shows in several colours: %s" % (needle, colours))
        return colours.pop()


EXIT_MARK = "VX-EXIT "


class DosMachine:
    """One FreeDOS boot running a batch of commands; use as a context manager."""

    def __init__(self, commands, floppy_b, programs=(), hard_disk=None, b_readonly=False,
                 workdir=None, video_rom=None, qemu_args=()):
        self.workdir = workdir or tempfile.mkdtemp(prefix="vaultix-dos-")
        self.floppy_a = os.path.join(self.workdir, "a.img")
        shutil.copyfile(freedos_image(), self.floppy_a)
        os.chmod(self.floppy_a, 0o644)
        for name, path in programs:
            run("mcopy", "-o", "-i", self.floppy_a, path, "::/" + name)
        # CLS first, so that the run's texts start at the top of a clean screen;
        # the exit code is shown on the screen after each command.
        batch = ["@ECHO OFF", "CLS"]
        for command in commands:
            batch += [command,
                      "IF ERRORLEVEL 2 ECHO %s2+" % EXIT_MARK,
                      "IF ERRORLEVEL 2 GOTO next%d" % len(batch),
                      "IF ERRORLEVEL 1 ECHO %s1" % EXIT_MARK,
                      "IF NOT ERRORLEVEL 1 ECHO %s0" % EXIT_MARK,
                      ":next%d" % len(batch)]
        batch += ["ECHO VX-DONE"]
        autoexec = os.path.join(self.workdir, "AUTOEXEC.BAT")
        with open(autoexec, "wb") as f:
            f.write("\r\n".join(batch).encode() + b"\r\n")
        run("mcopy", "-o", "-i", self.floppy_a, autoexec, "::/AUTOEXEC.BAT")
        self.floppy_b = floppy_b
        # hard_disk False: a machine with floppies only.
        self.hard_disk = None if hard_disk is False else (
            hard_disk or os.path.join(self.workdir, "c.img"))
        if hard_disk is None:
            make_hard_disk(self.hard_disk)
        self.b_readonly = b_readonly
        self.video_rom = video_rom
        self.qemu_args = list(qemu_args)
        self.process = None
        self.qmp = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        sock = os.path.join(self.workdir, "qmp.sock")
        # No floppy image: drive B: without a disk in it.
        if self.floppy_b is None:
            b = "if=floppy,index=1"
        else:
            b = "file=%s,format=raw,if=floppy,index=1" % self.floppy_b
        if self.b_readonly:
            b += ",readonly=on"
        self.process = subprocess.Popen(
            [QEMU, "-accel", "tcg", "-m", "4", "-display", "none", "-boot", "a",
             "-no-reboot", "-qmp", "unix:%s,server=on,wait=off" % sock,
             "-drive", "file=%s,format=raw,if=floppy,index=0" % self.floppy_a,
             "-drive", b]
            + (["-drive", "file=%s,format=raw,if=ide,index=0" % self.hard_disk]
               if self.hard_disk else [])
            + (["-vga", "none", "-device", "VGA,romfile=" + self.video_rom]
               if self.video_rom else [])
            + self.qemu_args,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 20
        while True:
            try:
                self.qmp = socket.socket(socket.AF_UNIX)
                self.qmp.connect(sock)
                break
            except OSError:
                self.qmp.close()
                if time.time() > deadline or self.process.poll() is not None:
                    raise AssertionError("QEMU did not start: %s" % self.process.stderr.read())
                time.sleep(0.1)
        self.qmp_file = self.qmp.makefile("rwb")
        self._reply()
        self._command("qmp_capabilities")

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                try:
                    self._command("quit")
                except OSError:
                    pass
                try:
                    self.process.wait(10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process.stderr.close()
            self.process = None
        if self.qmp is not None:
            self.qmp_file.close()
            self.qmp.close()
            self.qmp = None

    def _reply(self):
        while True:
            line = self.qmp_file.readline()
            if not line:
                raise OSError("QMP connection closed")
            message = json.loads(line)
            if "event" not in message:
                return message

    def _command(self, name, **arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self.qmp_file.write(json.dumps(request).encode() + b"\n")
        self.qmp_file.flush()
        reply = self._reply()
        if "error" in reply:
            raise AssertionError("QMP %s failed: %s" % (name, reply["error"]))
        return reply.get("return")

    def monitor(self, command):
        return self._command("human-monitor-command", **{"command-line": command})

    def screen(self):
        out = self.monitor("xp /2000hx 0xb8000")
        cells = []
        for line in out.splitlines():
            _, _, words = line.partition(":")
            for word in words.split():
                value = int(word, 16)
                cells.append((value & 0xFF, value >> 8))
        if len(cells) != 2000:
            raise AssertionError("unexpected screen dump: %r" % out[:200])
        return Screen(cells)

    def wait_for(self, text, timeout=120):
        """Waits until a text is on the screen; returns the screen. On a
        machine busy with the rest of the suite, QEMU's emulated boot alone
        can take minutes: no wait is shorter than that."""
        deadline = time.time() + max(timeout, BUSY_MACHINE_SECONDS)
        while True:
            screen = self.screen()
            if screen.find(text) is not None:
                return screen
            if time.time() > deadline:
                raise AssertionError("timed out waiting for %r; screen:\n%s"
                                     % (text, screen.text()))
            time.sleep(0.25)

    def wait_exit(self, timeout=300):
        """Waits for the next command's exit code and returns (code, screen)."""
        screen = self.wait_for(EXIT_MARK, timeout)
        row, column = screen.find(EXIT_MARK)
        # The mark may be written over an older line: only its own digits count.
        code = re.match(r"\d+\+?", screen.line(row)[column + len(EXIT_MARK):])
        if code is None:
            raise AssertionError("no exit code after the mark:\n" + screen.text())
        if code.group().endswith("+"):
            raise AssertionError("exit code 2 or more:\n" + screen.text())
        return int(code.group()), screen

    def type(self, text):
        for c in text:
            self.monitor("sendkey " + key_name(c))
            time.sleep(0.05)

    def eject_b(self):
        self.monitor("eject -f floppy1")

    def insert_b(self, path):
        self.monitor("change floppy1 %s raw" % path)


def read_sectors(path, first, count=1):
    with open(path, "rb") as image:
        image.seek(first * SECTOR)
        return image.read(count * SECTOR)
