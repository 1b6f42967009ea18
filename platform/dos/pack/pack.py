#!/usr/bin/env python3
"""Packs the linked DOS program: a small MZ executable whose load image is
the unpacking stub (unpack.S) followed by the program's load image,
compressed. The stub moves itself and the stream up in memory, unpacks the
image where DOS would have loaded it, applies the program's relocation and
starts it with the segments and stack its own header gives.

The mode flag stays the first byte of the load image (file offset 32), so
securing patches the packed file there and the program, which reads the flag
from its file, finds it there.

The stream: bits are taken most significant first from bytes of their own,
each fetched when the previous eight are used up; literal and offset bytes
sit between them where the decoder reaches them. A 1 bit is one literal
byte. A 0 bit is a match: its length less one, then its distance's high byte
plus one, each in interleaved Elias gamma code (a 1 bit then a value bit for
every bit below the leading one, a 0 bit to end), then the distance's low
byte (distance - 1 = high * 256 + low). The image ends where the decoder has
written the unpacked size.

    pack.py LINKED STUB OUTPUT
"""
import struct
import sys

HEADER_BYTES = 32
STACK_PARAGRAPHS = 0x10  # the stub's own stack, 256 bytes
MAX_DISTANCE = 0x10000
SHORT_TAKES = 64

# The stub's parameter block (unpack.S), words from offset 1.
PARAMETERS = ("unpacked_bytes", "packed_bytes", "move_paragraph", "needed_paragraphs",
              "data_paragraph", "start_stack", "entry_offset", "relocation",
              "stack_paragraph", "message", "stream")
ENTRY_WORD = 1 + 2 * len(PARAMETERS)  # the stub's entry, the word after the block


def gamma_bits(value):
    return 2 * value.bit_length() - 1


def common_length(data, j, i):
    """How far data from j agrees with data from i (j < i; at least 2)."""
    n = len(data)
    length = 2
    while i + length < n and data[j + length] == data[i + length]:
        length += 1
        if length == 32:
            # A long match: compared in slices, so that a long run stays
            # quick to pack.
            step = 1024
            while step:
                while i + length + step <= n and \
                        data[j + length:j + length + step] == data[i + length:i + length + step]:
                    length += step
                step //= 4
            break
    return length


def matches(data):
    """For each position, the nearest match of every length that grows,
    as (length, distance) pairs in increasing length."""
    chains = {}
    found = []
    n = len(data)
    for i in range(n):
        best = []
        if i + 2 <= n:
            key = data[i:i + 2]
            chain = chains.setdefault(key, [])
            longest = 0
            for j in reversed(chain):
                distance = i - j
                if distance > MAX_DISTANCE:
                    break
                length = common_length(data, j, i)
                if length > longest:
                    best.append((length, distance))
                    longest = length
                    if i + length == n:
                        break
            chain.append(i)
        found.append(best)
    return found


def match_bits(length, distance):
    return 1 + gamma_bits(length - 1) + gamma_bits(((distance - 1) >> 8) + 1) + 8


def parse(data):
    """The cheapest sequence of literals and matches, in bits."""
    n = len(data)
    found = matches(data)
    cost = [0] * (n + 1)
    step = [None] * (n + 1)
    for i in range(n - 1, -1, -1):
        best, choice = 9 + cost[i + 1], None
        shorter = 1
        for length, distance in found[i]:
            # A far match of two bytes costs more than two literals.
            least = max(shorter + 1, 2 if distance <= 256 else 3)
            # Every length up to a few dozen, and beyond that the whole
            # match only: a long run stays linear.
            takes = list(range(least, min(length, SHORT_TAKES) + 1))
            if length > SHORT_TAKES and length >= least:
                takes.append(length)
            for take in takes:
                bits = match_bits(take, distance) + cost[i + take]
                if bits < best:
                    best, choice = bits, (take, distance)
            shorter = length
        cost[i], step[i] = best, choice
    tokens = []
    i = 0
    while i < n:
        if step[i] is None:
            tokens.append(data[i])
            i += 1
        else:
            tokens.append(step[i])
            i += step[i][0]
    return tokens


class Stream:
    def __init__(self):
        self.out = bytearray()
        self.bit_byte = None
        self.bit_count = 0

    def bit(self, value):
        if self.bit_byte is None or self.bit_count == 8:
            self.bit_byte = len(self.out)
            self.out.append(0)
            self.bit_count = 0
        if value:
            self.out[self.bit_byte] |= 0x80 >> self.bit_count
        self.bit_count += 1

    def gamma(self, value):
        top = value.bit_length() - 1
        for shift in range(top - 1, -1, -1):
            self.bit(1)
            self.bit((value >> shift) & 1)
        self.bit(0)

    def byte(self, value):
        self.out.append(value)


def compress(data):
    stream = Stream()
    for token in parse(data):
        if isinstance(token, int):
            stream.bit(1)
            stream.byte(token)
        else:
            length, distance = token
            stream.bit(0)
            stream.gamma(length - 1)
            stream.gamma(((distance - 1) >> 8) + 1)
            stream.byte((distance - 1) & 0xFF)
    return bytes(stream.out)


def decompress(stream, size):
    """The stub's decoder, step for step: the build checks the stream with it."""
    position = 0
    bits = 0x80
    out = bytearray()

    def bit():
        nonlocal position, bits
        bits <<= 1
        if bits & 0xFF == 0:
            bits = (stream[position] << 1) | 1
            position += 1
        value = bits >> 8 & 1
        bits &= 0xFF
        return value

    def gamma():
        value = 1
        while bit():
            value = value * 2 + bit()
        return value

    while len(out) < size:
        if bit():
            out.append(stream[position])
            position += 1
        else:
            length = gamma() + 1
            high = gamma() - 1
            distance = high * 256 + stream[position] + 1
            position += 1
            if distance > len(out):
                raise ValueError("match before the image's start")
            for _ in range(length):
                out.append(out[-distance])
    return bytes(out)


def paragraphs(size):
    return (size + 15) // 16


def fail(text):
    sys.exit("pack.py: " + text)


def main():
    if len(sys.argv) != 4:
        fail("usage: pack.py LINKED STUB OUTPUT")
    linked_path, stub_path, output_path = sys.argv[1:]
    with open(linked_path, "rb") as f:
        linked = f.read()
    with open(stub_path, "rb") as f:
        stub = bytearray(f.read())

    (magic, last, pages, relocations, header_paragraphs, min_alloc, max_alloc, ss, sp,
     _, ip, cs, table, _) = struct.unpack_from("<14H", linked)
    if magic != 0x5A4D or header_paragraphs * 16 != HEADER_BYTES:
        fail("%s is not an MZ executable with a 32-byte header" % linked_path)
    if relocations != 1 or cs != 0:
        fail("%s: one relocation and CS 0 expected" % linked_path)
    offset, segment = struct.unpack_from("<2H", linked, table)
    image = linked[HEADER_BYTES:]
    # The program's memory block, as its start-up code asks for it: the
    # prefix, the code and the whole data segment.
    needed = 0x10 + ss + 0x1000
    figure = "{:,}".format(needed * 16)
    message = ("\r\n Not enough memory: VAULTIX needs %s bytes free.\r\n$" % figure).encode()

    stream = compress(image)
    if decompress(stream, len(image)) != image:
        fail("the packed stream does not give the image back")

    stub_bytes = len(stub)
    packed = bytes(stub) + message + stream
    packed_bytes = len(packed)
    # Where the packed image moves: past everything the unpacking writes.
    move = paragraphs(len(image))
    stack = move + paragraphs(packed_bytes)
    if 0x10 + stack + STACK_PARAGRAPHS > needed:
        fail("no room to unpack inside the program's memory block")
    values = {
        "unpacked_bytes": len(image), "packed_bytes": packed_bytes, "move_paragraph": move,
        "needed_paragraphs": needed, "data_paragraph": ss, "start_stack": sp,
        "entry_offset": ip, "relocation": segment * 16 + offset, "stack_paragraph": stack,
        "message": stub_bytes, "stream": stub_bytes + len(message),
    }
    for value in values.values():
        if not 0 <= value <= 0xFFFF:
            fail("a parameter does not fit a word")
    if len(image) > 0xFFFF or packed_bytes > 0xFFFF:
        fail("the image must fit one segment")
    for index, name in enumerate(PARAMETERS):
        struct.pack_into("<H", stub, 1 + 2 * index, values[name])
    stub[0] = image[0]  # the mode flag
    packed = bytes(stub) + message + stream

    file_bytes = HEADER_BYTES + packed_bytes
    if file_bytes % 512 == 0:
        # DOSBox 0.74 hangs loading a whole number of 512-byte sectors from a
        # floppy image (vaultix.ld says more).
        packed += bytes(16)
        file_bytes += 16
    image_paragraphs = paragraphs(file_bytes - HEADER_BYTES)
    # The block DOS gives ends where it ended for the linked program.
    linked_end = paragraphs(len(image)) + max_alloc
    header = struct.pack("<14H", 0x5A4D, file_bytes % 512, (file_bytes + 511) // 512, 0,
                         HEADER_BYTES // 16, paragraphs(packed_bytes) - image_paragraphs
                         + STACK_PARAGRAPHS, linked_end - image_paragraphs,
                         paragraphs(packed_bytes), STACK_PARAGRAPHS * 16, 0,
                         struct.unpack_from("<H", stub, ENTRY_WORD)[0], 0, 28, 0)
    header += bytes(HEADER_BYTES - len(header))
    with open(output_path, "wb") as f:
        f.write(header + packed)
    print("%s: %d bytes, %d packed (stub %d bytes)" % (output_path, len(linked), file_bytes,
                                                      stub_bytes))


if __name__ == "__main__":
    main()
