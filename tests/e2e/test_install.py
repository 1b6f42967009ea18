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
    "share/doc/vaultix/README.md",
    "share/man/man1/vaultix-restore.1",
    "share/man/man1/vaultix.1",
    "share/vaultix/dos/VAULTIX.EXE",
    "share/vaultix/dos/VAULTIXR.EXE",
]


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
