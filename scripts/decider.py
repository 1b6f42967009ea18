"""The program's own state decider, for the simulations: a pipe to
build/decide_driver (tests/driver/decide_driver.cpp), which runs DecideFloppy
over each cut state given as the scan's matches."""

import os
import subprocess

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ranges(found):
    """The matching sectors of found (index 0 unused) as "a-b,c-d", or "-"."""
    parts, start = [], None
    last = len(found) - 1
    for s in range(1, last + 1):
        if found[s] and start is None:
            start = s
        if start is not None and (s == last or not found[s + 1]):
            parts.append("%d-%d" % (start, s))
            start = None
    return ",".join(parts) or "-"


class Decider:
    def __init__(self, build=None):
        build = build or os.environ.get("VAULTIX_BUILD", os.path.join(SOURCE, "build"))
        driver = os.path.join(build, "decide_driver")
        if not os.path.exists(driver):
            raise SystemExit("%s is not built (cmake --build %s)" % (driver, build))
        self.process = subprocess.Popen([driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)

    def decide(self, mark, heads, total, found):
        """(state, frontier) of the decider for a floppy of 2764 captured
        sectors: mark none, placing, restoring or rebuilding."""
        self.process.stdin.write("%s %d %d %s\n" % (mark, 1 if heads else 0, total,
                                                     ranges(found)))
        state, frontier = self.process.stdout.readline().split()
        return state, int(frontier)

    def resume_point(self, mark, heads, total, found):
        """The frontier restoring goes on from, or None where restoring
        refuses (nothing opens) or leaves the floppy to securing (a torn
        placement without a busy mark)."""
        state, frontier = self.decide(mark, heads, total, found)
        if state in ("restoring", "restored", "image-whole") or \
                (state == "torn-placement" and mark != "none"):
            return frontier
        return None
