"""The install tree, the Debian package's files and fields, and the manual
page's lint."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness as h

INSTALLED = [
    "bin/vaultix",
    "bin/vaultix-restore",
    "share/bash-completion/completions/vaultix",
    "share/bash-completion/completions/vaultix-restore",
    "share/doc/vaultix/README.md",
    "share/doc/vaultix/changelog.gz",
    "share/doc/vaultix/copyright",
    "share/man/man1/vaultix-restore.1.gz",
    "share/man/man1/vaultix.1.gz",
    "share/vaultix/dos/VAULTIX.EXE",
    "share/vaultix/dos/VAULTIXR.EXE",
]
# The design notes the README links to, installed beside it under doc/.
INSTALLED = sorted(INSTALLED + [
    "share/doc/vaultix/doc/" + n
    for n in os.listdir(os.path.join(h.SOURCE, "doc"))
    if n.endswith(".md")])


def files_under(root):
    found = []
    for top, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(top, n), root) for n in names]
    return sorted(found)


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vaultix-install-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_install_tree(self):
        prefix = os.path.join(self.dir, "prefix")
        subprocess.run(["cmake", "--install", h.BUILD, "--prefix", prefix], check=True,
                       capture_output=True)
        self.assertEqual(files_under(prefix), INSTALLED)
        done = subprocess.run([os.path.join(prefix, "bin", "vaultix"), "--version"],
                              capture_output=True)
        self.assertEqual(done.stdout, b"vaultix 1.2\n")
        # The two DOS programs differ in their mode flag alone.
        dos = os.path.join(prefix, "share", "vaultix", "dos")
        with open(os.path.join(dos, "VAULTIX.EXE"), "rb") as f:
            securing = f.read()
        with open(os.path.join(dos, "VAULTIXR.EXE"), "rb") as f:
            restoring = f.read()
        with open(os.path.join(h.BUILD, "dos", "restore", "VAULTIX.EXE"), "rb") as f:
            self.assertEqual(restoring, f.read())
        self.assertNotEqual(securing, restoring)

    def test_debian_package(self):
        if shutil.which("dpkg-deb") is None:
            self.skipTest("no dpkg-deb")
        out = os.path.join(self.dir, "package")
        subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config",
                        os.path.join(h.BUILD, "CPackConfig.cmake")], check=True,
                       capture_output=True, cwd=h.BUILD)
        packages = [n for n in os.listdir(out) if n.endswith(".deb")]
        self.assertEqual(len(packages), 1, packages)
        self.assertRegex(packages[0], r"^vaultix_1\.2_[a-z0-9]+\.deb$")
        package = os.path.join(out, packages[0])
        listing = subprocess.run(["dpkg-deb", "-c", package], check=True, capture_output=True,
                                 text=True).stdout
        files = sorted(line.split()[5] for line in listing.splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, ["./usr/" + f for f in INSTALLED])
        fields = subprocess.run(["dpkg-deb", "-f", package, "Package", "Depends", "Suggests"],
                                check=True, capture_output=True, text=True).stdout
        self.assertIn("Package: vaultix", fields)
        self.assertRegex(fields, r"Depends: libc6 \(>= [0-9.]+\)")
        self.assertIn("Suggests: mtools, dosfstools", fields)
        # Stripped, and still each the program its mode flag makes it.
        tree = os.path.join(self.dir, "tree")
        subprocess.run(["dpkg-deb", "-x", package, tree], check=True)
        for program, does in (("vaultix", "Secures"), ("vaultix-restore", "Restores")):
            path = os.path.join(tree, "usr", "bin", program)
            described = subprocess.run(["file", "-b", path], capture_output=True, text=True)
            if described.returncode == 0:
                self.assertIn(", stripped", described.stdout)
            shown = subprocess.run([path, "--help"], capture_output=True, text=True).stdout
            self.assertIn("%s a floppy." % does, shown)
        maintainer = subprocess.run(["dpkg-deb", "-f", package, "Maintainer"], check=True,
                                    capture_output=True, text=True).stdout
        self.assertNotIn("localhost", maintainer)
        if shutil.which("lintian"):
            done = subprocess.run(["lintian", "--fail-on", "error,warning", package],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertNotRegex(done.stdout, r"(?m)^[EW]: ")

    def test_bash_completion(self):
        if shutil.which("bash") is None:
            self.skipTest("no bash")
        script = os.path.join(h.SOURCE, "doc", "vaultix.bash-completion")
        folder = os.path.join(self.dir, "images")
        os.mkdir(folder)
        for name in ("floppy one.img", "floppy2.img", "key.txt"):
            open(os.path.join(folder, name), "w").close()

        def complete(*words):
            line = " ".join(words)
            code = ('source "$0"; COMP_WORDS=(%s); COMP_CWORD=%d; _vaultix; '
                    'printf "%%s\\n" "${COMPREPLY[@]}"' % (
                        " ".join("'%s'" % w for w in words), len(words) - 1))
            done = subprocess.run(["bash", "-c", code, script], capture_output=True, text=True,
                                  cwd=folder)
            self.assertEqual(done.stderr, "", line)
            return sorted(filter(None, done.stdout.split("\n")))

        for program in ("vaultix", "vaultix-restore"):
            with self.subTest(program=program):
                self.assertEqual(complete(program, "--st"), ["--status"])
                self.assertEqual(complete(program, "--status", "--p"), ["--porcelain"])
                self.assertEqual(complete(program, "--key-file", "k"), ["key.txt"])
                self.assertEqual(complete(program, "flo"), ["floppy one.img", "floppy2.img"])
                self.assertEqual(complete(program, "A"), ["A:"])
                self.assertIn("--quiet", complete(program, "-"))
                self.assertIn("--recover", complete(program, "-"))
                self.assertIn("--output", complete(program, "-"))
                self.assertEqual(complete(program, "--recover", "f", "--output", "fl"),
                                 ["floppy one.img", "floppy2.img"])
        # The restore into an image names a new file: only its folder is
        # offered.
        os.mkdir(os.path.join(folder, "out"))
        self.assertEqual(complete("vaultix-restore", "f", "--output", ""), ["out"])
        done = subprocess.run(["bash", "-c", 'source "$0"; complete -p vaultix vaultix-restore',
                               script], capture_output=True, text=True)
        self.assertEqual(done.stdout.count("-F _vaultix"), 2, done.stdout)

    def test_manual_page_lint(self):
        manual = os.path.join(h.SOURCE, "doc")
        checks = []
        if shutil.which("man"):
            checks.append(["man", "--warnings", "-l"])
        if shutil.which("groff"):
            checks.append(["groff", "-man", "-ww", "-z"])
        if not checks:
            self.skipTest("neither man nor groff")
        env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="1")
        for check in checks:
            for page in ("vaultix.1", "vaultix-restore.1"):
                with self.subTest(check=check[0], page=page):
                    # The .so page is read from the folder above man1, as
                    # an installed one is.
                    if page == "vaultix-restore.1":
                        tree = os.path.join(self.dir, "man")
                        os.makedirs(os.path.join(tree, "man1"), exist_ok=True)
                        for name in ("vaultix.1", "vaultix-restore.1"):
                            shutil.copy(os.path.join(manual, name), os.path.join(tree, "man1"))
                        done = subprocess.run(check + ["man1/" + page], cwd=tree,
                                              capture_output=True, text=True, env=env)
                    else:
                        done = subprocess.run(check + [os.path.join(manual, page)],
                                              capture_output=True, text=True, env=env)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stderr, "")
        # The sections the page promises.
        with open(os.path.join(manual, "vaultix.1")) as f:
            text = f.read()
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
                        "EXIT STATUS", "EXAMPLES", "CAVEATS"):
            self.assertIn("\n.SH %s\n" % section, text)


if __name__ == "__main__":
    unittest.main()
