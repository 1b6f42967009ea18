#!/usr/bin/env python3
"""Speed of a whole securing or restoring run on an image file, beside the
copies that are its I/O floor.

Securing a 1.44MB image reads the floppy, writes a copy of it (the capture)
and makes it durable, then reads the capture back and writes the floppy;
restoring reads the image and writes it back in place. Their floor is two
copies of the image with cp and a sync of the second copy, each a process
of its own. Each round times, as whole processes (wall time from the start
of a process to its reaping):

  - a securing run of build/vaultix on a fresh copy of a plain image with a
    few files, the password and the re-insert key fed on standard input;
  - the floor: cp of the plain image, cp of it again, sync of the second
    copy (a new file each time);
  - a restoring run of build/vaultix-restore on a fresh copy of the secured
    image.

The fresh copy that each run starts from (a secured disk cannot be secured
again) is made and synced before its clock starts, and is no part of the
run's time.
The rounds alternate the three, so a machine whose speed drifts slows them
alike; each run is set against the floor of its own round, and the medians
of those ratios are printed beside the goals. The image and drive C: lie in
the build directory, on the disk the project is built on.

    bench/secure_run.py [--rounds N] [--build DIR]
    bench/secure_run.py --prepare DIR [--build DIR]
                  a plain and a secured image and the keys in DIR, and the
                  commands that make one run, for an outside timer
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYS = b"bench password 42\r "
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")
# Ratios to the floor that the runs are to stay within.
GOALS = {"securing": 3.0, "restoring": 1.2}


def prepare(directory, build):
    """A plain image with some files, its secured form, the keys of a run,
    and drive C: beside them."""
    os.makedirs(os.path.join(directory, "c"), exist_ok=True)
    plain = os.path.join(directory, "plain.img")
    if os.path.exists(plain):
        os.unlink(plain)
    subprocess.run(["mkfs.fat", "-C", plain, "1440"], check=True, capture_output=True)
    sample = os.path.join(directory, "sample.bin")
    with open(sample, "wb") as f:
        f.write(os.urandom(600 * 1024))
    subprocess.run(["mcopy", "-i", plain, sample, "::SAMPLE.BIN"], check=True,
                   env=MTOOLS_ENV, capture_output=True)
    os.unlink(sample)
    with open(os.path.join(directory, "keys"), "wb") as f:
        f.write(KEYS)
    secured = os.path.join(directory, "secured.img")
    shutil.copyfile(plain, secured)
    program_run(directory, os.path.join(build, "vaultix"), secured)


def program_run(directory, program, image):
    """Runs the program on the image; its wall time in seconds."""
    env = dict(os.environ, VAULTIX_A=image, VAULTIX_C=os.path.join(directory, "c"),
               NO_COLOR="1")
    with open(os.path.join(directory, "keys"), "rb") as keys:
        start = time.perf_counter()
        done = subprocess.run([program, "A:"], stdin=keys, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s failed with exit code %d" % (os.path.basename(program), done.returncode))
    return elapsed


def run_on_fresh_copy(directory, program, source):
    """A run of the program on a fresh copy of the image named, the copy
    made and synced before the clock starts, as an image that a user has
    had for some time is on its disk already."""
    work = os.path.join(directory, "work.img")
    subprocess.run(["cp", os.path.join(directory, source), work], check=True)
    subprocess.run(["sync", work], check=True)
    return program_run(directory, program, work)


def run_floor(directory):
    """Two copies of the plain image, the second made durable: three
    processes, timed together."""
    plain = os.path.join(directory, "plain.img")
    copies = [os.path.join(directory, name) for name in ("copy1.img", "copy2.img")]
    for copy in copies:
        if os.path.exists(copy):
            os.unlink(copy)
    start = time.perf_counter()
    for copy in copies:
        subprocess.run(["cp", plain, copy], check=True)
    subprocess.run(["sync", copies[1]], check=True)
    return time.perf_counter() - start


def measure(build, rounds):
    """{name: [seconds of each round]} of the three, alternated."""
    directory = tempfile.mkdtemp(prefix="vaultix-bench-", dir=build)
    try:
        prepare(directory, build)
        securing = os.path.join(build, "vaultix")
        restoring = os.path.join(build, "vaultix-restore")
        steps = [("securing", lambda: run_on_fresh_copy(directory, securing, "plain.img")),
                 ("floor", lambda: run_floor(directory)),
                 ("restoring", lambda: run_on_fresh_copy(directory, restoring, "secured.img"))]
        times = {name: [] for name, _ in steps}
        for round_number in range(rounds + 1):
            for name, step in steps:
                elapsed = step()
                if round_number > 0:  # the first round warms the caches
                    times[name].append(elapsed)
        return times
    finally:
        shutil.rmtree(directory, True)


def report(times):
    floor = times["floor"]
    lines = ["Whole processes on an image file, medians of %d rounds (wall time):" % len(floor),
             "  %-34s %8.4f s" % ("two cp of the image and a sync:", statistics.median(floor))]
    for name in ("securing", "restoring"):
        ratios = [run / copies for run, copies in zip(times[name], floor)]
        ratio = statistics.median(ratios)
        lines.append("  %-34s %8.4f s  %.2f x the copies (goal <= %.1f x: %s)"
                     % (name + " run:", statistics.median(times[name]), ratio, GOALS[name],
                        "met" if ratio <= GOALS[name] else "not met"))
    lines.append("  (a ratio: the median of each round's run against its round's copies)")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--prepare", metavar="DIR")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.prepare:
        directory = os.path.abspath(args.prepare)
        prepare(directory, build)
        print("One securing run (the copy first, untimed):")
        print("  cp %s/plain.img %s/work.img && sync %s/work.img" % (directory, directory,
                                                                    directory))
        print("  VAULTIX_A=%s/work.img VAULTIX_C=%s/c NO_COLOR=1 %s/vaultix A: < %s/keys"
              % (directory, directory, build, directory))
        print("One restoring run: the same with secured.img and %s/vaultix-restore." % build)
        print("The floor: cp %s/plain.img twice to new files, then sync the second." % directory)
        return
    if args.rounds < 1:
        parser.error("at least one round")
    print(report(measure(build, args.rounds)))


if __name__ == "__main__":
    main()
