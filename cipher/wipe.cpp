// Clearing of secrets: the key material and the stream state.
#include "cipher/cipher.h"
#include "cipher/cipherstate.h"

// The stores go through a volatile pointer, so the compiler must make every
// one of them even when nothing reads the memory afterwards.
void WipeSecret(void* memory, size_t length)
{
    volatile uint8_t* byte = (volatile uint8_t*)memory;
    while (length--)
        *byte++ = 0;
}

void WipeKeyMaterial()
{
    WipeSecret(KeyBuffer, sizeof KeyBuffer);
    WipeSecret(BlockSumTable, sizeof BlockSumTable);
    WipeSecret(&GeneratorState, sizeof GeneratorState);
    WipeSecret(&StreamChainByte, sizeof StreamChainByte);
    WipeSecret(&StreamPosition, sizeof StreamPosition);
    WipeSecret(&StreamKeyIndex, sizeof StreamKeyIndex);
}
