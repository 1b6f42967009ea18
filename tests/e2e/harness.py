"""Shared end-to-end harness: runs the real executables in a pseudo-terminal,
makes FAT12 floppy images with the system's own tools, and decodes the
terminal output into coloured runs.

Environment: VAULTIX_BUILD is the build directory, VAULTIX_SOURCE the source
directory (ctest sets both). Python standard library only.
"""

import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

SOURCE = os.environ.get(
    "VAULTIX_SOURCE",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.path.abspath(os.environ.get("VAULTIX_BUILD", os.path.join(SOURCE, "build")))


def _mode_flag_offset(build):
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        found = re.search(r"set\(VAULTIX_MODE_FLAG_OFFSET_%s (\d+)\)" % build, f.read())
    return int(found.group(1))


# File offset of the mode flag in the Linux executables, as the build fixes it.
MODE_FLAG_OFFSET = _mode_flag_offset("POSIX")
# The same in the DOS program, which is the restoring copy on every floppy.
COPY_FLAG_OFFSET = _mode_flag_offset("DOS")
# The DOS program as built: a secured floppy's VAULTIX.EXE is these bytes
# with the flag set to restoring.
DOS_PROGRAM = os.path.join(BUILD, "dos", "VAULTIX.EXE")
SECTOR = 512
FLOPPY_BYTES = 2880 * SECTOR
# The Linux programs' exit status of a run refused, or failed, before
# anything was written, and of a wrong password (nothing written).
REFUSED = 3
WRONG_PASSWORD = 4

# Drive C: of runs whose env does not name one: one scratch directory per
# test process, so that no run touches the user's own state directory.
_DEFAULT_C = tempfile.mkdtemp(prefix="vaultix-c-")


def exe(name):
    """Path of a built executable, e.g. exe("vaultix")."""
    return os.path.join(BUILD, name)


def base_env(env=None):
    """The environment of a run: ours without NO_COLOR, TERM=xterm, VAULTIX_C
    pointing at a scratch directory, then the given overrides (a value of
    None removes that variable)."""
    full = dict(os.environ)
    full.pop("NO_COLOR", None)
    full["TERM"] = "xterm"
    full["VAULTIX_C"] = _DEFAULT_C
    for key, value in (env or {}).items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = value
    return full


class Session:
    """One run of a program in a new pseudo-terminal that is its controlling
    terminal (new session). By default standard input, output and error are
    the terminal. stdin=bytes makes standard input a pipe that carries those
    bytes and then ends; stdout=path sends standard output to that file.

    .output holds every byte the terminal received so far.
    """

    def __init__(self, argv, env=None, cwd=None, stdin=None, stdout=None):
        master, slave = os.openpty()
        self._master = master
        self.output = bytearray()
        self._pos = 0
        self._cond = threading.Condition()
        self._eof = False
        pipe_in = None
        if stdin is not None:
            pipe_in = subprocess.PIPE
        out_file = open(stdout, "wb") if stdout is not None else None

        def take_terminal():
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            argv, stdin=pipe_in if pipe_in else slave,
            stdout=out_file if out_file else slave, stderr=slave,
            env=base_env(env), cwd=cwd, start_new_session=True,
            preexec_fn=take_terminal, close_fds=True)
        self._terminal = os.ttyname(slave)
        os.close(slave)
        if out_file:
            out_file.close()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if stdin is not None:
            threading.Thread(target=self._feed, args=(stdin,), daemon=True).start()

    def _feed(self, data):
        try:
            self.proc.stdin.write(data)
        except BrokenPipeError:
            pass
        finally:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def _read(self):
        while True:
            try:
                chunk = os.read(self._master, 4096)
            except OSError:
                chunk = b""
            with self._cond:
                if not chunk:
                    self._eof = True
                    self._cond.notify_all()
                    return
                self.output += chunk
                self._cond.notify_all()

    def expect(self, pattern, timeout=30):
        """Waits until the output after the previous match contains pattern
        (bytes, or a compiled bytes regex); returns the match object (for
        bytes: the end offset). Fails the test with the output so far."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if isinstance(pattern, bytes):
                    at = self.output.find(pattern, self._pos)
                    if at >= 0:
                        self._pos = at + len(pattern)
                        return self._pos
                else:
                    found = pattern.search(self.output, self._pos)
                    if found:
                        self._pos = found.end()
                        return found
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    raise AssertionError(
                        "expected %r; output was %r" % (pattern, bytes(self.output)))
                self._cond.wait(min(left, 0.2))

    def send(self, data):
        """Types bytes on the terminal (b"\\x03" is Ctrl-C, b"\\x1b[A" Up)."""
        os.write(self._master, data)

    def bytes_read(self):
        """How many bytes the program has read so far, from any file (the
        kernel's count of what its reads returned)."""
        with open("/proc/%d/io" % self.proc.pid) as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
        raise AssertionError("no read count for the program")

    def _unread_keys(self):
        fd = os.open(self._terminal, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
        finally:
            os.close(fd)

    def _waits_for_key(self):
        """True while the program sleeps in poll with no time limit (as a
        key read does between keys) and nothing typed is left unread."""
        try:
            with open("/proc/%d/syscall" % self.proc.pid) as f:
                fields = f.read().split()
        except OSError:
            return False
        if len(fields) < 4 or not fields[0].isdigit():
            return False
        number, timeout = int(fields[0]), int(fields[3], 16)
        # poll(fds, n, -1) or ppoll(fds, n, NULL, ...), on x86-64.
        endless = (number == 7 and timeout & 0xFFFFFFFF == 0xFFFFFFFF) or \
            (number == 271 and timeout == 0)
        return endless and self._unread_keys() == 0

    def wait_for_key_read(self, read_at_least=0, timeout=30):
        """Waits until the program has read at least read_at_least bytes in
        all (see bytes_read) and waits for its next key: it took every key
        typed so far and did all it does with them. Fails the test if the
        program ends first or the moment does not come."""
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("the program ended while a key was awaited; output was "
                                     "%r" % bytes(self.output))
            if self.bytes_read() >= read_at_least and self._waits_for_key():
                return
            if time.monotonic() > deadline:
                raise AssertionError("the program never waited for a key; output was %r"
                                     % bytes(self.output))
            time.sleep(0.005)

    def type_keys(self, data, timeout=30):
        """Types bytes, then waits until the program has read them all and
        waits for its next key (wait_for_key_read). For keys that the
        program reads: a signal key that the terminal turns into a signal
        is never read."""
        before = self.bytes_read()
        self.send(data)
        self.wait_for_key_read(before + len(data), timeout)

    def wait_signal_taken(self, sig, timeout=30):
        """Waits until a signal sent to the program is no longer pending:
        the program has taken it, and its handler runs before the program
        goes on."""
        deadline = time.monotonic() + timeout
        bit = 1 << (int(sig) - 1)
        while True:
            pending = 0
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith(("SigPnd:", "ShdPnd:")):
                        pending |= int(line.split()[1], 16)
            if not pending & bit:
                return
            if time.monotonic() > deadline:
                raise AssertionError("signal %d was never taken" % int(sig))
            time.sleep(0.005)

    def wait(self, timeout=60):
        """Waits for the end of the run and of its output; the exit code
        (negative: the signal that ended it). The terminal's attributes as
        the run left them are then in .final_modes."""
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        try:
            self.final_modes = termios.tcgetattr(self._master)
        except termios.error:
            self.final_modes = None
        os.close(self._master)
        return code

    def kill(self, sig=signal.SIGTERM):
        """Sends a signal to the program."""
        self.proc.send_signal(sig)

    def interrupt(self, how):
        """Ctrl-C typed (how "ctrl-c") or the signal how sent: the signal
        the program is to end by."""
        if how == "ctrl-c":
            self.send(b"\x03")
            return signal.SIGINT
        self.kill(how)
        return how

    def terminal_modes(self):
        """The terminal's current attributes, as termios.tcgetattr gives them."""
        return termios.tcgetattr(self._master)


def read(path):
    """The whole of a file (an image, a capture) as bytes."""
    with open(path, "rb") as f:
        return f.read()


class Fixture(unittest.TestCase):
    """A test case with a scratch folder of its own, removed after it:
    self.dir, in it drive C: (self.drive_c, made empty) and the floppy
    image's path (self.image, not made). The sessions listed in
    self.sessions are ended after the test, before the folder goes."""

    prefix = "vaultix-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.drive_c = self.path("c")
        os.mkdir(self.drive_c)
        self.image = self.path("floppy.img")
        self.sessions = []
        self.addCleanup(self.stop_sessions)

    def path(self, name):
        return os.path.join(self.dir, name)

    def stop_sessions(self):
        """Ends the runs that a failed case left waiting, before they can
        touch the next case's files."""
        for session in self.sessions:
            if session.proc.poll() is None:
                session.proc.kill()
                session.proc.wait()
        self.sessions = []


def run(argv, keys=b"", env=None, cwd=None, timeout=60, stdout=None):
    """Runs a program to its end in a pseudo-terminal with keys as its
    redirected standard input (all of them at once, then end of input).
    Returns (exit code, terminal output bytes)."""
    session = Session(argv, env=env, cwd=cwd, stdin=keys, stdout=stdout)
    code = session.wait(timeout)
    return code, bytes(session.output)


# ---------------------------------------------------------------- terminal output
_SEQUENCE = re.compile(rb"\x1b\[([0-9;?]*)([A-Za-z])")
_PALETTE_OF_ANSI = [0, 4, 2, 6, 1, 5, 3, 7]


def _colour_of_sgr(params, colour):
    for part in (params.split(b";") if params else [b"0"]):
        value = int(part or b"0")
        if value in (0, 39):
            colour = 7
        elif 30 <= value <= 37:
            colour = _PALETTE_OF_ANSI[value - 30]
        elif 90 <= value <= 97:
            colour = _PALETTE_OF_ANSI[value - 90] + 8
    return colour


# The line the Linux program adds after the last message of a failed run:
# the host file or device and the system's reason, or what the command line
# did not understand. colour_runs, text_in_colour and plain leave it out, so
# that a run's last message stays last; exit_note gives it.
_EXIT_NOTE = re.compile(rb"(?<=\n)((?:\x1b\[[0-9;?]*[A-Za-z])*)(vaultix: [^\r\n]*)\r?\n\Z")


def _without_note(output):
    return _EXIT_NOTE.sub(rb"\1", bytes(output))


def exit_note(output):
    """The line after the last message of a failed run (str), or None."""
    found = _EXIT_NOTE.search(bytes(output))
    return found.group(2).decode("latin-1") if found else None


def colour_runs(output):
    """The terminal output as a list of (colour, text) runs, colours in the
    16-colour palette (7 is the terminal's normal foreground, where every run
    starts), text as latin-1 str with every escape sequence removed."""
    runs = []
    colour = 7
    at = 0
    output = _without_note(output)
    for found in _SEQUENCE.finditer(output):
        if found.start() > at:
            runs.append((colour, output[at:found.start()].decode("latin-1")))
        if found.group(2) == b"m":
            colour = _colour_of_sgr(found.group(1), colour)
        at = found.end()
    if at < len(output):
        runs.append((colour, output[at:].decode("latin-1")))
    merged = []
    for colour, text in runs:
        if merged and merged[-1][0] == colour:
            merged[-1] = (colour, merged[-1][1] + text)
        else:
            merged.append((colour, text))
    return merged


def text_in_colour(output, colour):
    """All text shown in one colour, joined in order."""
    return "".join(text for c, text in colour_runs(output) if c == colour)


LINE_WIDTH = 79


def wrapped(text):
    """A message as the console shows it: each line longer than 79 columns
    broken at its last blank that fits, the continuation indented like the
    line. Written here from the rule, not from the program's code."""
    out = []
    for line in re.split(r"(\r\n|\n)", text):
        if line in ("\r\n", "\n") or len(line) <= LINE_WIDTH:
            out.append(line)
            continue
        indent = len(line) - len(line.lstrip(" "))
        current = line[:indent]
        pieces = []
        for word in line[indent:].split(" "):
            if current.strip() and len(current) + 1 + len(word) > LINE_WIDTH:
                pieces.append(current)
                current = " " * indent + word
            else:
                current += (" " if current.strip() else "") + word
        pieces.append(current)
        out.append("\r\n".join(pieces))
    return "".join(out)


def plain(output):
    """The output without escape sequences, as latin-1 str."""
    return _SEQUENCE.sub(b"", _without_note(output)).decode("latin-1")


def cursor_events(output):
    """The cursor changes in order: "hide" and "show"."""
    events = []
    for found in _SEQUENCE.finditer(bytes(output)):
        if found.group(1) == b"?25":
            events.append("hide" if found.group(2) == b"l" else "show")
    return events


def final_colour(output):
    """The colour the terminal is left in at the end of the output."""
    colour = 7
    for found in _SEQUENCE.finditer(bytes(output)):
        if found.group(2) == b"m":
            colour = _colour_of_sgr(found.group(1), colour)
    return colour


# ---------------------------------------------------------------- floppy images
_MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")


def _copy_tree(image, files, dirs, prefix, scratch):
    for name, data in (files or {}).items():
        local = os.path.join(scratch, "file")
        with open(local, "wb") as f:
            f.write(data)
        subprocess.run(["mcopy", "-i", image, "-o", local, "::" + prefix + name],
                       check=True, env=_MTOOLS_ENV, capture_output=True)
    for name, content in (dirs or {}).items():
        subprocess.run(["mmd", "-i", image, "::" + prefix + name],
                       check=True, env=_MTOOLS_ENV, capture_output=True)
        sub_files = {k: v for k, v in content.items() if isinstance(v, bytes)}
        sub_dirs = {k: v for k, v in content.items() if isinstance(v, dict)}
        _copy_tree(image, sub_files, sub_dirs, prefix + name + "/", scratch)


def shell_word(path):
    """A path as the programs print it for the shell to take back: in
    single quotes where it holds a character a shell reads specially."""
    if path and re.fullmatch(r"[A-Za-z0-9_./:@%+=,-]+", path):
        return path
    return "'" + path.replace("'", "'\\''") + "'"


def make_floppy(path, files=None, dirs=None):
    """Makes an unlabelled 1.44MB FAT12 image at path with mkfs.fat and fills
    it with mcopy: files maps 8.3 names to contents in the root, dirs maps
    directory names to dicts of the same form (bytes: a file, dict: a
    subdirectory). Returns path."""
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["mkfs.fat", "-C", path, "1440"], check=True, capture_output=True)
    with tempfile.TemporaryDirectory() as scratch:
        _copy_tree(path, files, dirs, "", scratch)
    return path


def read_sector(path, n, count=1):
    """count sectors of an image from logical sector n."""
    with open(path, "rb") as f:
        f.seek(n * SECTOR)
        return f.read(count * SECTOR)


def mdir(path):
    """The root directory listing of an image as mdir prints it (str)."""
    done = subprocess.run(["mdir", "-i", path, "::"], env=_MTOOLS_ENV,
                          capture_output=True, text=True)
    return done.stdout + done.stderr


def mread(path, name):
    """The contents of a file on an image ("DIR/NAME.EXT"), via mtype."""
    done = subprocess.run(["mtype", "-i", path, "::" + name], env=_MTOOLS_ENV,
                          capture_output=True, check=True)
    return done.stdout


def fsck(path):
    """fsck.fat -n on an image: (exit code, output)."""
    done = subprocess.run(["fsck.fat", "-n", path], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def patched_copy(source, target, offset, value):
    """Copies an executable to target with one byte replaced; returns target."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    if offset < len(data):
        data[offset] = value
    with open(target, "wb") as f:
        f.write(data)
    os.chmod(target, 0o755)
    return target


# ---------------------------------------------------------------- what the machine offers
def under_ci():
    """True when the environment says this is a CI run (CI=true, as CI
    services set it)."""
    return os.environ.get("CI", "").strip().lower() in ("1", "true", "yes")


def unavailable(test, reason):
    """Ends a test that the machine offers what it needs for, but that
    could not have it: under CI a failure, so that a CI run cannot pass
    without the test; elsewhere a skip with the reason."""
    if under_ci():
        raise AssertionError("CI run, and the machine offers it, but: " + reason)
    test.skipTest(reason)


def _root_may(capability):
    """True for root holding the capability (a number) in effect."""
    if os.geteuid() != 0:
        return False
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return bool(int(line.split()[1], 16) >> capability & 1)
    return False


CAP_SYS_ADMIN = 21


def loop_lack():
    """Why this machine offers no loop devices, or None where it does: root
    with the right to set them up, /dev/loop-control and losetup."""
    if not _root_may(CAP_SYS_ADMIN):
        return "loop devices need root"
    if not os.path.exists("/dev/loop-control"):
        return "no /dev/loop-control"
    if shutil.which("losetup") is None:
        return "no losetup"
    return None


def mount_lack(fstype="ext2"):
    """Why this machine cannot mount a loop device's file system of fstype,
    or None where it can: loop devices, the file system in the kernel, its
    mkfs and mount."""
    lack = loop_lack()
    if lack:
        return lack
    with open("/proc/filesystems") as f:
        if fstype not in f.read().split():
            return "the kernel has no %s file system" % fstype
    for tool in ("mkfs." + fstype, "mount", "umount"):
        if shutil.which(tool) is None:
            return "no " + tool
    return None


def attach_loop(test, image, read_only=False):
    """Attaches image to a free loop device (read-only if asked) for the rest
    of a unittest test; returns the device's path. Skips the test where the
    machine offers no loop devices (loop_lack); where it does, failing to
    attach one is unavailable()."""
    lack = loop_lack()
    if lack:
        test.skipTest("no loop devices: " + lack)
    done = subprocess.run(["losetup", "-f", "--show"] + (["-r"] if read_only else [])
                          + [image], capture_output=True, text=True)
    if done.returncode != 0:
        unavailable(test, "no loop device: " + done.stderr.strip())
    device = done.stdout.strip()
    test.addCleanup(subprocess.run, ["losetup", "-d", device], capture_output=True)
    return device
