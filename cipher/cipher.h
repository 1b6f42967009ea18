// The cipher: the key schedule with its generator, and the chained stream
// transform that enciphers a floppy's contents as one byte stream. cipher/
// calls platform/ alone; the password comes in as DeriveKey's argument.
#ifndef VAULTIX_CIPHER_H
#define VAULTIX_CIPHER_H

#include <stddef.h>
#include <stdint.h>

enum { KeyBufferSize = 32500, BlockSumTableSize = 1626 };
extern uint8_t KeyBuffer[KeyBufferSize];
extern uint8_t BlockSumTable[BlockSumTableSize];

void SeedRandom(uint16_t seed);
uint16_t NextRandom();
// Fills KeyBuffer from a password (up to 30 characters, then a zero byte:
// 31 bytes, as PasswordBuffer holds it) and sets its first 30 bytes to zero.
void DeriveKey(uint8_t* password);

// The initial chain values of the key schedule and of the stream transform
// that DeriveKey and the stream use: this build's own (cipherstate.h),
// unless restoring opened a floppy of another build under other ones.
extern uint8_t ScheduleChainValue;
extern uint8_t StreamChainValue;

void StartStream();
// Sets the stream to go on at a byte position whose ciphertext byte before
// it is *before (0 at position 0: the stream's start). Any run of the stream
// can thus be transformed on its own.
void ResumeStream(uint32_t position, const uint8_t* before);
// Decrypts a piece that stands at a stream position after the ciphertext
// byte *before (0 at position 0), leaving the stream's own state alone.
void DecryptPiece(uint8_t* data, uint16_t length, uint32_t position, const uint8_t* before);
void EncryptBuffer(uint8_t* buffer, uint32_t length);
void DecryptBuffer(uint8_t* buffer, uint32_t length);

// Clears memory that held secrets; the compiler cannot drop it.
void WipeSecret(void* memory, size_t length);
// Clears every piece of key material the cipher holds: the key, the
// schedule's table and generator, the stream's state.
void WipeKeyMaterial();

#endif
