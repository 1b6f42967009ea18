// The key schedule's key found from differences of neighbouring key bytes:
// found exactly for every password length and chain value, and never a key
// that is not the password's.
#include <gtest/gtest.h>
#include <string.h>

#include "cipher/cipher.h"
#include "recover/recover.h"

namespace {

uint32_t Lcg(uint32_t* state)
{
    *state = *state * 1103515245u + 12345u;
    return *state >> 16;
}

// The key of a password under a chain value, as securing derives it.
void KeyOf(const char* password, uint8_t chain, uint8_t* key)
{
    uint8_t saved = ScheduleChainValue;
    ScheduleChainValue = chain;
    uint8_t typed[31] = {0};
    memcpy(typed, password, strlen(password));
    DeriveKey(typed);
    memcpy(key, KeyBuffer, KeyBufferSize);
    ScheduleChainValue = saved;
}

struct Evidence {
    uint8_t diff[KeyBufferSize];
    uint8_t diffKnown[KeyBufferSize];
    uint8_t key[KeyBufferSize];
    uint8_t certain[KeyBufferSize];
};

// The differences of the key within runs of 512 known bytes at places a
// generator picks, as sectors of one fill would give them.
void RunsOf(const uint8_t* key, unsigned runs, uint32_t seed, Evidence* e)
{
    memset(e, 0, sizeof *e);
    for (unsigned n = 0; n < runs; ++n) {
        uint32_t start = Lcg(&seed) % (KeyBufferSize - 512);
        for (uint32_t q = start + 1; q < start + 512; ++q) {
            e->diff[q] = (uint8_t)(key[q] ^ key[q - 1]);
            e->diffKnown[q] = 1;
        }
    }
}

TEST(RecoverSchedule, FindsThePasswordsKeyExactly)
{
    static const struct {
        const char* password;
        uint8_t chain;
        unsigned runs;
    } cases[] = {
        // Lengths 1 and 2 leave a password byte without an equation (their
        // mix repeats with the table's cycle); 30 is the longest; another
        // build's chain value; a little evidence (four sectors' worth).
        {"x", 0xA7, 8},
        {"Mg", 0xA7, 8},
        {"lost and gone", 0xA7, 8},
        {"abcdefghijklmnopqrstuvwxyz0123", 0xA7, 8},
        {"other build", 0x11, 8},
        {"four runs only", 0xA7, 4},
    };
    static uint8_t key[KeyBufferSize], derived[KeyBufferSize];
    static Evidence e;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        KeyOf(c.password, c.chain, key);
        RunsOf(key, c.runs, 7, &e);
        // The FAT heads' key bytes as the structure decides them.
        for (uint32_t q : {1u, 2u, 4608u}) {
            e.key[q] = key[q];
            e.certain[q] = 1;
        }
        ASSERT_TRUE(KeyFromSchedule(e.diff, e.diffKnown, e.key, e.certain, derived));
        EXPECT_EQ(memcmp(derived, key, KeyBufferSize), 0);
    }
}

TEST(RecoverSchedule, TakesNoKeyThatIsNotThePasswords)
{
    static uint8_t key[KeyBufferSize], derived[KeyBufferSize];
    static Evidence e;
    // A key that no password gives.
    uint32_t state = 3;
    for (uint32_t q = 0; q < KeyBufferSize; ++q)
        key[q] = (uint8_t)Lcg(&state);
    RunsOf(key, 8, 11, &e);
    EXPECT_FALSE(KeyFromSchedule(e.diff, e.diffKnown, e.key, e.certain, derived));

    // The password's key, but a structure byte that says otherwise.
    KeyOf("lost and gone", 0xA7, key);
    RunsOf(key, 8, 11, &e);
    e.key[2] = (uint8_t)(key[2] ^ 0x20);
    e.certain[2] = 1;
    EXPECT_FALSE(KeyFromSchedule(e.diff, e.diffKnown, e.key, e.certain, derived));

    // A fifth of the differences off by the XOR of a fill (a sector of
    // spaces read as blank at one byte and not at its neighbour): fewer
    // than 90% agree, whatever the equations give.
    RunsOf(key, 8, 11, &e);
    unsigned n = 0;
    for (uint32_t q = 1; q < KeyBufferSize; ++q)
        if (e.diffKnown[q] && n++ % 5 == 0)
            e.diff[q] ^= 0x20;
    EXPECT_FALSE(KeyFromSchedule(e.diff, e.diffKnown, e.key, e.certain, derived));
}

}  // namespace
