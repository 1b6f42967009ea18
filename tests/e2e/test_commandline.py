"""The Linux program as a tool people install and script: its options, the
floppy named by a path or through the mtools configuration, its manners
off a terminal, the failure notes, and the refusals of a floppy that cannot
be written or is not a floppy at all, which leave it byte-identical."""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import faults
import harness as h

PASSWORD = b"script pw"
PROMPT_SECURE = b"Enter your password"
PROMPT_RESTORE = b"Enter the password"


def run_detached(argv, keys=b"", env=None, cwd=None):
    """Runs a program with no terminal at all (a new session, as under cron):
    standard output and error both go to one pipe, as with 2>&1. Returns
    (exit code, bytes)."""
    done = subprocess.run(argv, input=keys, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=h.base_env(env), cwd=cwd, start_new_session=True, timeout=120)
    return done.returncode, done.stdout


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaultix-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.image = h.make_floppy(os.path.join(self.dir, "floppy.img"),
                                   files={"LETTER.TXT": b"Dear reader\r\n" * 50})
        with open(self.image, "rb") as f:
            self.plain = f.read()
        # Nothing behind the letters unless a test says so.
        self.env = {"VAULTIX_A": os.path.join(self.dir, "none-a.img"),
                    "VAULTIX_B": os.path.join(self.dir, "none-b.img"),
                    "VAULTIX_C": os.path.join(self.dir, "c"),
                    "MTOOLSRC": os.path.join(self.dir, "no-mtoolsrc")}

    def run_vaultix(self, args, keys=b"", program=None, env=None):
        return h.run([program or h.exe("vaultix")] + args, keys=keys,
                     env=dict(self.env, **(env or {})), cwd=self.dir)

    def assert_untouched(self, path=None):
        with open(path or self.image, "rb") as f:
            self.assertEqual(f.read(), self.plain, "the floppy was written")

    # ------------------------------------------------------------ options
    def test_help_version_and_unknown_options(self):
        for program in ("vaultix", "vaultix-restore"):
            for option in ("-h", "--help"):
                with self.subTest(program=program, option=option):
                    code, out = run_detached([h.exe(program), option, "A:"], env=self.env)
                    self.assertEqual(code, 0)
                    text = out.decode()
                    self.assertTrue(text.startswith("Usage: %s [-q] [--key-file FILE] FLOPPY\n" % program), text)
                    for named in ("A: or B:", "floppy.img", "--version", "--status", "--no-password", "VAULTIX_A",
                                  "VAULTIX_C", "MTOOLSRC", "NO_COLOR", "Exit status", "--quiet",
                                  "--porcelain", "3 refused before anything was written",
                                  "4 wrong password", "128+N ended by signal N"):
                        self.assertIn(named, text)
                    self.assertIn("Restores" if program == "vaultix-restore" else "Secures", text)
            for option in ("-V", "--version"):
                code, out = run_detached([h.exe(program), option])
                self.assertEqual((code, out), (0, b"vaultix 1.2\n"))
        # One line on standard error naming the option; nothing else, and
        # the floppy operand is never opened.
        for option in ("--frobnicate", "-x", "-hV", "--key"):
            with self.subTest(option=option):
                done = subprocess.run([h.exe("vaultix"), option, self.image],
                                      capture_output=True, env=h.base_env(self.env),
                                      start_new_session=True)
                self.assertEqual(done.returncode, h.REFUSED)
                self.assertEqual(done.stdout, b"")
                lines = done.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("'%s'" % option, lines[0])
                self.assertIn("--help", lines[0])
        self.assert_untouched()

    def test_version_matches_the_banner_and_the_project(self):
        with open(os.path.join(h.SOURCE, "CMakeLists.txt")) as f:
            version = re.search(r"project\(vaultix VERSION ([0-9.]+)", f.read()).group(1)
        code, out = run_detached([h.exe("vaultix"), "--version"])
        self.assertEqual(out.decode(), "vaultix %s\n" % version)
        code, out = self.run_vaultix(["floppy.img"], keys=b"")
        self.assertIn(" Version %s\r\n" % version, h.plain(out))

    # ------------------------------------------------------------ the floppy operand
    def test_a_path_is_the_floppy_and_messages_name_it(self):
        # Each form of a path; lower-case drives with the variable as before.
        os.mkdir(os.path.join(self.dir, "sub"))
        cases = [(["floppy.img"], {}), (["./floppy.img"], {}), ([self.image], {}),
                 (["--", "floppy.img"], {}), (["a:"], {"VAULTIX_A": self.image}),
                 (["b:"], {"VAULTIX_B": self.image})]
        for args, env in cases:
            with self.subTest(args=args):
                # No password typed: the run ends at the prompt, having
                # checked the floppy and reached it.
                code, out = self.run_vaultix(args, env=env)
                self.assertEqual(code, h.REFUSED)
                self.assertIn(PROMPT_SECURE, out)
                self.assertIn("No password entered", h.plain(out))
                self.assert_untouched()
        # A path that is not there is a floppy all the same, and refused by
        # the name the user gave.
        code, out = self.run_vaultix(["sub/none.img"])
        self.assertEqual(code, h.REFUSED)
        self.assertRegex(h.plain(out), r"\r\n vaultix: sub/none\.img: cannot open \(No such file")
        self.assertNotIn(PROMPT_SECURE, out)

    def test_unattended_round_trip_through_paths(self):
        code, out = self.run_vaultix(["floppy.img"], keys=PASSWORD + b"\r")
        self.assertEqual(code, 0, h.plain(out))
        self.assertIn("VAULTIX  EXE", h.mdir(self.image))
        code, out = self.run_vaultix(["./floppy.img"], keys=PASSWORD + b"\r",
                                     program=h.exe("vaultix-restore"))
        self.assertEqual(code, 0, h.plain(out))
        # Restored: every sector up to 2764 and the last one; the 114 in
        # between held no files and keep the image's encrypted tail.
        with open(self.image, "rb") as f:
            data = f.read()
        self.assertEqual(data[:2765 * h.SECTOR], self.plain[:2765 * h.SECTOR])
        self.assertEqual(data[2879 * h.SECTOR:], self.plain[2879 * h.SECTOR:])

    # ------------------------------------------------------------ key files
    def test_key_file_table(self):
        key = os.path.join(self.dir, "key.txt")
        cases = [
            # name, file contents (None: standard input), standard input, outcome
            ("plain line", b"script pw\n", b"", None),
            ("CR LF and a second line", b"script pw\r\nnot this\n", b"", None),
            ("no line end", b"script pw", b"", None),
            ("standard input", None, b"script pw\n", None),
            ("empty", b"\n", b"", "empty"),
            ("31 characters", b"x" * 31 + b"\n", b"", "longer than 30"),
            ("30 characters of two bytes", "\u00e9".encode() * 30 + b"\n", b"", None),
            ("a control character", b"script\tpw\n", b"", "control character"),
            ("not in code page 437", "\u20ac".encode() + b"\n", b"", "cannot type"),
            ("not UTF-8", b"\xff\xfe\n", b"", "not UTF-8"),
        ]
        for name, contents, keys, outcome in cases:
            with self.subTest(name):
                if contents is not None:
                    with open(key, "wb") as f:
                        f.write(contents)
                code, out = run_detached([h.exe("vaultix"), "--key-file",
                                          key if contents is not None else "-", self.image],
                                         keys=keys, env=self.env)
                text = out.decode("latin-1")
                if outcome is not None:
                    self.assertEqual(code, h.REFUSED, text)
                    self.assertEqual(len(text.splitlines()), 1, text)
                    self.assertIn(outcome, text)
                    self.assert_untouched()
                    continue
                # Read once, no confirmation, and no re-insert prompt for an image.
                self.assertEqual(code, 0, text)
                self.assertEqual(text.count("Enter"), 1, text)
                self.assertNotIn("re-insert", text)
                # The same password typed opens it.
                typed = (contents if contents is not None else keys).split(b"\n")[0]
                code, out = self.run_vaultix([self.image], keys=typed.rstrip(b"\r") + b"\r",
                                             program=h.exe("vaultix-restore"))
                self.assertEqual(code, 0, h.plain(out))
                with open(self.image, "rb") as f:
                    self.assertEqual(f.read()[:2765 * h.SECTOR], self.plain[:2765 * h.SECTOR])
                with open(self.image, "wb") as f:
                    f.write(self.plain)
        # Without a floppy the key file is not even read: the usage, as
        # --help gives it, on standard error.
        code, out = self.run_vaultix(["--key-file", os.path.join(self.dir, "none")])
        self.assertEqual(code, h.REFUSED)
        self.assertTrue(h.plain(out).startswith("Usage: vaultix [-q]"), out)
        self.assertNotIn("key file", h.plain(out))

    def test_batch_of_images_with_a_key_file(self):
        key = os.path.join(self.dir, "key.txt")
        with open(key, "w") as f:
            f.write("batch password\n")
        images = {}
        for n in range(3):
            path = h.make_floppy(os.path.join(self.dir, "disk%d.img" % n),
                                 files={"N%d.TXT" % n: bytes([n]) * (1000 + n)})
            with open(path, "rb") as f:
                images[path] = f.read()
        for path in images:
            code, out = run_detached([h.exe("vaultix"), "--key-file", key, path], env=self.env)
            self.assertEqual(code, 0, out)
            self.assertIn("VAULTIX  EXE", h.mdir(path))
        for path in images:
            code, out = run_detached([h.exe("vaultix-restore"), "--key-file", key, path],
                                     env=self.env)
            self.assertEqual(code, 0, out)
            with open(path, "rb") as f:
                self.assertEqual(f.read()[:2765 * h.SECTOR], images[path][:2765 * h.SECTOR])

    # ------------------------------------------------------------ status
    def status(self, program, args, keys=b"", env=None):
        """A status run with no terminal: (exit code, standard output,
        standard error), standard output kept apart for scripts."""
        done = subprocess.run([h.exe(program), "--status"] + args, input=keys,
                              capture_output=True, env=h.base_env(dict(self.env, **(env or {}))),
                              cwd=self.dir, start_new_session=True, timeout=120)
        return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")

    def test_a_stopped_run_names_the_floppy_as_the_user_gave_it(self):
        # A placement write fails and the end of input answers A: the note
        # says how to finish, with the floppy as it was given, quoted for the
        # shell where it needs it.
        fault = faults.fault_env(self.image, sectors="2000-2100:1:2:w")
        for name in ("co: lon.img", "it's.img", "-dash.img"):
            os.link(self.image, os.path.join(self.dir, name))
        for args, env, named in ((["./floppy.img"], {}, "./floppy.img"),
                                 (["a:"], {"VAULTIX_A": self.image}, "a:"),
                                 (["co: lon.img"], {}, "'co: lon.img'"),
                                 (["it's.img"], {}, "'it'\\''s.img'"),
                                 (["--", "-dash.img"], {}, "./-dash.img")):
            with self.subTest(args=args):
                with open(self.image, "wb") as f:
                    f.write(self.plain)
                code, out = self.run_vaultix(args, keys=PASSWORD + b"\r",
                                             env=dict(env, **fault))
                self.assertEqual(code, 1)
                self.assertIn(h.wrapped(" The disk is not finished. To finish it, run vaultix %s "
                                        "with the same password.\r\n" % named), h.plain(out))
                code, out = self.run_vaultix(args, keys=PASSWORD + b"\r", env=env)
                self.assertEqual(code, 0, h.plain(out))

    def floppy_after(self, program, start, fault=None):
        """The floppy that a run of program with the key file leaves, from
        start, when the fault library cuts it off (or not)."""
        with open(self.image, "wb") as f:
            f.write(start)
        env = dict(self.env, **(faults.fault_env(self.image, **fault) if fault else {}))
        run_detached([h.exe(program), "--key-file", "key.txt", "floppy.img"], env=env,
                     cwd=self.dir)
        with open(self.image, "rb") as f:
            return f.read()

    def frontier_of(self, data):
        """The last sector from 1 up that holds the plain floppy's contents."""
        w = 0
        while data[(w + 1) * h.SECTOR:(w + 2) * h.SECTOR] == \
                self.plain[(w + 1) * h.SECTOR:(w + 2) * h.SECTOR]:
            w += 1
        return w

    def test_status_in_each_state(self):
        for name, text in (("key.txt", "script pw\n"), ("other.txt", "not this one\n")):
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        log = os.path.join(self.dir, "log")
        secured = self.floppy_after("vaultix", self.plain, {"log": log})
        # Cut off before its last write, the copy's flag is not yet 'J'.
        writes = sum(1 for entry in faults.read_log(log) if entry[0] == "w")
        copy_cut = self.floppy_after("vaultix", self.plain, {"kill": writes - 1})
        restoring = self.floppy_after("vaultix-restore", secured, {"kill": 40})
        restored = self.floppy_after("vaultix-restore", restoring)
        # The tenth placement track, after the write of the busy mark.
        torn = self.floppy_after("vaultix", self.plain, {"tear": (11, 5, 0)})
        no_fat = bytes(h.FLOPPY_BYTES)
        cut_w, torn_w = self.frontier_of(restoring), self.frontier_of(torn)
        self.assertTrue(0 < cut_w < 2764 and 2600 < torn_w < 2764, (cut_w, torn_w))

        def told(state, frontier=None, finisher=None, busy=False):
            text = "floppy.img: %s\n" % state
            if frontier is not None:
                text += (" Sectors 1 to %d of 2764 hold the original (%d%%).\n"
                         % (frontier, (frontier * 200 + 2764) // 5528))
            if finisher is not None:
                text += (" The disk is not finished. To finish it, run %s floppy.img with the "
                         "%s.\n" % (finisher, "password it was secured with" if busy
                                     else "same password"))
            return text

        # The busy mark tells a cut-off floppy without the password; a cut
        # placement is finished by securing while its capture is there.
        placing = "securing cut off while it placed the image\n Its encrypted copy in C: is there."

        plain_other = told("a plain FAT12 disk, or cut off under another password")
        plain_short = told("a plain FAT12 disk, or cut off (only the password tells)")
        key, other, short = ["--key-file", "key.txt"], ["--key-file", "other.txt"], ["--no-password"]
        cases = [
            # name, floppy, options, exit code, standard output
            ("plain", self.plain, key, 0, plain_other),
            ("plain, short", self.plain, short, 0, plain_short),
            ("no FAT12, short", no_fat, short, 0, told("no FAT12 file system")),
            ("secured", secured, key, 0, told("secured")),
            ("secured, short", secured, short, 0, told("secured")),
            ("copy cut off", copy_cut, key, 0,
             told("secured, its wipe or restoring copy cut off", None, "vaultix")),
            ("copy cut off, short", copy_cut, short, 0,
             told("secured, its wipe or restoring copy cut off", None, "vaultix")),
            ("secured under another password", secured, other, 0,
             told("secured under another password")),
            ("restore cut off", restoring, key, 0,
             told("restoring cut off", cut_w, "vaultix-restore", True)),
            ("restore cut off, another password", restoring, other, 0,
             told("restoring cut off, not under this password", None, "vaultix-restore", True)),
            ("restore cut off, short", restoring, short, 0,
             told("restoring cut off", None, "vaultix-restore", True)),
            ("restored", restored, key, 0, told("a plain FAT12 disk, restored")),
            ("torn placement", torn, key, 0, told(placing, None, "vaultix", True)),
            ("torn placement, short", torn, short, 0, told(placing, None, "vaultix", True)),
            # Sector 0 unreadable: the rest of the disk tells, as restoring
            # reads it, and restoring's replacement of it is told before.
            ("boot sector unreadable", restoring, key, 0,
             told("securing or restoring cut off, its boot sector unreadable", cut_w)
             + " Restoring replaces it with a standard boot sector: boot code, serial number "
             "and label are lost.\n" + told("", None, "vaultix-restore")[len("floppy.img: \n"):]),
            # The forward scan's read fails.
            ("read failure", restoring, key, h.REFUSED, ""),
            # Sector 0 cannot be read: the scan tells the state alone, as
            # restoring reads it.
            ("boot unreadable, restored", restored, key, 0,
             told("restored, its boot sector unreadable", 2764)
             + " Restoring replaces it with a standard boot sector: boot code, serial number "
             "and label are lost.\n" + told("", None, "vaultix-restore")[len("floppy.img: \n"):]),
            ("boot unreadable, plain", self.plain, key, 0,
             told("the boot sector cannot be read, and no image opens under this password")),
            ("boot unreadable, short", secured, short, 0,
             told("the boot sector cannot be read (only the password tells more)")),
        ]
        no_boot = "0-0:1:99:r"
        read_faults = {"read failure": "600-600:1:9:r", "boot sector unreadable": no_boot,
                       "boot unreadable, restored": no_boot, "boot unreadable, plain": no_boot,
                       "boot unreadable, short": no_boot}
        for name, floppy, args, code, out in cases:
            for program in ("vaultix", "vaultix-restore"):
                with self.subTest(name, program=program):
                    with open(self.image, "wb") as f:
                        f.write(floppy)
                    fault = read_faults.get(name)
                    env = faults.fault_env(self.image, sectors=fault) if fault else None
                    got = self.status(program, args + ["floppy.img"], env=env)
                    self.assertEqual(got[:2], (code, out), got)
                    if fault and code != 0:
                        self.assertIn("Error reading", got[2])
                    with open(self.image, "rb") as f:
                        self.assertEqual(f.read(), floppy, "the floppy was written")
        # A drive letter is the same floppy, and a read-only file is read.
        with open(self.image, "wb") as f:
            f.write(restoring)
        os.chmod(self.image, 0o444)
        self.addCleanup(os.chmod, self.image, 0o644)
        got = self.status("vaultix", key + ["a:"], env={"VAULTIX_A": self.image})
        self.assertEqual(got[:2], (0, (
            "drive A: %s: restoring cut off\n"
            " Sectors 1 to %d of 2764 hold the original (%d%%).\n"
            " The disk is not finished. To finish it, run vaultix-restore a: with the password "
            "it was secured with.\n" % (self.image, cut_w, (cut_w * 200 + 2764) // 5528))), got)
        # Refused while a run holds the floppy; beside another status report
        # it is read.
        for lock, refused in ((fcntl.LOCK_EX, True), (fcntl.LOCK_SH, False)):
            with self.subTest(lock=lock), open(self.image, "rb") as held:
                fcntl.flock(held, lock | fcntl.LOCK_NB)
                code, out, err = self.status("vaultix", short + ["floppy.img"])
                self.assertEqual((code, out == ""), (h.REFUSED, True) if refused else (0, False), err)
                if refused:
                    self.assertIn("in use by another run", err)
        # --no-password alone asks for nothing to be done.
        code, out = run_detached([h.exe("vaultix"), "--no-password", "floppy.img"], env=self.env,
                                 cwd=self.dir)
        self.assertEqual((code, out.decode().count("\n")), (h.REFUSED, 1), out)
        self.assertIn("--status", out.decode())
        with open(self.image, "rb") as f:
            self.assertEqual(f.read(), restoring)

    # ------------------------------------------------------------ mtools
    def test_mtools_configuration_names_the_drive(self):
        rc = os.path.join(self.dir, "mtoolsrc")
        env = {"VAULTIX_A": None, "VAULTIX_B": None, "MTOOLSRC": rc}
        cases = [
            ('drive a: file="%s"\n' % self.image, self.image),
            ('# mine\ndrive a: file="%s" exclusive  # the image\n'
             'drive b: file="/dev/fd1"\nmtools_skip_check=1\n' % self.image, self.image),
            ('drive a: file="%s" offset=8192\n' % self.image, "/dev/fd0"),
            ('drive a: file="%s" partition=1\n' % self.image, "/dev/fd0"),
            ('drive a: file="%s"\n  heads=1\n' % self.image, "/dev/fd0"),
            ('drive b: file="%s"\n' % self.image, "/dev/fd0"),
            ("", "/dev/fd0"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                with open(rc, "w") as f:
                    f.write(text)
                code, out = run_detached([h.exe("vaultix"), "--help"], env=dict(self.env, **env))
                line = [l for l in out.decode().splitlines() if l.startswith("A: is ")][0]
                if expected == self.image:
                    self.assertEqual(line, "A: is %s (%s)" % (self.image, rc))
                else:
                    # The system's own first floppy drive, or none.
                    self.assertRegex(line, r"^A: is (/dev/fd0 \((legacy floppy drive|default: no "
                                           r"floppy drive found)\)|/dev/sd[a-z]+ \(USB floppy "
                                           r"drive\))$")
        # The variable wins over the configuration; the named image is used.
        with open(rc, "w") as f:
            f.write('drive a: file="%s"\n' % os.path.join(self.dir, "other.img"))
        code, out = run_detached([h.exe("vaultix"), "--help"],
                                 env=dict(self.env, VAULTIX_A=self.image, MTOOLSRC=rc))
        self.assertIn("A: is %s (VAULTIX_A)" % self.image, out.decode())
        with open(rc, "w") as f:
            f.write('drive a: file="%s"\n' % self.image)
        code, out = self.run_vaultix(["A:"], keys=PASSWORD + b"\r", env=env)
        self.assertEqual(code, 0, h.plain(out))
        self.assertIn("VAULTIX  EXE", h.mdir(self.image))

    # ------------------------------------------------------------ manners
    def test_no_terminal_plain_lines_in_order(self):
        code, out = run_detached([h.exe("vaultix"), self.image], keys=PASSWORD + b"\r",
                                 env=self.env)
        self.assertEqual(code, 0, out)
        text = out.decode("latin-1")
        self.assertNotIn("\r", text)
        self.assertNotIn("\x1b", text)
        self.assertTrue(text.endswith("\n"))
        # Screen texts and standard output interleave as written.
        order = [" Harnvale System", "Enter your password", " Encrypting 1.44MB disk...",
                 " Now securing disk", " Updating system area...", "re-insert the floppy",
                 " Creating VAULTIX.EXE on floppy...", " The disk is secure."]
        positions = [text.find(t) for t in order]
        self.assertNotIn(-1, positions, text)
        self.assertEqual(positions, sorted(positions), text)
        values = [int(v) for v in re.findall(r"^ Percent done: (\d+)$", text, re.M)]
        self.assertEqual(values.count(100), 2)
        self.assertLessEqual(len(values), 22)
        # The same with a terminal that takes no sequences.
        for env in ({"TERM": "dumb"}, {"TERM": None}, {"NO_COLOR": "1"}):
            with self.subTest(env=env):
                code, out = self.run_vaultix(["floppy.img"], env=env)
                self.assertNotIn(b"\x1b", out)
                self.assertTrue(out.endswith(b"No password entered.\r\n"), out)

    # ------------------------------------------------------------ failure notes
    def test_failures_name_the_path_and_the_reason(self):
        drive_c = self.env["VAULTIX_C"]
        # Another file system of the floppy's size (FAT16 needs a larger
        # disk, which is refused by its size).
        ext2 = os.path.join(self.dir, "ext2.img")
        with open(ext2, "wb") as f:
            f.truncate(h.FLOPPY_BYTES)
        subprocess.run(["mkfs.ext2", "-q", "-F", ext2], check=True, capture_output=True)
        blank = os.path.join(self.dir, "blank.img")
        with open(blank, "wb") as f:
            f.truncate(h.FLOPPY_BYTES)
        blocked = os.path.join(self.dir, "blocked")
        with open(blocked, "w") as f:
            f.write("a file where drive C:'s folder should be")
        cases = [
            ("drive C: full", self.image, {}, faults.fault_env(self.image, file="TMP1:300000"),
             "\r\n The capture folder is full: %s\r\n" % drive_c,
             os.path.join(drive_c, "TMP1.$$$"), "No space left on device"),
            # No FAT12 volume at all: refused as no standard disk, before
            # the password.
            ("ext2", ext2, {}, {}, "\r\n\r\n The disk is not a 1.44MB disk.\r\n", None, None),
            ("no file system", blank, {}, {}, "\r\n\r\n The disk is not a 1.44MB disk.\r\n",
             None, None),
            ("drive C: unusable", self.image, {"VAULTIX_C": os.path.join(blocked, "c")}, {},
             h.wrapped("\r\n Securing needs drive C: with 1,415,168 bytes free for its "
                       "temporary file. The disk has not been changed.\r\n"),
             os.path.join(blocked, "c"), "Not a directory"),
        ]
        for name, floppy, env, fault, message, path, reason in cases:
            with self.subTest(name):
                with open(floppy, "rb") as f:
                    before = f.read()
                code, out = self.run_vaultix([floppy], keys=PASSWORD + b"\r",
                                             env=dict(env, **fault))
                self.assertEqual(code, h.REFUSED, h.plain(out))
                self.assertTrue(h.plain(out).endswith(message), h.plain(out))
                if path is None:
                    self.assertNotIn(PROMPT_SECURE, out)
                else:
                    note = h.exit_note(out)
                    self.assertIsNotNone(note, out)
                    self.assertIn(path, note)
                    self.assertIn(reason, note)
                with open(floppy, "rb") as f:
                    self.assertEqual(f.read(), before)
                if os.path.isdir(drive_c):
                    self.assertEqual(os.listdir(drive_c), [])

    # ------------------------------------------------------------ refusals
    def refused(self, args, reason, program="vaultix", env=None):
        """A run that must be refused with one line naming the floppy, before
        any prompt, leaving the image byte-identical."""
        code, out = self.run_vaultix(args, keys=PASSWORD + b"\r", program=h.exe(program),
                                     env=env)
        text = h.plain(out)
        self.assertEqual(code, h.REFUSED, text)
        self.assertNotIn(PROMPT_SECURE, out)
        self.assertNotIn(PROMPT_RESTORE, out)
        self.assertNotIn("Press R to retry", text)
        # The refusal's line, and what the console broke off it.
        lines = text.rstrip("\r\n").split("\r\n")
        starts = [i for i, line in enumerate(lines) if line.startswith(" vaultix: ")]
        self.assertTrue(starts, text)
        last = " ".join([lines[starts[-1]]] + [line[1:] for line in lines[starts[-1] + 1:]])
        self.assertIn(reason, last)
        return last

    def test_a_fifo_is_refused_without_waiting(self):
        # Opening a FIFO to read waits for a writer: every run, the status
        # report included, must refuse it at once.
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        for program, args in (("vaultix", ["--status", "--no-password"]),
                              ("vaultix", ["--status", "--key-file", "key.txt"]),
                              ("vaultix", []), ("vaultix-restore", [])):
            with self.subTest(program=program, args=args):
                with open(os.path.join(self.dir, "key.txt"), "w") as f:
                    f.write("script pw\n")
                done = subprocess.run([h.exe(program)] + args + ["./fifo"], input=b"",
                                      capture_output=True, env=h.base_env(self.env),
                                      cwd=self.dir, start_new_session=True, timeout=20)
                self.assertEqual(done.returncode, h.REFUSED, done)
                self.assertIn(b"neither a floppy image nor a block device",
                              done.stdout + done.stderr)

    def test_read_only_image_is_refused(self):
        os.chmod(self.image, 0o444)
        self.addCleanup(os.chmod, self.image, 0o644)
        for program in ("vaultix", "vaultix-restore"):
            with self.subTest(program=program):
                last = self.refused([self.image], "the file is read-only", program)
                self.assertIn(self.image, last)
        self.assert_untouched()

    def test_floppy_in_use_is_refused_before_the_password(self):
        for program in ("vaultix", "vaultix-restore"):
            with self.subTest(program=program):
                with open(self.image, "rb") as held:
                    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    self.refused(["A:"], "in use by another run", program,
                                 env={"VAULTIX_A": self.image})
        self.assert_untouched()

    def test_devices_read_only_or_of_the_wrong_size_are_refused(self):
        device = h.attach_loop(self, self.image, read_only=True)
        for program in ("vaultix", "vaultix-restore"):
            with self.subTest(program=program):
                last = self.refused([device], "the floppy is write-protected", program)
                self.assertIn(device, last)
        # A status report only reads it.
        code, out = run_detached([h.exe("vaultix"), "--status", "--no-password", device],
                                 env=self.env)
        self.assertEqual((code, out.decode()), (0, "%s: a plain FAT12 disk, or cut off (only "
                                                   "the password tells)\n" % device))
        self.assert_untouched()
        # A stick given by mistake: its size named, nothing read.
        stick = os.path.join(self.dir, "stick.img")
        with open(stick, "wb") as f:
            f.truncate(8 * 1024 * 1024)
            f.seek(0)
            f.write(self.plain)
        device = h.attach_loop(self, stick)
        log = os.path.join(self.dir, "log")
        last = self.refused([device], "not a 1.44MB floppy disk (8388608 bytes",
                            env=faults.fault_env(stick, log=log))
        self.assertEqual(faults.read_log(log), [])


if __name__ == "__main__":
    unittest.main()
