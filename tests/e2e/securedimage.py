"""Builds the secured form of a plain 1.44MB image without the program.

An independent fixture for restoring tests: the stub volume, the boot
sector's total of 115 and the encrypted image area are put together here
from the reference cipher, so restoring can be tested against a disk that
our own securing code never touched.
"""
import os
import subprocess

import refcipher

SECTOR = 512
CAPTURED_FIRST, CAPTURED_LAST = 1, 2764
IMAGE_FIRST, IMAGE_LAST = 115, 2878
STUB_SECTORS = 115
FAT_HEAD = b"\xF0\xFF\xFF"
FAT_SECTORS = 9
# Clusters past the small volume's 82, up to the whole disk's last (2848),
# are marked bad, so that a driver holding the whole disk's geometry finds
# no free cluster in the image area.
STUB_BAD_CLUSTERS = (84, 2848)
BAD_CLUSTER = 0xFF7


def set_fat12_entry(fat, cluster, value):
    at = cluster + cluster // 2
    pair = fat[at] | fat[at + 1] << 8
    pair = (pair & 0x000F) | value << 4 if cluster & 1 else (pair & 0xF000) | value
    fat[at:at + 2] = pair.to_bytes(2, "little")


def stub_fat():
    """One FAT of the small volume as securing leaves it before the copy:
    the head, the volume's own clusters free, the rest of the disk's bad."""
    fat = bytearray(FAT_SECTORS * SECTOR)
    fat[:3] = FAT_HEAD
    for cluster in range(STUB_BAD_CLUSTERS[0], STUB_BAD_CLUSTERS[1] + 1):
        set_fat12_entry(fat, cluster, BAD_CLUSTER)
    return bytes(fat)


def sectors(data, first, last):
    """Sectors first to last (inclusive) of an image held in memory."""
    return data[first * SECTOR:(last + 1) * SECTOR]


def build_secured(plain_path, out_path, password, program=None, key=None):
    """Writes to out_path the secured form of the image at plain_path.

    password is the bytes typed; program, when given, is placed on the stub
    volume as VAULTIX.EXE (its bytes as they are, flag included); key, when
    given, is the 32,500 key bytes used in place of the password's.
    """
    with open(plain_path, "rb") as f:
        data = bytearray(f.read())
    if key is None:
        key = refcipher.derive_key(password)
    image = refcipher.encrypt(key, bytes(sectors(data, CAPTURED_FIRST, CAPTURED_LAST)))
    data[19:21] = STUB_SECTORS.to_bytes(2, "little")
    data[SECTOR:33 * SECTOR] = bytes(32 * SECTOR)
    for fat in (1, 10):
        data[fat * SECTOR:(fat + FAT_SECTORS) * SECTOR] = stub_fat()
    data[33 * SECTOR:STUB_SECTORS * SECTOR] = b"\xF6" * ((STUB_SECTORS - 33) * SECTOR)
    data[IMAGE_FIRST * SECTOR:(IMAGE_LAST + 1) * SECTOR] = image
    with open(out_path, "wb") as f:
        f.write(data)
    if program is not None:
        source = out_path + ".exe"
        with open(source, "wb") as f:
            f.write(program)
        subprocess.run(["mcopy", "-i", out_path, source, "::VAULTIX.EXE"], check=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        os.unlink(source)
