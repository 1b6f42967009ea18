#!/usr/bin/env python3
"""Runs one test module with unittest, as `python3 -m unittest -v NAME` does,
and tells ctest the outcome by its exit code: 0 when the cases passed, 1
when any failed or erred, 77 (ctest's SKIP_RETURN_CODE) only when the run
was successful and every one of its cases skipped. A skip is decided per
case; a file is reported skipped only when nothing in it ran.

    runcases.py NAME
"""

import os
import sys
import unittest

ALL_SKIPPED = 77


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    # As `python3 -m unittest` does, modules are found in the working folder.
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[1])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        return ALL_SKIPPED
    return 0 if result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
