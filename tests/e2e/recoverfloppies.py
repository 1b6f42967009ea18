"""Floppies for the recovery tests: filled to a share of their clusters with
random data, text, executables or a mix, then secured with the reference
cipher (under this build's constants or others), each kept beside its
original for comparison.
"""
import glob
import os
import random
import subprocess
import sys
import sysconfig

import harness
import recovercorpus
import refcipher
import securedimage

SECTOR = 512
CLUSTERS = 2847
CAPTURED = range(1, 2765)
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")


def _text_sources():
    """Plain text of this machine's Python library: real prose and code."""
    library = sysconfig.get_paths()["stdlib"]
    return sorted(glob.glob(os.path.join(library, "*.py")))


def _executables():
    """Real programs: the system's core utilities, in a fixed order."""
    found = [os.path.join("/usr/bin", name) for name in recovercorpus.CORE_UTILITIES]
    return [path for path in found if os.path.isfile(path)]


FILLS = {"spacefill": 0x20, "fill_ff": 0xFF, "fill_e5": 0xE5, "fill_1a": 0x1A}


def _fooling(kind, share, seed):
    """Floppies of sectors of one repeated non-zero byte: "padded" (space-
    padded documents, fixed-width reports and 128-byte record files), or
    random files with files of one fill (FILLS) among them, 8 to 40 sectors
    each, about 400 sectors of it in all."""
    rng = random.Random(seed)
    budget = int(CLUSTERS * share) * SECTOR
    files = {}
    used = filled = n = 0
    while True:
        if kind == "padded":
            maker = (recovercorpus.padded_document, recovercorpus.fixed_report,
                     recovercorpus.record_file)[n % 3]
            data = maker(rng, rng.randrange(6 * 1024, 48 * 1024))
            name = "F%05d.%s" % (n, ("DOC", "RPT", "REC")[n % 3])
        elif filled < 400 * SECTOR and rng.random() < 0.3:
            data = bytes([FILLS[kind]]) * (rng.randrange(8, 41) * SECTOR)
            filled += len(data)
            name = "F%05d.FIL" % n
        else:
            data = rng.randbytes(rng.randrange(8 * 1024, 64 * 1024))
            name = "F%05d.DAT" % n
        clusters = (len(data) + SECTOR - 1) // SECTOR
        if used + clusters * SECTOR > budget:
            return files
        files[name] = data
        used += clusters * SECTOR
        n += 1


def contents(kind, share, seed=1):
    """Files (name -> bytes) of one kind filling about share of the disk's
    clusters: "random", "text", "exe", "halfblank" (random files over half
    of the disk, with blank files between them), or one of the kinds of
    _fooling: "padded", "spacefill", "fill_ff", "fill_e5", "fill_1a"."""
    if kind == "padded" or kind in FILLS:
        return _fooling(kind, share, seed)
    rng = random.Random(seed)
    budget = int(CLUSTERS * share) * SECTOR
    files = {}
    used = 0
    sources = {"text": _text_sources(), "exe": _executables()}.get(kind)
    n = 0
    while True:
        if kind in ("random", "halfblank"):
            size = rng.randrange(8 * 1024, 64 * 1024)
            data = rng.randbytes(size)
            if kind == "halfblank" and n % 2 == 1:
                data = bytes(size)
        else:
            with open(sources[n % len(sources)], "rb") as f:
                data = f.read()[:96 * 1024]
            if n >= len(sources):
                data = data[::-1]
        clusters = (len(data) + SECTOR - 1) // SECTOR
        if used + clusters * SECTOR > budget:
            if budget - used > 2 * SECTOR:
                data = data[:budget - used - SECTOR]
                files["F%05d.DAT" % n] = data
            break
        files["F%05d.DAT" % n] = data
        used += clusters * SECTOR
        n += 1
    return files


def make_plain(path, files):
    """A FAT12 floppy with these files in its root, made by mkfs.fat and mcopy."""
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["mkfs.fat", "-C", path, "1440"], check=True, capture_output=True)
    scratch = path + ".d"
    os.makedirs(scratch, exist_ok=True)
    names = []
    for name, data in files.items():
        local = os.path.join(scratch, name)
        with open(local, "wb") as f:
            f.write(data)
        names.append(local)
    for first in range(0, len(names), 100):
        subprocess.run(["mcopy", "-i", path, "-o"] + names[first:first + 100] + ["::"],
                       check=True, env=ENV, capture_output=True)
    for local in names:
        os.unlink(local)
    os.rmdir(scratch)
    return path


def secure_with_constants(plain_path, out_path, password, schedule, stream):
    """The secured form under other initial chain values of both constants."""
    saved = refcipher.SCHEDULE_INITIAL_CHAIN, refcipher.STREAM_INITIAL_CHAIN
    refcipher.SCHEDULE_INITIAL_CHAIN, refcipher.STREAM_INITIAL_CHAIN = schedule, stream
    try:
        securedimage.build_secured(plain_path, out_path, password)
    finally:
        refcipher.SCHEDULE_INITIAL_CHAIN, refcipher.STREAM_INITIAL_CHAIN = saved


def restored_form(plain_path, secured_path):
    """What restoring with the password leaves: the original's sectors 0 to
    2764 (total 2880), the secured floppy's sectors above."""
    with open(plain_path, "rb") as f:
        plain = f.read()
    with open(secured_path, "rb") as f:
        secured = f.read()
    return plain[:2765 * SECTOR] + secured[2765 * SECTOR:]


def cut_restore(plain_path, secured_path, out_path, frontier):
    """A restore cut off after sector frontier: sectors 1 to frontier hold
    the original, the boot sector states 2880 again."""
    with open(secured_path, "rb") as f:
        data = bytearray(f.read())
    with open(plain_path, "rb") as f:
        plain = f.read()
    data[19:21] = (2880).to_bytes(2, "little")
    data[SECTOR:(frontier + 1) * SECTOR] = plain[SECTOR:(frontier + 1) * SECTOR]
    with open(out_path, "wb") as f:
        f.write(data)


def compare(expected, got):
    """The captured sectors that differ between two images."""
    return [s for s in CAPTURED
            if expected[s * SECTOR:(s + 1) * SECTOR] != got[s * SECTOR:(s + 1) * SECTOR]]


if __name__ == "__main__":
    # By hand: python3 recoverfloppies.py KIND SHARE DIR makes DIR/plain.img
    # and DIR/secured.img.
    kind, share, where = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    os.makedirs(where, exist_ok=True)
    make_plain(os.path.join(where, "plain.img"), contents(kind, share))
    securedimage.build_secured(os.path.join(where, "plain.img"),
                               os.path.join(where, "secured.img"), b"secret")
