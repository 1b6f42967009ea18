"""The cipher written out again in Python, for checking secured images.

A second, independent rendering of the key schedule and the chained stream
transform: derive_key(password) gives the 32,500 key bytes, encrypt and
decrypt transform a whole stream from its start. Tests use it to encrypt or
decrypt a floppy image's sectors 1 to 2764 without the program under test.
"""

KEY_SIZE = 32500
TABLE_SIZE = 1626
SCHEDULE_INITIAL_CHAIN = 0xA7
STREAM_INITIAL_CHAIN = 0x3C


class Generator:
    """The 32-bit linear congruential generator of the key schedule."""

    def __init__(self, seed):
        self.state = seed & 0xFFFF

    def next(self):
        self.state = (self.state * 22695477 + 1) % (1 << 32)
        return (self.state >> 16) & 0x7FFF


def password_mix(password):
    """Stage 1: the password chained with itself along two cursors."""
    if not 1 <= len(password) <= 30 or 0 in password:
        raise ValueError("a password is 1 to 30 non-zero bytes")
    p = bytes(password) + b"\0"
    length = len(password)
    key = bytearray(KEY_SIZE)
    chain = SCHEDULE_INITIAL_CHAIN
    j = 0
    for i in range(KEY_SIZE):
        k = p[j] ^ chain ^ p[i % length]
        key[i] = k
        chain = k
        j += 1
        if j > length:
            j = 0
    return key


def stage2_sum(key):
    return sum(key[:4096])


def generator_mask(key):
    """Stage 2: XOR with the top 8 of the 15 generated bits."""
    gen = Generator(stage2_sum(key) % 65536)
    for i in range(KEY_SIZE):
        key[i] ^= (gen.next() * 256) // 32768


def block_averages(key):
    """Stage 3: the average of every run of 20 bytes, then a zero."""
    table = [sum(key[20 * b:20 * b + 20]) // 20 for b in range(1625)]
    table.append(0)
    return table


def table_mix(key, table):
    """Stage 4: the buffer chained with the cycling table."""
    chain = key[1]
    t = 0
    for i in range(KEY_SIZE):
        k = table[t] ^ chain ^ key[i]
        key[i] = k
        chain = k
        t += 1
        if t > 1625:
            t = 0


def derive_key(password: bytes) -> bytes:
    key = password_mix(password)
    generator_mask(key)
    table_mix(key, block_averages(key))
    return bytes(key)


def _key_stream(key, length):
    """The key byte of every stream position, KeyBuffer[p mod 32,500]."""
    if len(key) != KEY_SIZE:
        raise ValueError("a key is 32,500 bytes")
    whole, rest = divmod(length, KEY_SIZE)
    return bytes(key) * whole + bytes(key[:rest])


def _mask(length):
    return (1 << (8 * length)) - 1


def encrypt(key: bytes, data: bytes) -> bytes:
    """c[p] = m[p] ^ k[p] ^ c[p-1]: the running XOR of m ^ k, started from
    the initial chain value. Computed on the stream as one integer (byte p
    at bits 8p to 8p+7), where the running XOR takes doubling shifts."""
    n = len(data)
    x = int.from_bytes(data, "little") ^ int.from_bytes(_key_stream(key, n), "little")
    shift = 8
    while shift < 8 * n:
        x ^= x << shift
        shift *= 2
    x ^= int.from_bytes(bytes([STREAM_INITIAL_CHAIN]) * n, "little")
    return (x & _mask(n)).to_bytes(n, "little")


def decrypt(key: bytes, data: bytes) -> bytes:
    """m[p] = c[p] ^ c[p-1] ^ k[p], with c[-1] the initial chain value."""
    n = len(data)
    c = int.from_bytes(data, "little")
    before = (c << 8) | STREAM_INITIAL_CHAIN
    m = c ^ before ^ int.from_bytes(_key_stream(key, n), "little")
    return (m & _mask(n)).to_bytes(n, "little")
