"""vaultix --recover's report as an archivist reads it: every file of every
directory with its long name, the volume label, whether each file and
directory is certain, and whose each doubtful sector is; checked against
what mtools says of the floppy the test built."""
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

import faults
import securedimage
from test_recover import PASSWORD, doubtful_lines, recover, secure

SECTOR = 512
FAT_SECTORS = range(1, 19)       # both FATs of the standard 1.44MB volume
ROOT_SECTORS = range(19, 33)
DATA_FIRST = 33                  # cluster 2
CAPTURED_LAST = 2764
# Long names kept, not mangled: mtools makes them; the short names of these
# are plain ASCII (no letter of the code page), as the report spells them.
VFAT = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")
LABEL = "ARCHIVE 91"
LISTING = re.compile(r"^  (\S+) +(?:(\d+) bytes  |<DIR> +)(.*?)(?:  \"(.*)\")?$", re.M)
SUBDIRS = ["DOCS", "DOCS/OLD", "DOCS/OLD/1987", "DOCS/OLD/1987/DRAFTS",
           "Letters to the Editor", "Letters to the Editor/Отчёты за год",
           "GAMES", "GAMES/SAVES"]


def mtools(*argv):
    return subprocess.run(list(argv), check=True, capture_output=True, env=VFAT).stdout.decode()


def build_tree(path, share, seed):
    """A labelled floppy of nested directories, long names among the short,
    random files filling about share of its clusters."""
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as scratch:
        top = os.path.join(scratch, "t")
        for d in SUBDIRS:
            os.makedirs(os.path.join(top, d))
        budget = int(2847 * share) * SECTOR
        used, n = 0, 0
        while True:
            size = rng.randrange(100, 1500) if n % 3 == 0 else rng.randrange(1024, 24 * 1024)
            if used + size + 2 * SECTOR > budget:
                break
            where = rng.choice([""] + SUBDIRS)
            if n % 4 == 1:
                name = "Quarterly report %d of the year, the final copy.txt" % n
            elif n % 4 == 2:
                name = "Minutes of meeting %d.txt" % n
            elif n % 4 == 3:
                name = "Письмо %d.doc" % n
            else:
                name = "F%05d.DAT" % n
            with open(os.path.join(top, where, name), "wb") as f:
                f.write(rng.randbytes(size))
            used += (size + SECTOR - 1) // SECTOR * SECTOR + SECTOR
            n += 1
        if os.path.exists(path):
            os.unlink(path)
        subprocess.run(["mkfs.fat", "-C", "-n", LABEL, path, "1440"], check=True,
                       capture_output=True)
        mtools("mcopy", "-s", "-i", path, *[os.path.join(top, x) for x in os.listdir(top)],
               "::")


class Tree:
    """What mtools says of a plain floppy: each object's short path, long
    name, clusters and directory-entry sectors, and its directory."""

    def __init__(self, image):
        with open(image, "rb") as f:
            self.data = f.read()
        listing = mtools("mdir", "-/", "-a", "-i", image, "::")
        self.label = re.search(r"Volume in drive : is (.*?) ?$", listing, re.M).group(1)
        self.objects = {"": dict(long=None, directory=True, parent=None, size=0,
                                 clusters=[], entry=[])}
        short_of = {"": ""}
        directory = directory_long = None
        for line in listing.splitlines():
            head = re.match(r"Directory for ::/(.*)$", line)
            if head:
                directory_long = head.group(1)
                directory = short_of[directory_long]
                continue
            entry = re.match(r"^(.{8}) (.{3}) +(<DIR>|\d+) +\d{4}-\d\d-\d\d +\d\d:\d\d(?:  (.*?))? *$",
                             line)
            if not entry or entry.group(1).strip() in (".", ".."):
                continue
            name = entry.group(1).strip() + ("." + entry.group(2).strip()
                                             if entry.group(2).strip() else "")
            long = entry.group(4)
            short = (directory + "\\" if directory else "") + name.upper()
            long_path = (directory_long + "/" if directory_long else "") + (long or name)
            short_of[long_path] = short
            self.objects[short] = dict(long=long, directory=entry.group(3) == "<DIR>",
                                       parent=directory, long_path=long_path,
                                       size=0 if entry.group(3) == "<DIR>" else
                                       int(entry.group(3)), raw=self.raw_name(name))
        for short, o in self.objects.items():
            if short:
                shown = mtools("mshowfat", "-i", image, "::/" + o["long_path"])
                o["clusters"] = [c for a, b in re.findall(r"<(\d+)(?:-(\d+))?>", shown)
                                 for c in range(int(a), int(b or a) + 1)]
        for short, o in self.objects.items():
            if short:
                o["entry"] = self.entry_sectors(o)

    @staticmethod
    def raw_name(name):
        base, _, ext = name.partition(".")
        return (base.ljust(8) + ext.ljust(3)).encode("ascii")

    def sectors(self, short):
        """The sectors of a directory, in order (the root's own)."""
        if short == "":
            return list(ROOT_SECTORS)
        return [DATA_FIRST + c - 2 for c in self.objects[short]["clusters"]]

    def entry_sectors(self, o):
        """The sectors of its directory that hold its entry and its long
        name's pieces, and its directory's sectors before them."""
        order = self.sectors(o["parent"])
        entries = b"".join(self.data[s * SECTOR:(s + 1) * SECTOR] for s in order)
        for i in range(0, len(entries), 32):
            if entries[i:i + 11] == o["raw"] and entries[i + 11] != 0x0F:
                first = i
                while first >= 32 and entries[first - 32 + 11] == 0x0F:
                    first -= 32
                return order[first // SECTOR:i // SECTOR + 1]
        raise AssertionError("no entry for %r" % o["raw"])

    def own(self, short):
        o = self.objects[short]
        if short == "":
            return set(ROOT_SECTORS)
        data = {DATA_FIRST + c - 2 for c in o["clusters"]}
        fat = {base + (c * 3 // 2 + byte) // SECTOR for c in o["clusters"]
               for base in (1, 10) for byte in (0, 1)}
        return set(o["entry"]) | data | fat

    def owner(self, sector):
        """Whose a sector is, as the report's per-sector lines name it."""
        if sector in FAT_SECTORS:
            return "(FAT)"
        if sector in ROOT_SECTORS:
            return "(root directory)"
        for short, o in self.objects.items():
            if sector - DATA_FIRST + 2 in o["clusters"]:
                return short
        return "(free space)"

    def expected(self, doubtful):
        """Per object: (certain, doubtful count) by the report's rule."""
        reached = {"": False}
        for short, o in self.objects.items():   # parents come before children
            if not short:
                continue
            parent = self.objects[o["parent"]]
            before = self.sectors(o["parent"])
            before = before[:before.index(o["entry"][0])]
            location = set(parent.get("entry", [])) | {
                base + (c * 3 // 2 + byte) // SECTOR for c in parent["clusters"]
                for base in (1, 10) for byte in (0, 1)}
            reached[short] = bool(reached[o["parent"]] or set(before) & doubtful or
                                  (o["parent"] and location & doubtful))
        result = {}
        for short in sorted(self.objects, key=lambda s: -s.count("\\") - bool(s)):
            o = self.objects[short]
            inside = [s for s in self.objects
                      if s != short and (short == "" or s.startswith(short + "\\"))]
            needed = set(self.own(short))
            if o["directory"]:
                for s in inside:
                    needed |= self.own(s)
            count = len(needed & doubtful)
            certain = count == 0 and not reached[short] and all(result[s][0] for s in inside)
            result[short] = (certain, count)
        return result


def said_certain(status):
    """A status of the listing calls its object certain (notes may follow)."""
    return status.split(";")[0] == "certain"


def listing(report):
    """The report's listing: short path -> (status, long name)."""
    return {("" if m.group(1) == "\\" else m.group(1)): (m.group(3), m.group(4))
            for m in LISTING.finditer(report)}


def unreadable_for_doubt(tree):
    """Image sectors to make unreadable so that a floppy whose key comes back
    whole still leaves doubt where the report's rules are tested. An
    unreadable image sector comes back as zeros and doubtful, and the sector
    after it doubtful too, decrypted but for its first byte. No directory
    sector is made unreadable (its zeros would end the listing): directory
    sectors are made doubtful as the sector after one, so that long names
    lie on either side of a doubtful sector; then the root directory's last
    sector, files inside the nesting, and a run of free space."""
    directories = set(ROOT_SECTORS)
    owned = set(ROOT_SECTORS)
    for short, o in tree.objects.items():
        data = {DATA_FIRST + c - 2 for c in o["clusters"]}
        owned |= data | set(o["entry"])
        if o["directory"]:
            directories |= data

    def blank(sector):
        return tree.data[sector * SECTOR:(sector + 1) * SECTOR] == bytes(SECTOR)

    chosen = []
    # In directories that hold no directory (doubt in a directory's sector
    # leaves whatever follows it there doubtful, and all inside that).
    parents = {o["parent"] for o in tree.objects.values() if o["directory"] and o["parent"]}
    splits = [o["entry"] for o in tree.objects.values()
              if len(o["entry"]) == 2 and o["parent"] and o["parent"] not in parents
              and min(o["entry"]) - 1 >= DATA_FIRST]
    # The entry's last sector doubtful and its first certain; then one whose
    # first is doubtful and its last certain.
    last = [e for e in splits if e[1] - 1 != e[0] and e[1] - 1 not in directories]
    first = [e for e in splits if e[0] - 1 not in directories and e[0] - 1 != last[0][1]
             and e != last[0]]
    chosen += [last[0][1] - 1, first[0][0] - 1]
    # The root's last sector, after one that holds no entry.
    assert blank(ROOT_SECTORS[-2]) and blank(ROOT_SECTORS[-1])
    chosen.append(ROOT_SECTORS[-2])
    for short in ("DOCS\\OLD", "GAMES\\SAVES", "DOCS\\OLD\\1987\\DRAFTS"):
        inside = [o for s, o in sorted(tree.objects.items())
                  if s.startswith(short + "\\") and not o["directory"] and o["clusters"]]
        for o in inside[:3]:
            sector = DATA_FIRST + o["clusters"][-1] - 2
            if sector + 1 not in directories:
                chosen.append(sector)
    free = [s for s in range(DATA_FIRST, CAPTURED_LAST - 130) if s not in owned and
            all(t not in owned for t in range(s, s + 121))]
    rules = ["%d-%d:1:100000:r" % (s + 114, s + 114) for s in chosen[:15]]
    rules.append("%d-%d:1:100000:r" % (free[0] + 114, free[0] + 114 + 120))
    return rules


class ReportOfNestedFloppies(unittest.TestCase):
    """Labelled floppies of nested directories and long names: one filled
    to 94%, secured by the program and recovered with image sectors that
    cannot be read where they leave doubt in the nesting; one small, whose
    every sector comes back certain."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vaultix-report-")
        cls.runs = {}
        for name, share, seed in (("full", 0.94, 15), ("small", 0.3, 12)):
            plain = os.path.join(cls.dir, name + ".plain")
            build_tree(plain, share, seed)
            secured = os.path.join(cls.dir, name + ".img")
            shutil.copyfile(plain, secured)
            secure(secured, cls.dir)
            output, report = secured + ".out", secured + ".report"
            env = None
            if name == "full":
                env = faults.fault_env(secured, sectors=unreadable_for_doubt(Tree(plain)))
            code, out, err = recover(secured, output, report, env=env)
            with open(report, encoding="utf-8") as f:
                text = f.read()
            cls.runs[name] = dict(code=code, err=err, report=text, output=output,
                                  tree=Tree(plain), plain=plain, secured=secured)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_every_file_of_every_directory_with_its_long_name(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                self.assertIn(run["code"], (0, 2), run["err"])
                tree, listed = run["tree"], listing(run["report"])
                expected = tree.expected(set(doubtful_lines(run["report"])))
                if name == "small":
                    self.assertEqual(sorted(listed), sorted(tree.objects))
                # Where an entry is doubtful its name may have come back
                # wrong: then it is not certain, and says so.
                for short, o in tree.objects.items():
                    if expected[short][0]:
                        self.assertEqual(listed[short][1], o["long"], short)
                    elif short not in listed or listed[short][1] != o["long"]:
                        self.assertTrue(set(o["entry"]) & set(doubtful_lines(run["report"])))
                for short, (status, _) in listed.items():
                    if short not in tree.objects:
                        self.assertFalse(said_certain(status), short)
                        self.assertIn("its directory entry is doubtful", status)
                self.assertGreater(max(s.count("\\") for s in listed), 3)
                self.assertIn(" Volume label: %s\n" % LABEL, run["report"])
                self.assertEqual(tree.label, LABEL)

    def test_status_of_each_file_and_directory(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                tree, listed = run["tree"], listing(run["report"])
                doubtful = set(doubtful_lines(run["report"]))
                expected = tree.expected(doubtful)
                for short, (certain, count) in expected.items():
                    if short not in listed:
                        # Listed under a name that came back wrong.
                        self.assertFalse(certain, short)
                        continue
                    status = listed[short][0]
                    self.assertEqual(said_certain(status), certain, (short, status))
                    if count:
                        self.assertRegex(status, r"^%d (of its \d+ sectors doubtful|doubtful "
                                                 r"sectors?)" % count, short)
                files = [s for s, o in tree.objects.items() if not o["directory"]]
                sure = sum(expected[s][0] for s in files)
                self.assertIn(" %d of %d files and" % (sure, len(files)), run["report"])
                if name == "small":
                    self.assertEqual(run["code"], 0, run["report"][:600])
                    self.assertIn("the whole volume is certain", run["report"])
                else:
                    # The fixture must leave doubt inside the nesting, and
                    # certain files beside it.
                    self.assertEqual(run["code"], 2)
                    nested = [s for s in files if "\\" in s and not expected[s][0]]
                    self.assertGreater(len(nested), 3)
                    self.assertGreater(sure, 10)
                    self.assertFalse(expected[""][0])
                    # Long names across two sectors (of two clusters, too),
                    # the doubt on either side.
                    split = [o["entry"] for o in tree.objects.values() if len(o["entry"]) > 1]
                    self.assertTrue([e for e in split if e[0] in doubtful and
                                     e[-1] not in doubtful])
                    self.assertTrue([e for e in split if e[0] not in doubtful and
                                     e[-1] in doubtful])
                    self.assertTrue([e for e in split if e[-1] - e[0] > 1])
                    self.assertFalse(expected["DOCS"][0] and expected["DOCS\\OLD"][0])

    def test_doubt_in_one_fat_copy(self):
        # The image of sector 12 (the second FAT's third) unreadable: it
        # comes back as zeros, and sector 13 with its first byte wrong. The
        # first FAT is whole, so the walk is as before; every file and
        # directory whose chain has entries there is doubtful.
        run = self.runs["small"]
        tree = run["tree"]
        output, report = run["secured"] + ".fat", run["secured"] + ".fat.report"
        code, out, err = recover(run["secured"], output, report,
                                 env=faults.fault_env(run["secured"], sectors="126-126:1:1000:r"))
        self.assertEqual(code, 2, err)
        with open(report, encoding="utf-8") as f:
            text = f.read()
        doubtful = set(doubtful_lines(text))
        self.assertEqual(doubtful, {12, 13})
        listed = listing(text)
        self.assertEqual(sorted(listed), sorted(tree.objects))
        expected = tree.expected(doubtful)
        for short, (certain, count) in expected.items():
            status = listed[short][0]
            self.assertEqual(said_certain(status), certain, (short, status))
            if count:
                self.assertRegex(status, r"^%d (of its \d+ sectors doubtful|doubtful "
                                         r"sectors?)" % count, short)
        hit = [s for s, o in tree.objects.items() if s and not o["directory"] and
               {(10 * SECTOR + c * 3 // 2) // SECTOR for c in o["clusters"]} & {12, 13}]
        self.assertTrue(hit)
        self.assertTrue([s for s in tree.objects if s and expected[s][0]])

    def test_certain_files_are_the_files(self):
        run = self.runs["full"]
        for short, (status, _) in listing(run["report"]).items():
            o = run["tree"].objects[short]
            if not said_certain(status) or o["directory"]:
                continue
            with self.subTest(short):
                got, want = (subprocess.run(["mtype", "-i", image, "::/" + o["long_path"]],
                                            check=True, capture_output=True, env=VFAT).stdout
                             for image in (run["output"], run["plain"]))
                self.assertEqual(len(got), o["size"])
                self.assertEqual(got, want)

    def test_each_doubtful_sector_names_its_owner(self):
        run = self.runs["full"]
        lines = re.findall(r"^ (\d+): (.*?): (\d+ of its key bytes undecided|.*)$",
                           run["report"], re.M)
        self.assertGreater(len(lines), 100)
        owners = {}
        for sector, owner, reason in lines:
            self.assertEqual(owner, run["tree"].owner(int(sector)), sector)
            owners[owner] = owners.get(owner, 0) + 1
        certain = int(re.search(r"Certain sectors: (\d+)", run["report"]).group(1))
        self.assertEqual(len(lines), 2764 - certain)
        self.assertIn("(free space)", owners)
        self.assertTrue(any("\\" in o for o in owners), owners)
        # The summary of ranges comes first and stays.
        self.assertLess(run["report"].index(" Doubtful sectors: "),
                        run["report"].index("Doubtful sectors, one a line:"))


def set_fat(data, cluster, value):
    for base in (1, 10):
        fat = bytearray(data[base * SECTOR:(base + 9) * SECTOR])
        securedimage.set_fat12_entry(fat, cluster, value)
        data[base * SECTOR:(base + 9) * SECTOR] = fat


def add_entry(data, sectors, name, attributes, cluster, size):
    """A directory entry in the first free slot of a directory's sectors."""
    for sector in sectors:
        for at in range(sector * SECTOR, (sector + 1) * SECTOR, 32):
            if data[at] == 0:
                data[at:at + 32] = (name + bytes([attributes]) + bytes(14) +
                                    cluster.to_bytes(2, "little") + size.to_bytes(4, "little"))
                return
    raise AssertionError("directory full")


class ReportOfBrokenStructure(unittest.TestCase):
    """A floppy whose own structure is broken, secured by the reference
    cipher and recovered exact: a chain that loops, a directory that holds
    its own parent, a directory of garbage, an entry leading outside the
    volume. The report lists what there is, names what is broken, and calls
    none of it certain."""

    def test_loops_and_garbage(self):
        scratch = tempfile.mkdtemp(prefix="vaultix-report-")
        self.addCleanup(shutil.rmtree, scratch, True)
        plain = os.path.join(scratch, "plain.img")
        build_tree(plain, 0.1, 21)
        tree = Tree(plain)
        with open(plain, "rb") as f:
            data = bytearray(f.read())
        # The looped file the only fault of its directory.
        files = [s for s, o in tree.objects.items() if not o["directory"]
                 and len(o["clusters"]) > 3 and o["parent"] == "GAMES\\SAVES"]
        looped = files[0]
        clusters = tree.objects[looped]["clusters"]
        set_fat(data, clusters[-1], clusters[1])
        old, docs = tree.objects["DOCS\\OLD"], tree.objects["DOCS"]
        old_sector = tree.sectors("DOCS\\OLD")
        add_entry(data, old_sector, b"BACK       ", 0x10, docs["clusters"][0], 0)
        add_entry(data, old_sector, b"FAR     DAT", 0x20, 0xFF0, 5000)
        # A directory of random entries after its "." and "..", and one of
        # random bytes only.
        junk = 2847 - 300
        for cluster, dots in ((junk, True), (junk + 1, False)):
            set_fat(data, cluster, 0xFFF)
            sector = DATA_FIRST + cluster - 2
            data[sector * SECTOR:(sector + 1) * SECTOR] = random.Random(cluster).randbytes(SECTOR)
            if dots:
                data[sector * SECTOR:sector * SECTOR + 64] = (
                    b".          \x10" + bytes(20) + b"..         \x10" + bytes(20))
        add_entry(data, old_sector, b"JUNK       ", 0x10, junk, 0)
        add_entry(data, old_sector, b"NOISE      ", 0x10, junk + 1, 0)
        with open(plain, "wb") as f:
            f.write(data)
        secured = os.path.join(scratch, "secured.img")
        securedimage.build_secured(plain, secured, PASSWORD)
        output, report = secured + ".out", secured + ".report"
        code, out, err = recover(secured, output, report)
        self.assertIn(code, (0, 2), err)
        with open(report, encoding="utf-8") as f:
            text = f.read()
        with open(output, "rb") as f:
            self.assertEqual(f.read()[SECTOR:(CAPTURED_LAST + 1) * SECTOR],
                             bytes(data[SECTOR:(CAPTURED_LAST + 1) * SECTOR]))
        listed = listing(text)
        self.assertIn("its chain loops", listed[looped][0])
        self.assertFalse(said_certain(listed[looped][0]))
        back = listed["DOCS\\OLD\\BACK"][0]
        self.assertIn("its clusters are a directory listed already", back)
        self.assertIn("its chain leads outside the volume", listed["DOCS\\OLD\\FAR.DAT"][0])
        self.assertIn("its chain holds 0 of the 10 sectors its size needs",
                      listed["DOCS\\OLD\\FAR.DAT"][0])
        self.assertGreater(len([s for s in listed if s.startswith("DOCS\\OLD\\JUNK\\")]), 2)
        self.assertIn("no . and .. entries", listed["DOCS\\OLD\\NOISE"][0])
        self.assertTrue([s for s, (status, _) in listed.items() if s.startswith(
            "DOCS\\OLD\\JUNK\\") and "its entry has no possible shape" in status])
        # What holds them is not certain; the rest is.
        for short in ("", "DOCS", "DOCS\\OLD"):
            self.assertFalse(said_certain(listed[short][0]), short)
        broken = {"", "DOCS", "DOCS\\OLD", looped}
        broken |= {s for s in tree.objects if looped.startswith(s + "\\")}
        for short in broken:
            self.assertFalse(said_certain(listed[short][0]), short)
        for short in tree.objects:
            if short not in broken:
                self.assertTrue(said_certain(listed[short][0]), short)
        self.assertIn("Doubtful sectors: 0\n", text)


if __name__ == "__main__":
    unittest.main()
