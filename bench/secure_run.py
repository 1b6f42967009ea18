#!/usr/bin/env python3
"""Speed of a whole securing or restoring run beside its I/O floor.

A securing run of build/vaultix on a 1.44MB image on local disk, with the
password and the re-insert key fed on standard input, is timed beside two
plain copies of the same image with cp, in the same run, alternating. Every
securing run starts from a fresh copy of the plain image (a secured disk
cannot be secured again); that copy is part of its time. A restoring run of
build/vaultix-restore starts the same way from a copy of the secured image.
The floor with a sync ("copy-sync") also makes the second copy durable, as
a run must make its writes.

    bench/secure_run.py [--runs N] [--build DIR]   medians and the ratios
    bench/secure_run.py --once secure|restore|copy|copy-sync DIR
                                                   one run in DIR, for an
                                                   outside timer (DIR made
                                                   by --prepare DIR)
    bench/secure_run.py --prepare DIR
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


def prepare(directory, program):
    """A plain image with some files, and drive C: beside it."""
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
    secured = os.path.join(directory, "secured.img")
    shutil.copyfile(plain, secured)
    env = dict(os.environ, VAULTIX_A=secured, VAULTIX_C=os.path.join(directory, "c"),
               NO_COLOR="1")
    subprocess.run([program, "A:"], input=KEYS, env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_on_copy(directory, program, source="plain.img"):
    """A run of the program on a fresh copy of the image named."""
    work = os.path.join(directory, "work.img")
    subprocess.run(["cp", os.path.join(directory, source), work], check=True)
    env = dict(os.environ, VAULTIX_A=work, VAULTIX_C=os.path.join(directory, "c"),
               NO_COLOR="1")
    done = subprocess.run([program, "A:"], input=KEYS, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit("%s failed with exit code %d" % (os.path.basename(program), done.returncode))


def run_copy(directory, durable=False):
    plain = os.path.join(directory, "plain.img")
    for name in ("copy1.img", "copy2.img"):
        subprocess.run(["cp", plain, os.path.join(directory, name)], check=True)
    if durable:
        fd = os.open(os.path.join(directory, "copy2.img"), os.O_RDWR)
        try:
            os.fdatasync(fd)
        finally:
            os.close(fd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--once", choices=("secure", "restore", "copy", "copy-sync"))
    parser.add_argument("--prepare", action="store_true")
    parser.add_argument("directory", nargs="?")
    args = parser.parse_args()
    program = os.path.join(args.build, "vaultix")
    if args.prepare or args.once:
        if not args.directory:
            parser.error("a directory is needed")
        if args.prepare:
            prepare(args.directory, program)
        elif args.once == "secure":
            run_on_copy(args.directory, program)
        elif args.once == "restore":
            run_on_copy(args.directory, os.path.join(args.build, "vaultix-restore"),
                        "secured.img")
        else:
            run_copy(args.directory, args.once == "copy-sync")
        return
    directory = tempfile.mkdtemp(prefix="vaultix-bench-", dir=args.build)
    try:
        prepare(directory, program)
        restoring = os.path.join(args.build, "vaultix-restore")
        runs = {"securing run (with its fresh copy)": lambda: run_on_copy(directory, program),
                "restoring run (with its fresh copy)":
                    lambda: run_on_copy(directory, restoring, "secured.img"),
                "cp of the image twice, one synced": lambda: run_copy(directory, True)}
        times = {name: [] for name in runs}
        for _ in range(args.runs):
            for name, run in runs.items():
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
        medians = {name: statistics.median(t) for name, t in times.items()}
        floor = medians["cp of the image twice, one synced"]
        for name, median in medians.items():
            print("%-37s median %.4f s, %.2f x the copies" % (name + ":", median, median / floor))
    finally:
        shutil.rmtree(directory, True)


if __name__ == "__main__":
    main()
