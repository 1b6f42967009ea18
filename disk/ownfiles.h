// The floppy's files kept by the program itself, for a DOS whose own view
// of the floppy cannot be trusted or refreshed from inside the program (one
// that read the boot sector once, when the image was mounted).
//
// A FAT12 volume in the root directory only, and only what securing and
// restoring need of it: the free clusters, and one file at a time created,
// written, read back and deleted. It writes what a DOS kernel writes for
// the same calls: clusters taken from 2 upward, both FATs alike, a new entry
// in the first free or deleted slot with the archive attribute and the
// write date and time, and a last sector whose unused tail keeps what the
// sector held before. Every transfer is a guarded one, so a failure asks
// the retry prompt and its end ends the run.
//
// No buffer of its own: the FAT and one scratch sector sit at the end of
// SectorBuffer, from FatWorkOffset on, while the layer is in use; the rest
// of SectorBuffer and KeyBuffer stay the caller's.
#ifndef VAULTIX_OWNFILES_H
#define VAULTIX_OWNFILES_H

#include <stdint.h>

#include "frame/frame.h"

// Set where DOS could not read a busy floppy's sector 0 and the BIOS could:
// once the mark is off, a DOS that has no drive for the floppy at all (a
// BIOS drive alone) leaves its files to the program's own services too.
extern uint8_t DosMissedBusyFloppy;

enum {
    FatRoomSectors = 12,  // the largest FAT taken: a 1.44MB volume's has 9
    FatWorkOffset = SectorBufferSize - (FatRoomSectors + 1) * 512
};

struct DiskFreeSpace;
// The free space of the floppy in the drive (0 = A:), with the figures of
// DOS's free-space query: from DOS, or read from the floppy by this layer
// once OwnFloppyFiles is set. 0xFFFF sectors per cluster when it holds no
// volume that the layer takes.
void QueryFloppyFreeSpace(uint8_t drive, DiskFreeSpace* space);

// Names are 8.3 in capitals ("0.1", "VAULTIX.EXE"). Each returns 0 on
// success.
// Creates the file new and empty, in place of one of the same name.
int CreateFatFile(uint8_t drive, const char* name);
// Opens an existing file for reading and for writing within its length.
int OpenFatFile(uint8_t drive, const char* name);
// The length of the file opened or created last.
uint32_t FatFileLength();
// Writes at a byte position of the file opened or created last, growing it
// by free clusters where it must; non-zero when the volume is full.
int WriteFatFile(uint32_t position, const uint8_t* data, uint32_t length);
// Reads from a byte position; the count read, short at the end of the file.
uint32_t ReadFatFile(uint32_t position, uint8_t* data, uint32_t length);
// Writes the FATs and the file's directory entry.
int CloseFatFile();
// Deletes the file: its clusters freed, its entry marked deleted.
int DeleteFatFile(uint8_t drive, const char* name);

#endif
