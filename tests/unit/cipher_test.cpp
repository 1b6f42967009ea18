// Tests of the key schedule, the stream transform and the wipe of secrets.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "cipher/cipherstate.h"
#include "frame/frame.h"

namespace {

// Checks that the key schedule and the chained stream cipher give exact, repeatable bytes and that
// secrets are wiped afterwards. The cipher works on global buffers and counters, so the tests
// share that state: a password is loaded into PasswordBuffer, DeriveKey turns it into KeyBuffer,
// and StartStream must run before a fresh pass of transforms. Fixed digests tie key and ciphertext
// to known values, while the parameterized Stream tests check the chain equation and its
// consequences for two encrypt and decrypt pairs.
const uint32_t StreamBytes = 1415168;

// FNV-1a, 64 bits; tests/e2e/test_refcipher.py gives the Python cipher the
// same known answers.
uint64_t Digest(const uint8_t* data, size_t length)
{
    // The hash starts from the FNV offset basis, which is also the result for zero length. Each
    // byte is XORed in before the multiplication, so byte order matters.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ data[i]) * 0x100000001b3ULL;
    return hash;
}

void DeriveFrom(const std::string& password)
{
    memset(PasswordBuffer, 0, sizeof PasswordBuffer);
    memcpy(PasswordBuffer, password.data(), password.size());
    DeriveKey(PasswordBuffer);
}

// Returns a copy because the next derivation overwrites the global KeyBuffer; this lets two
// results be compared in one expression.
std::vector<uint8_t> KeyFor(const std::string& password)
{
    DeriveFrom(password);
    return std::vector<uint8_t>(KeyBuffer, KeyBuffer + KeyBufferSize);
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run. Only the
// low 8 bits of each draw are kept.
std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& b : bytes)
        b = (uint8_t)random();
    return bytes;
}

TEST(Generator, GivesKnownSequences)
{
    // The values are successive draws after one seeding. The row for seed 0 is the row for seed 1
    // delayed by one draw, so a zero seed does not leave the generator stuck at 0.
    struct Case { uint16_t seed; uint16_t values[5]; };
    const Case cases[] = {
        {1, {346, 130, 10982, 1090, 11656}},
        {0, {0, 346, 130, 10982, 1090}},
    };
    for (const Case& c : cases) {
        SeedRandom(c.seed);
        for (uint16_t expected : c.values)
            EXPECT_EQ(NextRandom(), expected) << "seed " << c.seed;
    }
}

// These digests freeze the disk format: a floppy secured under one of these
// passwords is restored only by a key schedule that gives the same bytes.
TEST(DeriveKey, GivesKnownKeys)
{
    struct Case { std::string password; uint64_t digest; };
    const Case cases[] = {
        {"A", 0x0be44b6f8bb842a0ULL},
        {"vaultix", 0x53e41ba81ebf4530ULL},
        {"Correct horse battery staple!", 0x686b45c63ecd398dULL},
        {"~30 characters, all of them! #", 0xae0928ab6775a3f4ULL},
        {"\xe9t\xe9 \x80\xff", 0x404f1d461df81ceeULL},
        {" pass word ", 0xd0fc6346c5e6787cULL},
    };
    for (const Case& c : cases) {
        // Stale filler in the key buffer makes the digest fail if a derivation leaves part of the
        // key unwritten or mixes in old contents.
        memset(KeyBuffer, 0x55, sizeof KeyBuffer);
        DeriveFrom(c.password);
        EXPECT_EQ(Digest(KeyBuffer, KeyBufferSize), c.digest) << "password '" << c.password << "'";
    }
}

TEST(DeriveKey, IsRepeatableAndLeavesOnlyTheKey)
{
    const std::vector<uint8_t> first = KeyFor("~30 characters, all of them! #");
    // Both buffers are dirtied before the second derivation, so equal keys show that the result
    // depends on the password and not on what an earlier run left behind.
    memset(KeyBuffer, 0xEE, sizeof KeyBuffer);
    memset(BlockSumTable, 0xEE, sizeof BlockSumTable);
    DeriveFrom("~30 characters, all of them! #");
    EXPECT_EQ(std::vector<uint8_t>(KeyBuffer, KeyBuffer + KeyBufferSize), first);
    for (size_t i = 0; i < sizeof PasswordBuffer; ++i)
        ASSERT_EQ(PasswordBuffer[i], 0) << "password byte " << i;
    for (size_t i = 0; i < sizeof BlockSumTable; ++i)
        ASSERT_EQ(BlockSumTable[i], 0) << "table entry " << i;
    EXPECT_EQ(GeneratorState, 0u);
}

TEST(DeriveKey, DistinctPasswordsGiveDistinctKeys)
{
    struct Case { std::string one, other, why; };
    const Case cases[] = {
        {"a", "A", "their generator seeds agree: the sums differ by 65,536"},
        {"\xe9", "\x69", "the top bit of a typed byte counts"},
        {"pass word", "password", "spaces are kept"},
        {"password ", "password", "a trailing space is kept"},
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxyz012", "the 30th character counts"},
    };
    for (const Case& c : cases)
        EXPECT_NE(KeyFor(c.one), KeyFor(c.other)) << c.why;
}

TEST(Wipe, ClearsEverySecret)
{
    // Every secret is given nonzero contents first; otherwise the zero checks below could pass
    // without a wipe.
    memset(PasswordBuffer, 'x', sizeof PasswordBuffer);
    memset(KeyBuffer, 0x5A, sizeof KeyBuffer);
    memset(BlockSumTable, 0x5A, sizeof BlockSumTable);
    SeedRandom(777);
    StartStream();
    // Encrypting 40,000 bytes advances the stream position and takes the key past its first wrap,
    // so the stream state has something to reset.
    std::vector<uint8_t> data = RandomBytes(40000, 3);
    EncryptBuffer(data.data(), (uint32_t)data.size());

    WipeAllSecrets();
    for (size_t i = 0; i < sizeof PasswordBuffer; ++i)
        ASSERT_EQ(PasswordBuffer[i], 0) << "password byte " << i;
    for (size_t i = 0; i < sizeof KeyBuffer; ++i)
        ASSERT_EQ(KeyBuffer[i], 0) << "key byte " << i;
    for (size_t i = 0; i < sizeof BlockSumTable; ++i)
        ASSERT_EQ(BlockSumTable[i], 0) << "table entry " << i;
    EXPECT_EQ(GeneratorState, 0u);
    EXPECT_EQ(StreamChainByte, 0);
    EXPECT_EQ(StreamPosition, 0u);
    EXPECT_EQ(StreamKeyIndex, 0);

    // Only bytes 2 to 5 are wiped; the two fence bytes on each side show that WipeSecret stays
    // within the given length.
    uint8_t fenced[8];
    memset(fenced, 0x77, sizeof fenced);
    WipeSecret(fenced + 2, 4);
    const uint8_t expected[8] = {0x77, 0x77, 0, 0, 0, 0, 0x77, 0x77};
    EXPECT_EQ(memcmp(fenced, expected, sizeof fenced), 0);
}

// Both the host's wide transforms and the byte-at-a-time ones that the 16-bit
// build runs.
struct Transforms {
    const char* name;
    void (*encrypt)(uint8_t*, uint32_t);
    void (*decrypt)(uint8_t*, uint32_t);
};

// GoogleTest finds this overload by argument lookup and prints the name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const Transforms& transforms, std::ostream* out)
{
    *out << transforms.name;
}

class Stream : public ::testing::TestWithParam<Transforms> {
protected:
    // Runs before each parameterized test, because other tests replace or wipe the global key.
    void SetUp() override
    {
        const std::vector<uint8_t> key = RandomBytes(KeyBufferSize, 11);
        memcpy(KeyBuffer, key.data(), KeyBufferSize);
    }

    // Transforms the data from a fresh stream, cut into the given lengths
    // (the rest as one last piece).
    std::vector<uint8_t> Run(void (*transform)(uint8_t*, uint32_t), std::vector<uint8_t> data,
                             const std::vector<uint32_t>& cuts = {})
    {
        // Position, key index and chain byte persist between calls, so without this restart a
        // decryption would carry on from where the encryption ended.
        StartStream();
        uint32_t at = 0;
        for (uint32_t length : cuts) {
            transform(data.data() + at, length);
            at += length;
        }
        // The cuts must not add up to more than the data, or this unsigned subtraction wraps. If
        // they add up exactly, the last call gets length 0. The data was passed by value, so the
        // caller's copy stays intact for comparison.
        transform(data.data() + at, (uint32_t)data.size() - at);
        EXPECT_EQ(StreamPosition, data.size());
        return data;
    }

    std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& data, const std::vector<uint32_t>& cuts = {})
    {
        return Run(GetParam().encrypt, data, cuts);
    }

    std::vector<uint8_t> Decrypt(const std::vector<uint8_t>& data, const std::vector<uint32_t>& cuts = {})
    {
        return Run(GetParam().decrypt, data, cuts);
    }

    // Flips the bits of `mask` at each of ChangedPositions in turn in
    // `input`, runs one direction of the stream over it, and checks every
    // byte against `reference`: at q, with p flipped, they differ by
    // difference(p, q).
    template <typename Difference>
    void CheckOneByteChanged(const std::vector<uint8_t>& input, uint8_t mask,
                             void (*transform)(uint8_t*, uint32_t),
                             const std::vector<uint8_t>& reference, Difference difference);
};

TEST_P(Stream, FollowsTheChainEquation)
{
    const std::vector<uint8_t> plain = RandomBytes(StreamBytes, 5);
    const std::vector<uint8_t> cipher = Encrypt(plain);
    // The first byte has no predecessor, so a fixed initial value takes the place of the previous
    // ciphertext byte.
    uint8_t before = StreamInitialChain;
    for (uint32_t p = 0; p < StreamBytes; ++p) {
        ASSERT_EQ(cipher[p], (uint8_t)(plain[p] ^ before ^ KeyBuffer[p % KeyBufferSize])) << "position " << p;
        before = cipher[p];
    }
    EXPECT_EQ(Decrypt(cipher), plain);

    const std::vector<uint8_t> zeros(StreamBytes, 0);
    const std::vector<uint8_t> keyStream = Encrypt(zeros);
    // With zero plaintext, each output byte is the previous one XOR a key byte, so XORing two
    // neighbours isolates the key byte. Position 32500 is back at key byte 0, and the last
    // position, 1415167 = 43 * 32500 + 17667, uses key byte 17667.
    EXPECT_EQ(keyStream[32500] ^ keyStream[32499], KeyBuffer[0]);
    EXPECT_EQ(keyStream[1415167] ^ keyStream[1415166], KeyBuffer[17667]);
    EXPECT_EQ(keyStream[0], StreamInitialChain ^ KeyBuffer[0]);
}

TEST_P(Stream, RoundTripsAnyLength)
{
    // The lengths lie on both sides of 16 bytes and of one key length, 32500; 100003 wraps the key
    // three times.
    for (uint32_t length : {1u, 2u, 15u, 16u, 17u, 31u, 33u, 32499u, 32500u, 32501u, 100003u}) {
        const std::vector<uint8_t> plain = RandomBytes(length, length);
        EXPECT_EQ(Decrypt(Encrypt(plain)), plain) << "length " << length;
    }
}

TEST_P(Stream, DependsOnlyOnByteOrderNotOnCuts)
{
    // 86 blocks of 16384 cover 1409024 bytes, leaving 6144 for the last piece that Run adds.
    std::vector<uint32_t> blocks(86, 16384);
    std::vector<uint32_t> random;
    std::mt19937 lengths(21);
    for (uint32_t total = 0;;) {
        // About a quarter of the cuts are empty, which tests zero-length calls in the middle of a
        // stream. The check below stops before the total passes the data, as Run requires.
        uint32_t length = lengths() % 4 == 0 ? 0 : lengths() % 40000;
        if (total + length > StreamBytes)
            break;
        random.push_back(length);
        total += length;
    }
    const std::vector<uint8_t> plain = RandomBytes(StreamBytes, 8);
    const std::vector<uint8_t> cipher = Encrypt(plain);
    for (const std::vector<uint32_t>* cuts : {&blocks, &random}) {
        EXPECT_EQ(Encrypt(plain, *cuts), cipher);
        EXPECT_EQ(Decrypt(cipher, *cuts), plain);
    }

    StartStream();
    std::vector<uint8_t> data = plain;
    GetParam().encrypt(data.data(), 40000);
    const uint8_t chain = StreamChainByte;
    const uint16_t keyIndex = StreamKeyIndex;
    // A zero-length call in either direction must leave the chain byte, key index and position
    // alone and must not touch the byte at the pointer it is given.
    GetParam().encrypt(data.data() + 40000, 0);
    GetParam().decrypt(data.data() + 40000, 0);
    EXPECT_EQ(StreamChainByte, chain);
    EXPECT_EQ(StreamKeyIndex, keyIndex);
    EXPECT_EQ(StreamPosition, 40000u);
    EXPECT_EQ(data[40000], plain[40000]);
}

// These are the edges where an error would show: the start, a 16-byte step, a 16384-byte block,
// the key wrap at 32500, and the last byte.
const uint32_t ChangedPositions[] = {0, 1, 15, 16, 16383, 16384, 32499, 32500, 1415167};

template <typename Difference>
void Stream::CheckOneByteChanged(const std::vector<uint8_t>& input, uint8_t mask,
                                 void (*transform)(uint8_t*, uint32_t),
                                 const std::vector<uint8_t>& reference, Difference difference)
{
    for (uint32_t p : ChangedPositions) {
        std::vector<uint8_t> changed = input;
        changed[p] ^= mask;
        const std::vector<uint8_t> result = Run(transform, changed);
        for (uint32_t q = 0; q < StreamBytes; ++q)
            ASSERT_EQ(result[q] ^ reference[q], difference(p, q)) << "changed at " << p << ", position " << q;
    }
}

TEST_P(Stream, ChangedCiphertextSpoilsTwoBytes)
{
    const std::vector<uint8_t> plain = RandomBytes(StreamBytes, 9);
    CheckOneByteChanged(Encrypt(plain), 0x81, GetParam().decrypt, plain, [](uint32_t p, uint32_t q) {
        return (q == p || q == p + 1) ? 0x81 : 0;
    });
}

TEST_P(Stream, ChangedPlaintextChangesAllLaterCiphertext)
{
    const std::vector<uint8_t> plain = RandomBytes(StreamBytes, 10);
    CheckOneByteChanged(plain, 0x5A, GetParam().encrypt, Encrypt(plain),
                        [](uint32_t p, uint32_t q) { return q < p ? 0 : 0x5A; });
}

// The last argument turns each name into the test's suffix, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Paths, Stream,
    ::testing::Values(Transforms{"host", EncryptBuffer, DecryptBuffer},
                      Transforms{"portable", EncryptBufferPortable, DecryptBufferPortable}),
    [](const ::testing::TestParamInfo<Transforms>& info) { return std::string(info.param.name); });

// The whole stream of a floppy under a derived key: the same digest as the
// Python cipher gives, so the two cannot drift apart.
TEST(Stream, GivesKnownCiphertext)
{
    // This is a plain test without the fixture, so SetUp does not run and the key comes from the
    // password below.
    std::vector<uint8_t> data(StreamBytes);
    for (uint32_t p = 0; p < StreamBytes; ++p)
        data[p] = (uint8_t)((p * 7) ^ (p >> 8) ^ (p >> 16));
    DeriveFrom("vaultix");
    StartStream();
    // The stream is restarted once and then fed in 87 calls, the last of 6144 bytes, so the digest
    // also depends on state carrying over between calls.
    for (uint32_t at = 0; at < StreamBytes; at += 16384)
        EncryptBuffer(data.data() + at, StreamBytes - at < 16384 ? StreamBytes - at : 16384);
    EXPECT_EQ(Digest(data.data(), StreamBytes), 0x6051d3e3e193ff4eULL);
}

}  // namespace
