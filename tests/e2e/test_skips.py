"""The DOS tests cannot pass by skipping: tests/dos/runcases.py reports a
test file skipped to ctest only when every case in it skipped and none
failed, and the machine check of tests/dos/dosmachine.py skips a case
without QEMU or a FreeDOS image, but fails it under CI."""

import os
import subprocess
import sys
import tempfile
import shutil
import textwrap
import unittest

import harness as h

DOS_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dos")
RUNNER = os.path.join(DOS_TESTS, "runcases.py")
# The image named is missing; QEMU may be too.
LACKING = "(no FreeDOS boot image|qemu-system-i386 is not installed)"

MODULES = {
    "mixed": """
        class Cases(unittest.TestCase):
            def test_skips(self):
                self.skipTest("nothing to run on")

            def test_fails(self):
                self.fail("a real failure")
        """,
    "allskip": """
        @unittest.skip("nothing to run on")
        class Cases(unittest.TestCase):
            def test_one(self):
                pass

            def test_two(self):
                pass
        """,
    "someskip": """
        class Cases(unittest.TestCase):
            def test_skips(self):
                self.skipTest("nothing to run on")

            def test_passes(self):
                pass
        """,
    "machine": """
        from dosmachine import require_machine

        @require_machine
        class Cases(unittest.TestCase):
            def test_needs_dos(self):
                pass
        """,
}


class SkipTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vaultix-skips-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        for name, text in MODULES.items():
            with open(os.path.join(self.folder, name + ".py"), "w") as f:
                f.write("import unittest\n" + textwrap.dedent(text))

    def run_cases(self, name, **env):
        environment = dict(os.environ, PYTHONPATH=DOS_TESTS,
                           VAULTIX_FREEDOS_IMAGE=os.path.join(self.folder, "missing.img"))
        environment.pop("CI", None)
        environment.update(env)
        return subprocess.run([sys.executable, RUNNER, name], cwd=self.folder, env=environment,
                              capture_output=True, text=True, timeout=60)

    def test_exit_codes_of_a_file(self):
        for name, code in (("mixed", 1), ("allskip", 77), ("someskip", 0)):
            with self.subTest(name):
                done = self.run_cases(name)
                self.assertEqual(done.returncode, code, done.stderr)

    def test_missing_machine_skips_but_fails_under_ci(self):
        done = self.run_cases("machine")
        self.assertEqual(done.returncode, 77, done.stderr)
        self.assertRegex(done.stderr, LACKING)
        done = self.run_cases("machine", CI="true")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertRegex(done.stderr, "CI run without what the DOS tests need: " + LACKING)


class LoopDeviceTest(unittest.TestCase):
    """A loop device that cannot be had where the machine offers them ends
    the test as a skip, but fails it under CI."""

    def test_a_loop_device_not_had_skips_but_fails_under_ci(self):
        lack = h.loop_lack()
        if lack:
            self.skipTest("no loop devices here: " + lack)
        missing = os.path.join(tempfile.gettempdir(), "vaultix-no-such-image.img")
        for ci, outcome in ((None, unittest.SkipTest), ("true", AssertionError)):
            with self.subTest(CI=ci):
                saved = os.environ.pop("CI", None)
                if ci:
                    os.environ["CI"] = ci
                try:
                    with self.assertRaises(outcome) as raised:
                        h.attach_loop(self, missing)
                finally:
                    os.environ.pop("CI", None)
                    if saved is not None:
                        os.environ["CI"] = saved
                self.assertIn("no loop device", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
