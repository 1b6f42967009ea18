"""Runs of the DOS executable under FreeDOS shared by the DOS tests: the
sample floppy, securing from A: and restoring, with the re-insert prompt
answered with or without swapping the disk."""

import os
import shutil
import tempfile
import unittest

import dosmachine as dm
import securedlayout as layout

PASSWORD = "Quill 88 harbour"
WHITE, GREY, CYAN, YELLOW = 15, 7, 11, 14
REINSERT = "Please eject and then re-insert the floppy disk to complete update."
AGAIN = "Enter the password again:"


class Key:
    """A key that sendkey names, such as Key("left")."""

    def __init__(self, name):
        self.name = name


def sample_files():
    return [("LETTER.TXT", b"Dear reader,\r\n" * 300),
            ("TABLE.BIN", bytes(range(256)) * 120),
            ("EMPTY.DAT", b"")]


def restoring_copy(program_path):
    with open(program_path, "rb") as f:
        program = bytearray(f.read())
    program[dm.mode_flag_offset()] = ord("J")
    return bytes(program)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DosFixture(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="vaultix-dos-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def path(self, name):
        return os.path.join(self.workdir, name)

    def machine(self, command, floppy, programs=None, b_readonly=False, hard_disk=None):
        """A machine that runs one command, or a list of them in turn."""
        if programs is None:
            programs = [("VAULTIX.EXE", dm.dos_executable())]
        workdir = tempfile.mkdtemp(dir=self.workdir)
        commands = [command] if isinstance(command, str) else command
        machine = dm.DosMachine(commands, floppy, programs=programs, b_readonly=b_readonly,
                                workdir=workdir, hard_disk=hard_disk)
        self.addCleanup(machine.stop)
        machine.start()
        return machine

    def answer_reinsert(self, machine, floppy, swap):
        machine.wait_for(REINSERT, 240)
        if swap:
            machine.eject_b()
            machine.insert_b(floppy)
        machine.type(" ")

    def type_entry(self, machine, keys):
        """Types a password entry: a text, or a list of texts and Key names."""
        for part in [keys] if isinstance(keys, str) else keys:
            if isinstance(part, Key):
                machine.monitor("sendkey " + part.name)
            else:
                machine.type(part)

    def sample_floppy(self, name="b.img"):
        """The sample floppy made at name: (its path, its bytes)."""
        floppy = self.path(name)
        dm.make_floppy(floppy, sample_files())
        return floppy, read(floppy)

    def start_securing(self, floppy, command="A:\\VAULTIX.EXE B:", password=PASSWORD + "\r",
                       **options):
        """A machine securing the floppy in B:, the password typed at both
        prompts (see type_entry); options as for machine."""
        machine = self.machine(command, floppy, **options)
        machine.wait_for("Enter your password", 60)
        self.type_entry(machine, password)
        machine.wait_for(AGAIN, 60)
        self.type_entry(machine, password)
        return machine

    def secure(self, floppy, swap=True, password=PASSWORD + "\r", redirect="", programs=None):
        """Secures the floppy in B: from A:, the password typed twice (see
        type_entry); returns (code, screen, machine). `redirect` is appended
        to the command line; `programs` are put on A: (see machine)."""
        machine = self.start_securing(floppy, "A:\\VAULTIX.EXE B:" + redirect, password,
                                      programs=programs)
        self.answer_reinsert(machine, floppy, swap)
        code, screen = machine.wait_exit(240)
        machine.stop()
        return code, screen, machine

    def restore(self, floppy, command, password=PASSWORD, programs=None):
        machine = self.machine(command, floppy, programs)
        machine.wait_for("Enter the password", 60)
        machine.type(password + "\r")
        return machine

    def secured_sample(self, swap=True, redirect=""):
        """A sample floppy secured under DOS: (path, plain bytes, secured bytes)."""
        floppy, plain = self.sample_floppy()
        code, screen, machine = self.secure(floppy, swap=swap, redirect=redirect)
        self.assertEqual(code, 0, screen.text())
        self.last_screen, self.last_machine = screen, machine
        return floppy, plain, read(floppy)

    def restore_and_check(self, floppy, plain, secured, command="B:\\VAULTIX.EXE B:",
                          swap=True, programs=None, keys=("spc",)):
        """Restores under DOS, answering the re-insert prompt with `keys`
        (sendkey names), and checks the disk; returns the last screen."""
        machine = self.restore(floppy, command, programs=programs)
        machine.wait_for(REINSERT, 240)
        if swap:
            machine.eject_b()
            machine.insert_b(floppy)
        for key in keys:
            machine.monitor("sendkey " + key)
        code, screen = machine.wait_exit(240)
        self.assertEqual(code, 0, screen.text())
        self.assertEqual(screen.colour_of("Disk restored."), CYAN)
        machine.stop()
        layout.check_restored(self, read(floppy), plain, secured)
        return screen
