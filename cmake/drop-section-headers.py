#!/usr/bin/env python3
"""Cuts the section header table, and whatever follows the loaded segments,
off a stripped 64-bit ELF executable.

The kernel and the dynamic loader read only the program headers; the section
headers of a stripped executable describe nothing they use. Without them the
Linux program is about 2 KB smaller, which it needs to fit the data area of
the small volume that securing leaves on the floppy."""
import struct
import sys


def main(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        sys.exit("%s: not a little-endian 64-bit ELF file" % path)
    (phoff, shoff, _flags, _ehsize, phentsize, phnum, _shentsize, shnum,
     _shstrndx) = struct.unpack_from("<QQIHHHHHH", data, 0x20)
    end = phoff + phentsize * phnum
    for i in range(phnum):
        offset, filesz = struct.unpack_from("<QQ", data, phoff + i * phentsize + 8)[0], \
            struct.unpack_from("<Q", data, phoff + i * phentsize + 32)[0]
        end = max(end, offset + filesz)
    if shnum == 0 and shoff == 0:
        return
    if shoff < end:
        sys.exit("%s: section headers lie inside the loaded segments" % path)
    struct.pack_into("<Q", data, 0x28, 0)          # e_shoff
    struct.pack_into("<HHH", data, 0x3A, 0, 0, 0)  # e_shentsize, e_shnum, e_shstrndx
    with open(path, "wb") as f:
        f.write(data[:end])


if __name__ == "__main__":
    main(sys.argv[1])
