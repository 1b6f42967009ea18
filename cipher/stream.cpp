// The chained stream transform: a floppy's contents enciphered as one byte
// stream, each byte combined with its key byte and the ciphertext before it.
#include "platform/platform.h"

#include "cipher/cipher.h"
#include "cipher/cipherstate.h"

uint8_t StreamChainByte;
uint32_t StreamPosition;
uint16_t StreamKeyIndex;
uint8_t StreamChainValue = StreamInitialChain;

void StartStream()
{
    StreamChainByte = StreamChainValue;
    StreamPosition = 0;
    StreamKeyIndex = 0;
}

void ResumeStream(uint32_t position, const uint8_t* before)
{
    StreamChainByte = before != 0 ? *before : StreamChainValue;
    StreamPosition = position;
    StreamKeyIndex = (uint16_t)(position % KeyBufferSize);
}

void DecryptPiece(uint8_t* data, uint16_t length, uint32_t position, const uint8_t* before)
{
    uint8_t chain = before != 0 ? *before : StreamChainValue;
    uint16_t keyIndex = (uint16_t)(position % KeyBufferSize);
    for (uint16_t n = 0; n < length; ++n) {
        uint8_t cipher = data[n];
        data[n] = (uint8_t)(cipher ^ chain ^ KeyBuffer[keyIndex]);
        chain = cipher;
        if (++keyIndex == KeyBufferSize)
            keyIndex = 0;
    }
}

// Transforms a run of bytes whose key bytes lie side by side in KeyBuffer,
// from the chain byte before the run; gives the chain byte after it.
typedef uint8_t (*TransformRun)(uint8_t* data, const uint8_t* key, uint32_t length,
                                uint8_t chain);

// Cuts the buffer where the key index wraps, so that no byte needs a
// division and each run reads its key bytes in one stretch.
static inline void TransformStream(uint8_t* buffer, uint32_t length, TransformRun transform)
{
    uint8_t chain = StreamChainByte;
    uint16_t keyIndex = StreamKeyIndex;
    StreamPosition += length;
    while (length != 0) {
        uint32_t run = KeyBufferSize - keyIndex;
        if (run > length)
            run = length;
        chain = transform(buffer, KeyBuffer + keyIndex, run, chain);
        buffer += run;
        length -= run;
        keyIndex = (uint16_t)(keyIndex + run);
        if (keyIndex == KeyBufferSize)
            keyIndex = 0;
    }
    StreamChainByte = chain;
    StreamKeyIndex = keyIndex;
}

static uint8_t EncryptRunPortable(uint8_t* data, const uint8_t* key, uint32_t length,
                                  uint8_t chain)
{
    for (uint32_t n = 0; n < length; ++n) {
        chain = (uint8_t)(data[n] ^ chain ^ key[n]);
        data[n] = chain;
    }
    return chain;
}

static uint8_t DecryptRunPortable(uint8_t* data, const uint8_t* key, uint32_t length,
                                  uint8_t chain)
{
    for (uint32_t n = 0; n < length; ++n) {
        uint8_t cipher = data[n];
        data[n] = (uint8_t)(cipher ^ chain ^ key[n]);
        chain = cipher;
    }
    return chain;
}

void EncryptBufferPortable(uint8_t* buffer, uint32_t length)
{
    TransformStream(buffer, length, EncryptRunPortable);
}

void DecryptBufferPortable(uint8_t* buffer, uint32_t length)
{
    TransformStream(buffer, length, DecryptRunPortable);
}

#if defined(__x86_64__)
// The host moves 16 bytes at a time in SSE registers.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// Each byte XORed with all the bytes before it in the vector, in four
// doubling steps.
static inline Bytes16 PrefixXor(Bytes16 x)
{
    const Bytes16 zero = {0};
    x ^= __builtin_shuffle(x, zero, (Bytes16){16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    x ^= __builtin_shuffle(x, zero, (Bytes16){16, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    x ^= __builtin_shuffle(x, zero, (Bytes16){16, 16, 16, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    x ^= __builtin_shuffle(x, zero, (Bytes16){16, 16, 16, 16, 16, 16, 16, 16, 0, 1, 2, 3, 4, 5, 6, 7});
    return x;
}

static inline Bytes16 SpreadLastByte(Bytes16 x)
{
    return __builtin_shuffle(x, (Bytes16){15, 15, 15, 15, 15, 15, 15, 15,
                                          15, 15, 15, 15, 15, 15, 15, 15});
}

// The ciphertext is the running XOR of plaintext ^ key, started from the
// chain byte. Each vector's own running XOR does not depend on the vectors
// before it; they only add the XOR of everything earlier, spread over all
// bytes, which is carried on from vector to vector with one XOR.
static uint8_t EncryptRunWide(uint8_t* data, const uint8_t* key, uint32_t length,
                              uint8_t chain)
{
    Bytes16 carry = {0};
    carry += chain;
    uint32_t n = 0;
    for (; n + 32 <= length; n += 32) {
        Bytes16 m0, k0, m1, k1;
        memcpy(&m0, data + n, 16);
        memcpy(&k0, key + n, 16);
        memcpy(&m1, data + n + 16, 16);
        memcpy(&k1, key + n + 16, 16);
        Bytes16 x0 = PrefixXor(m0 ^ k0);
        Bytes16 x1 = PrefixXor(m1 ^ k1);
        Bytes16 spread0 = SpreadLastByte(x0);
        Bytes16 c0 = x0 ^ carry;
        Bytes16 c1 = x1 ^ spread0 ^ carry;
        memcpy(data + n, &c0, 16);
        memcpy(data + n + 16, &c1, 16);
        carry ^= spread0 ^ SpreadLastByte(x1);
    }
    return EncryptRunPortable(data + n, key + n, length - n, carry[0]);
}

// Each plaintext byte needs only two ciphertext bytes. Working from the end
// backwards, the byte before each vector is still ciphertext when it is read.
static uint8_t DecryptRunWide(uint8_t* data, const uint8_t* key, uint32_t length,
                              uint8_t chain)
{
    uint8_t last = data[length - 1];
    uint32_t n = length;
    while (n > 16) {
        n -= 16;
        Bytes16 cipher, before, k;
        memcpy(&cipher, data + n, 16);
        memcpy(&before, data + n - 1, 16);
        memcpy(&k, key + n, 16);
        cipher ^= before ^ k;
        memcpy(data + n, &cipher, 16);
    }
    DecryptRunPortable(data, key, n, chain);
    return last;
}

void EncryptBuffer(uint8_t* buffer, uint32_t length)
{
    TransformStream(buffer, length, EncryptRunWide);
}

void DecryptBuffer(uint8_t* buffer, uint32_t length)
{
    TransformStream(buffer, length, DecryptRunWide);
}
#else
void EncryptBuffer(uint8_t* buffer, uint32_t length)
{
    EncryptBufferPortable(buffer, length);
}

void DecryptBuffer(uint8_t* buffer, uint32_t length)
{
    DecryptBufferPortable(buffer, length);
}
#endif
