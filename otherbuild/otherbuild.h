// Floppies secured by another build of the format. The key is the password
// with the two initial chain values, the key schedule's and the stream's,
// that each build fixes. Where nothing opens under this build's values,
// restoring tries the password under each of the 256 schedule values, the
// stream's solved from the FAT head (the first image byte decrypts to F0);
// a key opens the floppy when the five other FAT-head bytes decrypt right
// (2^-40 per wrong key), sectors 1 to 32 decrypt to a FAT12 system area
// and the state read under it opens. A floppy whose restoring was cut off
// above sector 114 has lost its FAT heads: the forward scan runs under all
// 256 keys side by side, where the platform gives the memory (Linux), and
// a key opens it by the run of restored sectors that restoring leaves.
//
// otherbuild/ calls state/ (the reading and the decider), cipher/, disk/
// and frame/; restoring alone calls it.
#ifndef VAULTIX_OTHERBUILD_H
#define VAULTIX_OTHERBUILD_H

#include <stdint.h>

#include "state/state.h"

// Under the key in KeyBuffer: where the FAT heads open beyond their first
// byte under another stream value that opens sectors 1 to 32 as FAT12,
// sets StreamChainValue to it and gives non-zero. Uses SectorBuffer;
// writes nothing.
int SolveStreamValue(uint8_t drive);

// Tries the typed password (31 bytes) under the other values: 1 when a key
// opened the floppy by its FAT heads, 2 when by the scan (this build's
// stream value stays), 0 when none did. The key that opened stays in
// KeyBuffer with its values and the state read under it in status;
// otherwise this build's values and status as it was. Clears
// PasswordBuffer. Uses SectorBuffer; writes nothing.
int OpenUnderAnotherBuild(uint8_t drive, const uint8_t* typed, FloppyStatus* status);

#endif
