// Disk access: the guarded sector transfer of the long sector loops. disk/
// holds the transfers, the guarded I/O, the layout of a secured floppy
// (layout.h) and the map of the shared buffers (buffers.h); it calls
// frame/, cipher/ (buffer sizes) and platform/.
#ifndef VAULTIX_DISK_H
#define VAULTIX_DISK_H

#include <stdint.h>

enum TransferDirection { TransferRead, TransferWrite };

// Non-zero when the floppy's sectors move through the BIOS sector services
// instead of DOS's absolute transfers: where those report success and move
// nothing (a DOS with its own view of a mounted image), the whole run.
extern uint8_t TransferThroughBios;
// FloppyChanged, FloppyLeftBusy, FloppyLeftRestored and DosViewBypassed,
// which the exit routine reads, are frame/'s (frame.h).

// One transfer, DOS absolute or BIOS as TransferThroughBios says; 0 on
// success.
int PerformTransfer(TransferDirection direction, uint8_t drive, uint32_t firstSector,
                    uint16_t count, uint8_t* buffer);

// The number of retry prompts shown so far: at a prompt the user may put
// another floppy in, so what was read of the floppy before one is not
// taken for what it holds after.
extern uint16_t TransferPrompts;

// Performs the transfer; on failure asks the user to retry or abort.
// Returns only once the transfer has succeeded; every other outcome ends
// the run.
void GuardedTransfer(TransferDirection direction, uint8_t drive, uint32_t firstSector,
                     uint16_t count, uint8_t* buffer);

// A guarded write that is durable on the floppy when it returns: in the
// phases that rewrite the floppy in place no transfer starts before the one
// before it is on the medium, so a cut leaves at most one transfer torn.
void WriteDurably(uint8_t drive, uint32_t firstSector, uint16_t count, uint8_t* buffer);

struct DiskFreeSpace;

// Fills the 512 bytes at sector with the boot sector of a standard 1.44MB
// volume, no serial number and no label, whose boot code waits for a key
// and boots again: what takes the place of a boot sector that can no
// longer be read.
void BuildStandardBootSector(uint8_t* sector);

// 0 for drive A (the letter as typed, either case), 1 for drive B.
uint8_t DriveNumberOf(char driveLetter);
// The free bytes that free-space figures state, computed in 32 bits.
uint32_t FreeBytes(const DiskFreeSpace* space);

#endif
