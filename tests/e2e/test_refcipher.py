"""The Python cipher that the end-to-end tests use, checked against the
cipher's own definitions and against the known answers the unit tests give
the program's cipher."""

import random
import unittest

import refcipher


def fnv1a(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def encrypt_bytewise(key, data):
    out = bytearray()
    chain = refcipher.STREAM_INITIAL_CHAIN
    for p, m in enumerate(data):
        chain = m ^ chain ^ key[p % refcipher.KEY_SIZE]
        out.append(chain)
    return bytes(out)


class KeyScheduleTest(unittest.TestCase):
    def test_generator_sequences(self):
        for seed, values in ((1, [346, 130, 10982, 1090, 11656]), (0, [0, 346, 130, 10982, 1090])):
            gen = refcipher.Generator(seed)
            self.assertEqual([gen.next() for _ in values], values)

    def test_password_mix_of_one_character(self):
        # The cursor alternates between the character and the zero behind it.
        self.assertEqual(refcipher.password_mix(b"A")[:6], bytes([0xA7, 0xE6, 0xE6, 0xA7, 0xA7, 0xE6]))

    def test_known_keys(self):
        # The same digests as tests/unit/cipher_test.cpp.
        cases = [
            (b"A", 0x0BE44B6F8BB842A0),
            (b"vaultix", 0x53E41BA81EBF4530),
            (b"Correct horse battery staple!", 0x686B45C63ECD398D),
            (b"~30 characters, all of them! #", 0xAE0928AB6775A3F4),
            (b"\xe9t\xe9 \x80\xff", 0x404F1D461DF81CEE),
            (b" pass word ", 0xD0FC6346C5E6787C),
        ]
        for password, digest in cases:
            with self.subTest(password=password):
                key = refcipher.derive_key(password)
                self.assertEqual(len(key), refcipher.KEY_SIZE)
                self.assertEqual(fnv1a(key), digest)

    def test_seed_sums_apart_by_65536(self):
        # The unit tests rely on "a" and "A" seeding the generator alike.
        sums = [refcipher.stage2_sum(refcipher.password_mix(p)) for p in (b"A", b"a")]
        self.assertEqual(sums[0] - sums[1], 65536)
        self.assertNotEqual(refcipher.derive_key(b"a"), refcipher.derive_key(b"A"))


class StreamTest(unittest.TestCase):
    def setUp(self):
        self.key = refcipher.derive_key(b"vaultix")

    def test_matches_the_chain_equation(self):
        rng = random.Random(4)
        for length in (0, 1, 2, 7, 8, 9, 255, 32500, 32501, 70000):
            with self.subTest(length=length):
                plain = bytes(rng.randrange(256) for _ in range(length))
                cipher = refcipher.encrypt(self.key, plain)
                self.assertEqual(cipher, encrypt_bytewise(self.key, plain))
                self.assertEqual(refcipher.decrypt(self.key, cipher), plain)

    def test_known_ciphertext(self):
        # The same digest as tests/unit/cipher_test.cpp.
        n = 1415168
        plain = bytes(((p * 7) ^ (p >> 8) ^ (p >> 16)) & 0xFF for p in range(n))
        cipher = refcipher.encrypt(self.key, plain)
        self.assertEqual(fnv1a(cipher), 0x6051D3E3E193FF4E)
        self.assertEqual(refcipher.decrypt(self.key, cipher), plain)


if __name__ == "__main__":
    unittest.main()
