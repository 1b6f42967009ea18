#!/usr/bin/env python3
"""A corpus of floppies of the kinds archives hold, for recovery.

Every floppy is made from a fixed seed with mkfs.fat and mtools, filled to
a share of its clusters, secured by the real program (build/vaultix) under
a random password of 1 to 30 characters, and recovered with
vaultix --recover. The real files it draws on come from Debian packages
that every machine of this project has:
  base-files   /usr/share/common-licenses/*       English prose
  coreutils    /usr/bin/{cat,cp,ls,sort,...}      x86 executables
and the FreeDOS boot floppy the DOS tests use (shared/freedos).

Each recovery is checked against the original as restoring would leave it:
sectors certain but wrong (must be none), files whose every sector is
certain but whose bytes differ (must be none; every file of every
directory is checked, so this covers whatever the report lists as wholly
certain), certain sectors, exact sectors, doubtful sectors that the
likeliest key got right, CPU time, and the exit status.

    recovercorpus.py [--kinds K,...] [--shares 0.5,0.75,...] [--seeds N]
                     [--build DIR] [-j N] [--keep DIR]
"""
import argparse
import gzip
import json
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.append(os.path.join(os.path.dirname(HERE), "dos"))
import dosmachine  # noqa: E402  (the FreeDOS boot floppy the DOS tests use)

SECTOR = 512
CLUSTERS = 2847
DATA_FIRST = 33
CAPTURED = range(1, 2765)
SHARES = (0.50, 0.75, 0.90, 0.95)

LICENCES = "/usr/share/common-licenses"
CORE_UTILITIES = ("cat", "chmod", "cp", "cut", "date", "dd", "df", "du", "env", "expr",
                  "factor", "fmt", "fold", "head", "join", "ln", "ls", "md5sum", "mkdir",
                  "mv", "nl", "od", "paste", "pr", "ptx", "rm", "seq", "sha256sum", "shuf",
                  "sort", "split", "stat", "sum", "tac", "tail", "tee", "touch", "tr", "tsort",
                  "uniq", "wc")


# The corpus is made by several threads at once. A child forked by one
# thread holds, until its exec, every file another thread has open, and
# the program refuses a floppy image that another program holds: so a
# floppy image is open in this process only while no child is being
# started, and children start one at a time.
FILES = threading.RLock()


class _Popen(subprocess.Popen):
    def __init__(self, *args, **kwargs):
        with FILES:
            super().__init__(*args, **kwargs)


subprocess.Popen = _Popen


def slurp(path, mode="rb"):
    with open(path, mode, **({} if "b" in mode else {"errors": "replace"})) as f:
        return f.read()


# ------------------------------------------------------------------ contents

WORDS = ("the of and to in is that for it as was with be by on not he this are or his from "
         "at which but have an they you were her she there one all we can their has been if "
         "more when will would who so no report ledger account balance total invoice").split()
# Words of the DOS code pages: German, French, Spanish, Nordic.
CODEPAGE_WORDS = ("Grüße Straße für Größe Übersicht Bücher Mädchen schön über Äpfel "
                  "élève où déjà très château garçon façade être noël "
                  "año niño señor mañana corazón música pequeño "
                  "smørrebrød København Ærø søster Åland").split() + WORDS[:30]


def licences():
    names = sorted(n for n in os.listdir(LICENCES)
                   if os.path.isfile(os.path.join(LICENCES, n)))
    return [slurp(os.path.join(LICENCES, n)) for n in names]


def executables():
    out = []
    for name in CORE_UTILITIES:
        path = os.path.join("/usr/bin", name)
        if os.path.isfile(path):
            out.append(slurp(path))
    return out


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def prose(rng, size, sources):
    data = crlf(sources[rng.randrange(len(sources))])
    start = rng.randrange(max(1, len(data) - size)) if len(data) > size else 0
    return data[start:start + size]


def codepage_text(rng, size):
    lines = []
    length = 0
    while length < size:
        line = " ".join(rng.choice(CODEPAGE_WORDS) for _ in range(rng.randrange(4, 12)))
        line = line.encode(rng.choice(("cp437", "cp850")), "replace") + b"\r\n"
        lines.append(line)
        length += len(line)
    return b"".join(lines)[:size]


def cjk_text(rng, size):
    out = bytearray()
    encoding = rng.choice(("shift_jis", "gbk"))
    common = "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严"
    if encoding == "shift_jis":
        common = "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをん日本語文章書類会社年月時分人間大小"
    while len(out) < size:
        line = "".join(rng.choice(common) for _ in range(rng.randrange(10, 38)))
        if rng.random() < 0.3:
            line += " " + rng.choice(WORDS) + " %d" % rng.randrange(1000)
        out += line.encode(encoding, "replace") + b"\r\n"
    return bytes(out[:size])


def padded_document(rng, size):
    """A word processor's document: lines padded with spaces to 80 columns,
    pages closed by runs of blank lines, the end padded with ^Z."""
    lines = []
    length = 0
    while length < size:
        if rng.random() < 0.06:
            block = [" " * 78 + "\r\n"] * rng.randrange(8, 40)
        else:
            words = []
            width = rng.randrange(30, 76)
            while sum(len(w) + 1 for w in words) < width:
                words.append(rng.choice(WORDS))
            line = " " * rng.choice((0, 0, 4, 8)) + " ".join(words)
            block = [line[:78].ljust(78) + "\r\n"]
        lines.extend(block)
        length += 80 * len(block)
    data = "".join(lines).encode()[:size]
    return data + b"\x1a" * (-len(data) % 128)


def fixed_report(rng, size):
    rows = []
    length = 0
    while length < size:
        row = "%-12s%10d%14.2f" % (rng.choice(WORDS), rng.randrange(100000),
                                    rng.random() * 10000)
        row = row.ljust(rng.choice((132, 136))) + "\r\n"
        rows.append(row)
        length += len(row)
    return "".join(rows).encode()[:size]


def record_file(rng, size):
    return b"".join(("%06d %s" % (n, rng.choice(WORDS).upper())).ljust(128).encode()
                    for n in range(max(1, size // 128)))


def dbase_table(rng, size):
    """A table of fixed-width records: a header, field descriptors, then
    records of space-padded fields, many of them blank."""
    fields = [("NAME", 24), ("STREET", 30), ("CITY", 20), ("PHONE", 14), ("NOTES", 60),
              ("AMOUNT", 10)]
    record = 1 + sum(w for _, w in fields)
    count = max(1, (size - 32 - 32 * len(fields) - 1) // record)
    header = bytearray(32)
    header[0] = 3
    header[4:8] = count.to_bytes(4, "little")
    header[8:10] = (32 + 32 * len(fields) + 1).to_bytes(2, "little")
    header[10:12] = record.to_bytes(2, "little")
    out = bytearray(header)
    for name, width in fields:
        d = bytearray(32)
        d[:len(name)] = name.encode()
        d[11] = ord("C")
        d[16] = width
        out += d
    out.append(0x0D)
    for _ in range(count):
        out.append(0x20)
        for name, width in fields:
            value = ""
            if rng.random() < 0.45:
                value = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 4)))
            out += value[:width].ljust(width).encode()
    out.append(0x1A)
    return bytes(out)


def ole_document(rng, size, text):
    """A compound document: a header, blocks of text, and its allocation
    blocks filled with FF (free entries), rounded to whole blocks."""
    blocks = max(4, size // 512)
    out = bytearray(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(22) + b"\x09\x00")
    out += bytes(76 - len(out)) + b"\xff" * (512 - 76)
    for b in range(blocks - 1):
        if b % 7 == 0 or rng.random() < 0.15:
            out += b"\xff" * 512
        else:
            out += prose(rng, 512, text).ljust(512, b"\0")
    return bytes(out)


def rom_dump(rng, size, programs):
    code = programs[rng.randrange(len(programs))]
    start = rng.randrange(max(1, len(code) - 16384))
    used = rng.randrange(size // 4, size * 3 // 4)
    return code[start:start + used].ljust(size, b"\xff")


def bmp(rng, size, photo):
    width = 320
    height = max(8, size // (width * 3))
    pixels = bytearray()
    if photo:
        for y in range(height):
            for x in range(width):
                base = (x * 255 // width + y) & 0xFF
                pixels += bytes(((base + rng.randrange(-6, 7)) & 0xFF,
                                 (y * 2 + rng.randrange(-6, 7)) & 0xFF,
                                 (x + y + rng.randrange(-6, 7)) & 0xFF))
    else:
        colours = [(255, 255, 255)] * 4 + [tuple(rng.randrange(256) for _ in range(3))
                                           for _ in range(4)]
        rects = [(rng.randrange(width), rng.randrange(height), rng.randrange(20, 160),
                  rng.randrange(4, 60), rng.choice(colours)) for _ in range(12)]
        for y in range(height):
            row = bytearray(bytes(colours[0]) * width)
            for rx, ry, rw, rh, c in rects:
                if ry <= y < ry + rh:
                    for x in range(rx, min(width, rx + rw)):
                        row[3 * x:3 * x + 3] = bytes(c)
            pixels += row
    header = b"BM" + (54 + len(pixels)).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little")
    info = ((40).to_bytes(4, "little") + width.to_bytes(4, "little") +
            height.to_bytes(4, "little") + (1).to_bytes(2, "little") +
            (24).to_bytes(2, "little") + bytes(4) + len(pixels).to_bytes(4, "little") +
            bytes(16))
    return header + info + bytes(pixels)


def compressed(rng, size, text):
    raw = b"".join(prose(rng, 8192, text) for _ in range(size // 2000 + 2))
    packed = gzip.compress(raw, 9, mtime=0) if rng.random() < 0.5 else zlib.compress(raw, 9)
    return packed[:size]


# ------------------------------------------------------------------ kinds

class Sources:
    def __init__(self):
        self.text = licences()
        self.programs = executables()


def one_kind(maker):
    """Files of one maker, 4 to 64 KB each, named F00000.DAT on."""
    def files(rng, budget, src):
        out = []
        used = 0
        while True:
            data = maker(rng, rng.randrange(4 * 1024, 64 * 1024), src)
            clusters = (len(data) + SECTOR - 1) // SECTOR
            if used + clusters > budget:
                room = budget - used
                if room > 2:
                    out.append(("F%05d.DAT" % len(out), data[:(room - 1) * SECTOR]))
                return out
            out.append(("F%05d.DAT" % len(out), data))
            used += clusters
    return files


def fooling(fill):
    """Random files with files of one repeated byte among them, 8 to 40
    sectors each, about 400 sectors of it in all."""
    def files(rng, budget, src):
        out = []
        used = filled = 0
        while True:
            if filled < 400 and rng.random() < 0.3:
                n = rng.randrange(8, 41)
                data = bytes([fill]) * (n * SECTOR)
                filled += n
            else:
                data = rng.randbytes(rng.randrange(8 * 1024, 64 * 1024))
            clusters = (len(data) + SECTOR - 1) // SECTOR
            if used + clusters > budget:
                return out
            out.append(("F%05d.DAT" % len(out), data))
            used += clusters
    return files


def mixed(rng, size, src):
    return rng.choice((
        lambda: rng.randbytes(size), lambda: prose(rng, size, src.text),
        lambda: src.programs[rng.randrange(len(src.programs))][:size],
        lambda: padded_document(rng, size), lambda: bmp(rng, size, False),
        lambda: dbase_table(rng, size), lambda: compressed(rng, size, src.text)))()


def tiny_in_directories(rng, budget, src):
    out = []
    used = 0
    d = 0
    while True:
        directory = "D%03d" % d
        if rng.random() < 0.3:
            directory += "/S%02d" % rng.randrange(4)
        for n in range(rng.randrange(10, 40)):
            size = rng.randrange(40, 1500)
            data = mixed(rng, size, src)[:size]
            clusters = (len(data) + SECTOR - 1) // SECTOR
            # Each directory's own clusters besides.
            if used + clusters + 2 * d + 8 > budget:
                return out
            out.append(("%s/T%04d.TXT" % (directory, n), data))
            used += clusters
        d += 1


def vfat_names(rng, budget, src):
    out = []
    used = 0
    while True:
        size = rng.randrange(2 * 1024, 48 * 1024)
        data = mixed(rng, size, src)[:size]
        clusters = (len(data) + SECTOR - 1) // SECTOR
        if used + clusters > budget:
            return out
        name = "Letter to %s about the %s account %d.doc" % (
            rng.choice(WORDS), rng.choice(WORDS), len(out))
        if len(out) >= 16:
            name = "Projects of %d/" % (len(out) // 40) + name
        out.append((name, data))
        used += clusters


KINDS = {
    # name: (files(rng, clusters, sources), options)
    "random": (one_kind(lambda r, n, s: r.randbytes(n)), {}),
    "prose": (one_kind(lambda r, n, s: prose(r, n, s.text)), {}),
    "codepage": (one_kind(lambda r, n, s: codepage_text(r, n)), {}),
    "cjk": (one_kind(lambda r, n, s: cjk_text(r, n)), {}),
    "exe": (one_kind(lambda r, n, s: s.programs[r.randrange(len(s.programs))][:n * 2]), {}),
    "wordstar": (one_kind(lambda r, n, s: padded_document(r, n)), {}),
    "report": (one_kind(lambda r, n, s: fixed_report(r, n)), {}),
    "records": (one_kind(lambda r, n, s: record_file(r, n)), {}),
    "dbase": (one_kind(lambda r, n, s: dbase_table(r, n)), {}),
    "ole": (one_kind(lambda r, n, s: ole_document(r, n, s.text)), {}),
    "rom": (one_kind(lambda r, n, s: rom_dump(r, 1 << r.randrange(14, 17), s.programs)), {}),
    "bmpdraw": (one_kind(lambda r, n, s: bmp(r, n, False)), {}),
    "bmpphoto": (one_kind(lambda r, n, s: bmp(r, n, True)), {}),
    "packed": (one_kind(lambda r, n, s: compressed(r, n, s.text)), {}),
    "mixed": (one_kind(mixed), {}),
    "tinydirs": (tiny_in_directories, {}),
    "fragmented": (one_kind(mixed), {"fragment": True}),
    "deleted": (one_kind(mixed), {"deleted": True}),
    # No blank sector anywhere: the free clusters hold deleted random data.
    "deletedrandom": (one_kind(lambda r, n, s: r.randbytes(n)),
                      {"deleted": True, "gone": lambda r, n, s: r.randbytes(n)}),
    "vfat": (vfat_names, {"vfat": True, "label": "ARCHIVE 91"}),
    "freedos": (one_kind(mixed), {"freedos": True}),
    "f6free": (one_kind(mixed), {"f6": True}),
    "fill20": (fooling(0x20), {}),
    "fillff": (fooling(0xFF), {}),
    "fille5": (fooling(0xE5), {}),
    "fill1a": (fooling(0x1A), {}),
}
# The constructions that once fooled the certainty rule: at 80 to 88%.
FOOLING_SHARES = (0.80, 0.84, 0.88)
FOOLING = ("fill20", "fillff", "fille5", "fill1a", "wordstar", "report", "records")


# Every time the tools would write (file and directory times, the volume's
# serial number) fixed, so that a floppy comes out the same byte for byte.
FIXED_TIME = 600000000


def mtools_env(vfat):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", SOURCE_DATE_EPOCH=str(FIXED_TIME))
    if not vfat:
        env["MTOOLS_NO_VFAT"] = "1"
    else:
        env.pop("MTOOLS_NO_VFAT", None)
    return env


def put_files(image, files, scratch, env):
    made = set()
    for n, (name, data) in enumerate(files):
        parts = name.split("/")
        for depth in range(1, len(parts)):
            directory = "/".join(parts[:depth])
            if directory not in made:
                subprocess.run(["mmd", "-i", image, "::" + directory], check=True, env=env,
                               capture_output=True)
                made.add(directory)
        local = os.path.join(scratch, "f%d" % n)
        with open(local, "wb") as f:
            f.write(data)
        os.utime(local, (FIXED_TIME, FIXED_TIME))
        subprocess.run(["mcopy", "-m", "-i", image, "-o", local, "::" + name], check=True,
                       env=env, capture_output=True)
        os.unlink(local)


def fat_entries(image):
    fat = image[SECTOR:10 * SECTOR]
    out = []
    for n in range(CLUSTERS + 2):
        v = fat[n * 3 // 2] | fat[n * 3 // 2 + 1] << 8
        out.append(v >> 4 if n & 1 else v & 0xFFF)
    return out


def make_plain(kind, share, seed, path, src):
    maker, options = KINDS[kind]
    rng = random.Random("%s/%s/%d" % (kind, share, seed))
    budget = int(CLUSTERS * share)
    if kind in ("fragmented", "tinydirs"):
        # Their directories take clusters of their own, and securing needs
        # 58,880 bytes free.
        budget = min(budget, CLUSTERS - 190)
    scratch = path + ".d"
    os.makedirs(scratch, exist_ok=True)
    env = mtools_env(options.get("vfat") or options.get("freedos"))
    if options.get("freedos"):
        # The FreeDOS boot floppy's files and boot code on a floppy of the
        # standard format (the boot floppy itself has two-sector clusters,
        # which securing refuses).
        if os.path.exists(path):
            os.unlink(path)
        subprocess.run(["mkfs.fat", "--invariant", "-C", path, "1440"], check=True,
                       capture_output=True, env=env)
        system = os.path.join(scratch, "system")
        os.makedirs(system)
        subprocess.run(["mcopy", "-s", "-m", "-i", dosmachine.freedos_image(), "::*", system],
                       check=True, env=env, capture_output=True)
        for entry in sorted(os.listdir(system)):
            subprocess.run(["mcopy", "-s", "-m", "-i", path, os.path.join(system, entry), "::"],
                           check=True, env=env, capture_output=True)
        shutil.rmtree(system)
        with open(dosmachine.freedos_image(), "rb") as f:
            boot = f.read(SECTOR)
        with open(path, "r+b") as f:
            image = bytearray(f.read())
            image[62:510] = boot[62:510]
            f.seek(0)
            f.write(image)
            used = sum(1 for e in fat_entries(image)[2:] if e != 0)
        budget = max(0, budget - used)
    else:
        command = ["mkfs.fat", "--invariant", "-C", path, "1440"]
        if options.get("label"):
            command[1:1] = ["-n", options["label"]]
        if os.path.exists(path):
            os.unlink(path)
        subprocess.run(command, check=True, capture_output=True, env=env)
    if options.get("fragment"):
        # Small files over the whole disk, every other one deleted, then
        # files larger than any hole written into the holes.
        small = [("H%02d/S%05d.DAT" % (n // 100, n), rng.randbytes(rng.randrange(1, 6) * SECTOR))
                 for n in range(budget // 4)]
        put_files(path, small, scratch, env)
        for name, _ in small[::2]:
            subprocess.run(["mdel", "-i", path, "::" + name], check=True, env=env,
                           capture_output=True)
        left = budget - sum(len(d) // SECTOR for _, d in small[1::2])
        put_files(path, maker(rng, max(0, left), src), scratch, env)
    elif options.get("deleted"):
        # Files over most of the disk, deleted: their data stays in the free
        # clusters; then the files that stay.
        gone = one_kind(options.get("gone", mixed))(rng, int(CLUSTERS * 0.97), src)
        put_files(path, gone, scratch, env)
        for name, _ in gone:
            subprocess.run(["mdel", "-i", path, "::" + name], check=True, env=env,
                           capture_output=True)
        put_files(path, maker(rng, budget, src), scratch, env)
    else:
        put_files(path, maker(rng, budget, src), scratch, env)
    os.rmdir(scratch)
    if options.get("f6"):
        with open(path, "r+b") as f:
            image = bytearray(f.read())
            for n, e in enumerate(fat_entries(image)[2:], 2):
                if e == 0:
                    at = (DATA_FIRST + n - 2) * SECTOR
                    image[at:at + SECTOR] = b"\xf6" * SECTOR
            f.seek(0)
            f.write(image)
    return path


# ------------------------------------------------------------------ files

def walk_files(image):
    """Every file of every directory: (path, size, data sectors)."""
    fat = fat_entries(image)
    out = []

    def chain(cluster):
        seen = []
        while 2 <= cluster < CLUSTERS + 2 and cluster not in seen and len(seen) < CLUSTERS:
            seen.append(cluster)
            cluster = fat[cluster]
        return seen

    def entries(raw, prefix, depth):
        for at in range(0, len(raw), 32):
            e = raw[at:at + 32]
            if e[0] == 0:
                return
            if e[0] in (0xE5, 0x2E) or e[11] == 0x0F or e[11] & 0x08:
                continue
            name = e[:8].decode("latin-1").rstrip()
            ext = e[8:11].decode("latin-1").rstrip()
            full = prefix + name + ("." + ext if ext else "")
            cluster = e[26] | e[27] << 8
            size = int.from_bytes(e[28:32], "little")
            clusters = chain(cluster)
            sectors = [DATA_FIRST + c - 2 for c in clusters]
            if e[11] & 0x10:
                if depth < 8:
                    body = b"".join(image[s * SECTOR:(s + 1) * SECTOR] for s in sectors)
                    entries(body, full + "\\", depth + 1)
                out.append((full, None, sectors))
            else:
                need = (size + SECTOR - 1) // SECTOR
                out.append((full, size, sectors[:need]))

    entries(image[19 * SECTOR:33 * SECTOR], "", 0)
    return out


# ------------------------------------------------------------------ runs

def password_for(rng):
    return bytes(rng.randrange(33, 127) for _ in range(rng.randrange(1, 31)))


def secure(program, plain, secured, password, scratch):
    with FILES:
        shutil.copyfile(plain, secured)
    key = os.path.join(scratch, "key")
    with open(key, "wb") as f:
        f.write(password + b"\n")
    done = subprocess.run([program, "--key-file", key, secured], stdin=subprocess.DEVNULL,
                          capture_output=True, env=dict(os.environ, VAULTIX_C=scratch))
    os.unlink(key)
    return done


def restored_form(plain, secured):
    return plain[:2765 * SECTOR] + secured[2765 * SECTOR:]


def cpu_of(command):
    """Runs a command; its exit status, its standard error, and its own CPU
    seconds and wall seconds (its own: other runs beside it do not count)."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    error = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    child.stderr.close()
    return child.returncode, error, usage.ru_utime + usage.ru_stime, time.perf_counter() - start


def run_one(build, kind, share, seed, src, keep=None, random_key=False, keep_report=False):
    program = os.path.join(build, "vaultix")
    scratch = tempfile.mkdtemp(prefix="vaultix-corpus-")
    try:
        try:
            plain_path = make_plain(kind, share, seed, os.path.join(scratch, "plain.img"), src)
        except subprocess.CalledProcessError as error:
            return {"kind": kind, "share": share, "seed": seed,
                    "secure_refused": "making the floppy failed: %s" % error}
        rng = random.Random("password/%s/%s/%d" % (kind, share, seed))
        password = password_for(rng)
        secured_path = os.path.join(scratch, "secured.img")
        result = {"kind": kind, "share": share, "seed": seed, "length": len(password)}
        if random_key:
            # A key that no password gives: the votes of the floppy's own
            # evidence alone decide, the key schedule's search finds nothing.
            import securedimage
            result["length"] = 0
            with FILES:
                securedimage.build_secured(
                    plain_path, secured_path, b"",
                    key=random.Random("key/%s/%s/%d" % (kind, share, seed)).randbytes(32500))
            done = subprocess.CompletedProcess([], 0)
        else:
            done = secure(program, plain_path, secured_path, password, scratch)
        if done.returncode != 0:
            result["secure_refused"] = done.stderr.decode(errors="replace").strip()[-200:]
            return result
        with FILES:
            plain = slurp(plain_path)
            secured = slurp(secured_path)
        out, report = secured_path + ".out", secured_path + ".report"
        status, error, cpu, wall = cpu_of([program, "--recover", secured_path, "--output",
                                           out, "--report", report])
        result.update(status=status, cpu=round(cpu, 3), wall=round(wall, 3))
        if status not in (0, 2):
            result["refused"] = error.decode(errors="replace").strip()[-200:]
            return result
        text = slurp(report, "r")
        got = slurp(out)
        expected = restored_form(plain, secured)
        if keep_report:
            result["report"] = text
        doubtful = {int(s) for s in re.findall(r"^ (\d+): ", text, re.M)}
        wrong = {s for s in CAPTURED
                 if expected[s * SECTOR:(s + 1) * SECTOR] != got[s * SECTOR:(s + 1) * SECTOR]}
        result.update(
            certain=2764 - len(doubtful),
            exact=2764 - len(wrong),
            certain_wrong=len(wrong - doubtful),
            doubtful=len(doubtful),
            doubtful_right=len(doubtful - wrong),
            image_equal=got == expected)
        bad_files = []
        whole = 0
        for name, size, sectors in walk_files(plain):
            if any(s in doubtful or not 1 <= s <= 2764 for s in sectors):
                continue
            whole += 1
            if any(s in wrong for s in sectors):
                bad_files.append(name)
        result.update(files_certain=whole, files_certain_wrong=len(bad_files))
        if keep and (result["certain_wrong"] or bad_files):
            os.makedirs(keep, exist_ok=True)
            stem = os.path.join(keep, "%s-%d-%d" % (kind, share * 100, seed))
            shutil.copyfile(plain_path, stem + ".plain.img")
            shutil.copyfile(secured_path, stem + ".secured.img")
        return result
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def corpus(kinds, shares, seeds):
    cases = []
    for kind in kinds:
        kind_shares = list(shares)
        if kind in FOOLING:
            kind_shares += [s for s in FOOLING_SHARES if s not in kind_shares]
        for share in kind_shares:
            for seed in range(1, seeds + 1):
                cases.append((kind, share, seed))
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--shares", default=",".join(str(s) for s in SHARES))
    parser.add_argument("--seeds", type=int, default=1)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("-j", type=int, default=4)
    parser.add_argument("--json", help="write every result to this file")
    parser.add_argument("--keep", help="keep the floppies of any wrong certain result here")
    parser.add_argument("--random-key", action="store_true",
                        help="secure under keys that no password gives (the votes alone)")
    args = parser.parse_args()
    src = Sources()
    cases = corpus(args.kinds.split(","), [float(s) for s in args.shares.split(",")],
                   args.seeds)
    with ThreadPoolExecutor(args.j) as pool:
        results = list(pool.map(lambda c: run_one(os.path.abspath(args.build), *c, src,
                                                  args.keep, args.random_key), cases))
    print("%-10s %4s %4s %3s %6s %7s %6s %5s %6s %6s %5s %6s" % (
        "kind", "full", "seed", "len", "status", "certain", "exact", "wrong", "files",
        "fwrong", "dbtOK", "cpu s"))
    for r in results:
        if "secure_refused" in r:
            print("%-10s %3d%% %4d  securing refused: %s" % (r["kind"], r["share"] * 100,
                                                             r["seed"], r["secure_refused"]))
            continue
        if "refused" in r:
            print("%-10s %3d%% %4d %3d %6d  refused (%.3f s): %s" % (
                r["kind"], r["share"] * 100, r["seed"], r["length"], r["status"], r["cpu"],
                r["refused"][:80]))
            continue
        print("%-10s %3d%% %4d %3d %6d %7d %6d %5d %6d %6d %5s %6.3f" % (
            r["kind"], r["share"] * 100, r["seed"], r["length"], r["status"], r["certain"],
            r["exact"], r["certain_wrong"], r["files_certain"], r["files_certain_wrong"],
            "%d/%d" % (r["doubtful_right"], r["doubtful"]) if r["doubtful"] else "-",
            r["cpu"]))
    done = [r for r in results if "certain" in r]
    print("floppies %d, recovered %d, exact %d; certain but wrong %d; wrong certain files %d;"
          " most CPU %.3f s" % (
              len(results), len(done), sum(r["image_equal"] for r in done),
              sum(r["certain_wrong"] for r in done), sum(r["files_certain_wrong"] for r in done),
              max([r["cpu"] for r in results if "cpu" in r] or [0])))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 1 if any(r["certain_wrong"] or r["files_certain_wrong"] for r in done) else 0


if __name__ == "__main__":
    sys.exit(main())
