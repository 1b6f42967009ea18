"""Checks of a secured floppy image against the secured-disk layout, sector
by sector, with the reference cipher for the image area."""

import os
import sys

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import refcipher  # noqa: E402
from securedimage import BAD_CLUSTER, STUB_BAD_CLUSTERS  # noqa: E402

SECTOR = 512
CAPTURED = (1, 2764)
IMAGE = (115, 2878)
STUB_TOTAL = 115
FATS = ((1, 9), (10, 18))
ROOT = (19, 32)
STUB_DATA = (33, 114)
FAT_HEAD = b"\xF0\xFF\xFF"
WIPE_FILL = b"\xF6" * SECTOR


def sectors(data, first, last):
    return data[first * SECTOR:(last + 1) * SECTOR]


def fat12_entry(fat, cluster):
    at = cluster + cluster // 2
    pair = fat[at] | fat[at + 1] << 8
    return pair >> 4 if cluster & 1 else pair & 0x0FFF


def check_secured(test, secured, plain, password, program):
    """Fails the test unless `secured` is `plain` secured under `password`
    with `program` (the executable's bytes, mode flag 'J' in place) as the
    floppy's copy."""
    test.assertEqual(len(secured), 2880 * SECTOR)
    boot = bytearray(plain[:SECTOR])
    boot[19:21] = STUB_TOTAL.to_bytes(2, "little")
    test.assertEqual(secured[:SECTOR], bytes(boot), "boot sector")

    # The root directory: the deleted wipe file and the program copy, then zeros.
    root = sectors(secured, *ROOT)
    entries = [root[i:i + 32] for i in range(0, len(root), 32)]
    used = [e for e in entries if e[0] != 0]
    live = [e for e in used if e[0] != 0xE5]
    test.assertEqual([e[:11] for e in live], [b"VAULTIX EXE"])
    test.assertTrue(all(e[0] == 0xE5 for e in used if e is not live[0]))
    test.assertLessEqual(len(used), 2)
    test.assertEqual(root[32 * len(used):], bytes(len(root) - 32 * len(used)))
    entry = live[0]
    size = int.from_bytes(entry[28:32], "little")
    first = int.from_bytes(entry[26:28], "little")
    test.assertEqual(size, len(program))

    # Both FATs: the head, the copy's chain and the clusters past the small
    # volume's marked bad, nothing else.
    fat = sectors(secured, *FATS[0])
    test.assertEqual(fat, sectors(secured, *FATS[1]), "the two FATs differ")
    test.assertEqual(fat[:3], FAT_HEAD)
    chain = []
    cluster = first
    while 2 <= cluster < 0xFF8:
        chain.append(cluster)
        cluster = fat12_entry(fat, cluster)
        test.assertLess(len(chain), 83, "cluster chain loops")
    test.assertEqual(len(chain), (size + SECTOR - 1) // SECTOR)
    for cluster in range(2, len(fat) * 2 // 3):
        if cluster not in chain:
            bad = STUB_BAD_CLUSTERS[0] <= cluster <= STUB_BAD_CLUSTERS[1]
            test.assertEqual(fat12_entry(fat, cluster), BAD_CLUSTER if bad else 0,
                             "FAT entry %d" % cluster)

    # The data area: the copy's clusters hold the program, every other
    # sector the last wipe pass's fill.
    copy = b"".join(sectors(secured, 33 + c - 2, 33 + c - 2) for c in chain)
    test.assertEqual(copy[:size], program, "the program copy")
    for number in range(STUB_DATA[0], STUB_DATA[1] + 1):
        if number - 33 + 2 not in chain:
            test.assertEqual(sectors(secured, number, number), WIPE_FILL, "sector %d" % number)

    key = refcipher.derive_key(password)
    test.assertEqual(sectors(secured, *IMAGE), refcipher.encrypt(key, sectors(plain, *CAPTURED)),
                     "the image area")
    test.assertEqual(sectors(secured, 2879, 2879), sectors(plain, 2879, 2879), "sector 2879")


def check_restored(test, restored, plain, secured):
    """Restoring gives back sectors 0 to 2764; 2765 to 2878 keep the image's
    last sectors and 2879 never changes."""
    test.assertEqual(sectors(restored, 0, CAPTURED[1]), sectors(plain, 0, CAPTURED[1]))
    test.assertEqual(sectors(restored, 2765, 2878), sectors(secured, 2765, 2878))
    test.assertEqual(sectors(restored, 2879, 2879), sectors(plain, 2879, 2879))
