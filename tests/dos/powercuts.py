"""Power cuts under FreeDOS: the QEMU process is killed (SIGKILL) while the
guest rewrites the floppy in B:, whose image then holds what the guest had
written, sector by sector, as the emulated floppy controller wrote them.
FreeDOS then boots again on that floppy, the program that finishes the job
runs, and the disk must come out exact.

The moment of a cut is read from the floppy image itself, which the host
sees change as the guest writes: a share of the image area placed, the
first sector of the rebuild, a pattern of the wipe, the first sector of a
restoring pass. The cut lands a few milliseconds after that.
"""

import os
import sys
import time

import dosmachine as dm
from dosruns import PASSWORD, REINSERT, DosFixture

# The Linux sweep's comparisons and the independent builder of the layout.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import powercut  # noqa: E402
import securedimage  # noqa: E402

SECTOR = dm.SECTOR
IMAGE_FIRST, IMAGE_LAST = 115, 2878


def sector(data, number):
    return data[number * SECTOR:(number + 1) * SECTOR]


def placed_share(plain):
    """A condition: at least a share of the image area differs from the
    plain floppy, whichever way placement goes."""
    def condition(share):
        def placed(data):
            differ = sum(sector(data, n) != sector(plain, n)
                         for n in range(IMAGE_FIRST, IMAGE_LAST + 1, 4))
            return differ >= share * (IMAGE_LAST - IMAGE_FIRST + 1) / 4
        return placed
    return condition


def sector_changed(reference, number):
    """A condition: the sector differs from the reference disk's."""
    return lambda data: sector(data, number) != sector(reference, number)


def any_sector_holds(first, last, *fills):
    """A condition: some sector from first to last holds one of the bytes
    over and over. For the fills of wipe passes that is true from the first
    pass's first write until the pass after the last has overwritten its
    last sector."""
    patterns = [bytes([fill]) * SECTOR for fill in fills]
    return lambda data: any(sector(data, n) in patterns for n in range(first, last + 1))


class PowerCutFixture(DosFixture):
    """Cuts under DOS, and the check of the run that finishes the job."""

    def cut_when(self, machine, floppy, condition, timeout=120):
        """Kills QEMU as soon as the floppy image meets the condition. The
        re-insert prompt, should it come first, is answered in place."""
        deadline = time.time() + timeout
        next_look = 0
        with open(floppy, "rb") as image:
            while True:
                image.seek(0)
                if condition(image.read()):
                    break
                if machine.process.poll() is not None or time.time() > deadline:
                    raise AssertionError("the cut point never came; screen:\n"
                                         + machine.screen().text())
                if next_look is not None and time.time() >= next_look:
                    if machine.screen().find(REINSERT) is not None:
                        # No pause after the key: the wipe follows at once,
                        # a few tracks a pass.
                        machine.monitor("sendkey spc")
                        next_look = None
                    else:
                        next_look = time.time() + 0.2
                time.sleep(0.002)
        machine.process.kill()
        machine.process.wait()
        machine.stop()

    def finish(self, command, floppy, programs, hard_disk=None):
        """Boots FreeDOS again with the floppy as the cut left it and runs the
        program that finishes the job: the password, then the re-insert
        prompt answered in place. Returns (exit code, screen text up to the
        exit code's line)."""
        workdir = self.path("finish-%d" % len(os.listdir(self.workdir)))
        os.mkdir(workdir)
        machine = dm.DosMachine([command], floppy, programs=programs, hard_disk=hard_disk,
                                workdir=workdir)
        self.addCleanup(machine.stop)
        machine.start()
        answered = set()
        deadline = time.time() + 240
        while True:
            screen = machine.screen()
            if screen.find(dm.EXIT_MARK) is not None:
                break
            # Securing asks for a new password twice, restoring once.
            for prompt, keys in (("Enter your password", PASSWORD + "\r"),
                                 ("Enter the password again", PASSWORD + "\r"),
                                 ("Enter the password:", PASSWORD + "\r"), (REINSERT, " "),
                                 ("Press R to retry", "a")):
                if prompt not in answered and screen.find(prompt) is not None:
                    machine.type(keys)
                    answered.add(prompt)
            if time.time() > deadline:
                raise AssertionError("the finishing run hangs:\n" + screen.text())
            time.sleep(0.25)
        code, screen = machine.wait_exit(240)
        machine.stop()
        return code, screen.text().split(dm.EXIT_MARK)[0]

    def judge(self, name, problems):
        """Fails on problems; says what happened either way."""
        outcome = "lost" if problems else "repaired"
        print("%-28s %-9s %s" % (name, outcome, "; ".join(problems)), flush=True)
        self.assertEqual(problems, [], name)

    @staticmethod
    def landed(data, reference):
        """Where the cut left the disk, for the report: the sectors that
        differ from the reference."""
        return powercut.ranges(powercut.differing_sectors(data, reference))

