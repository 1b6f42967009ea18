// The key schedule: the generator, and DeriveKey, which turns the typed
// password into the 32,500 bytes of KeyBuffer.
#include "cipher/cipher.h"
#include "cipher/cipherstate.h"

uint8_t KeyBuffer[KeyBufferSize];
uint8_t BlockSumTable[BlockSumTableSize];
uint32_t GeneratorState;
uint8_t ScheduleChainValue = ScheduleInitialChain;

enum {
    PasswordCharacters = 30,
    SeedSumBytes = 4096,
    BlockRunBytes = 20,
    BlockRuns = KeyBufferSize / BlockRunBytes
};

void SeedRandom(uint16_t seed)
{
    GeneratorState = seed;
}

// Every key byte depends on this exact generator, so it is spelled out here
// and never taken from a platform.
uint16_t NextRandom()
{
    GeneratorState = GeneratorState * 0x015A4E35UL + 1;
    return (uint16_t)((GeneratorState >> 16) & 0x7FFF);
}

// The password mixed with itself along two cursors: one cycles through the
// typed bytes and the terminating zero, the other through the typed bytes.
static void MixPassword(const uint8_t* password, uint16_t length)
{
    uint8_t chain = ScheduleChainValue;
    uint16_t cursor = 0;
    uint16_t typed = 0;
    for (uint16_t i = 0; i < KeyBufferSize; ++i) {
        chain = (uint8_t)(password[cursor] ^ chain ^ password[typed]);
        KeyBuffer[i] = chain;
        if (++cursor > length)
            cursor = 0;
        if (++typed == length)
            typed = 0;
    }
}

// A mask from the generator, seeded from the buffer's own first 4,096 bytes.
static void MaskWithGenerator()
{
    uint32_t sum = 0;
    for (uint16_t i = 0; i < SeedSumBytes; ++i)
        sum += KeyBuffer[i];
    SeedRandom((uint16_t)(sum & 0xFFFF));
    for (uint16_t i = 0; i < KeyBufferSize; ++i)
        KeyBuffer[i] ^= (uint8_t)(NextRandom() >> 7);
}

// The average of each run of 20 bytes; the table's last entry stays zero.
static void AverageBlocks()
{
    const uint8_t* run = KeyBuffer;
    for (uint16_t b = 0; b < BlockRuns; ++b) {
        uint16_t sum = 0;
        for (uint16_t n = 0; n < BlockRunBytes; ++n)
            sum += run[n];
        BlockSumTable[b] = (uint8_t)(sum / BlockRunBytes);
        run += BlockRunBytes;
    }
    BlockSumTable[BlockRuns] = 0;
}

// The buffer chained with the table, whose cycle of 1,626 entries drifts
// against the buffer's 32,500 bytes.
static void MixTable()
{
    uint8_t chain = KeyBuffer[1];
    uint16_t t = 0;
    for (uint16_t i = 0; i < KeyBufferSize; ++i) {
        chain = (uint8_t)(BlockSumTable[t] ^ chain ^ KeyBuffer[i]);
        KeyBuffer[i] = chain;
        if (++t == BlockSumTableSize)
            t = 0;
    }
}

void DeriveKey(uint8_t* password)
{
    uint16_t length = 0;
    while (length < PasswordCharacters && password[length] != 0)
        ++length;
    // Password entry never gives an empty password; should one come, its
    // zero byte stands as the one character rather than a cursor running
    // off the buffer.
    if (length == 0)
        length = 1;

    MixPassword(password, length);
    MaskWithGenerator();
    AverageBlocks();
    MixTable();

    // Only KeyBuffer outlives the derivation: the table and the generator's
    // state would tell an observer about the key.
    WipeSecret(password, PasswordCharacters);
    WipeSecret(BlockSumTable, sizeof BlockSumTable);
    WipeSecret(&GeneratorState, sizeof GeneratorState);
}
