"""Writes the mode flag of a Windows executable into its MZ header.

The flag lives in the header's reserved words (file offset 40, e_res2),
which neither the DOS stub nor the Windows loader reads, so one link gives
the securing and the restoring program, told apart by this byte alone.
Usage: set-mode-flag.py EXE OFFSET FLAG
"""
import struct
import sys


def main():
    path, offset, flag = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode("ascii")
    with open(path, "r+b") as exe:
        header = exe.read(64)
        if len(header) < 64 or header[:2] != b"MZ":
            sys.exit(f"{path}: no MZ header")
        (pe_offset,) = struct.unpack_from("<I", header, 60)
        exe.seek(pe_offset)
        if exe.read(4) != b"PE\0\0":
            sys.exit(f"{path}: no PE header")
        if not 28 <= offset < 60 or len(flag) != 1:
            sys.exit(f"{path}: offset {offset} is not in the header's reserved words")
        if header[offset] not in (0, ord("j"), ord("J")):
            sys.exit(f"{path}: byte {offset} of the header is in use ({header[offset]})")
        exe.seek(offset)
        exe.write(flag)


if __name__ == "__main__":
    main()
