// The cipher's internal state and constants, shared by the key schedule, the
// stream transform and the wipe.
#ifndef VAULTIX_CIPHERSTATE_H
#define VAULTIX_CIPHERSTATE_H

#include <stdint.h>

// The initial chain values of the key schedule and of the stream transform.
// Both are part of the disk format: a floppy can only be restored by a build
// with the values that secured it, so changing either makes every secured
// floppy unreadable to the other builds. Both builds use these same values;
// restoring also tries the others (otherbuild/otherbuild.h).
enum {
    ScheduleInitialChain = 0xA7,
    StreamInitialChain = 0x3C
};

// The run of the stream: its chain byte (the previous ciphertext byte), the
// number of bytes transformed since StartStream, and the KeyBuffer index of
// the next byte, kept beside the position so that no byte needs a division.
extern uint8_t StreamChainByte;
extern uint32_t StreamPosition;
extern uint16_t StreamKeyIndex;

// The generator's state; only DeriveKey draws from it.
extern uint32_t GeneratorState;

// The byte-at-a-time transforms that the 16-bit build runs as EncryptBuffer
// and DecryptBuffer. The host build has wider ones and keeps these to check
// them against.
void EncryptBufferPortable(uint8_t* buffer, uint32_t length);
void DecryptBufferPortable(uint8_t* buffer, uint32_t length);

#endif
