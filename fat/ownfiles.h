// The floppy's files kept by the program itself: on Linux, and under a DOS
// whose own view of the floppy cannot be trusted or refreshed from inside
// the program (one that read the boot sector once, when the image was
// mounted). The floppy-file interface (fat/floppyfiles.h) reaches them.
//
// A FAT12 volume in the root directory only, and only what securing and
// restoring need of it: the free clusters, and one file at a time created,
// written, read back and deleted. It lays files out as a DOS kernel does:
// clusters taken from 2 upward, all FATs alike, a new entry in the first
// free or deleted slot with the archive attribute and the write date and
// time. A sector that a write reaches past the file's end is written
// without being read, zeros (or the caller's room) after the file's last
// byte. The volume is read
// afresh at every call that opens, creates or deletes a file or counts free
// space, so nothing of an earlier disk is kept across a disk change, unless
// the caller holds the files (HoldFatFiles). A failed transfer fails the
// call: the caller's message tells what could not be done.
//
// No buffer of its own: a scratch sector, the FAT and the directory sector
// of the file in use sit at the end of SectorBuffer, from FatWorkOffset on,
// while the layer is in use (from a create or open to the close); the rest
// of SectorBuffer and KeyBuffer stay the caller's.
#ifndef VAULTIX_OWNFILES_H
#define VAULTIX_OWNFILES_H

#include <stdint.h>

#include "fat/fat12.h"
#include "frame/frame.h"

enum {
    FatRoomSectors = FloppyFatMaxSectors,
    FatWorkOffset = SectorBufferSize - (FatRoomSectors + 2) * SectorSize
};

// While held, the volume read by the first call is kept for the calls
// after it, with the directory sector last used: the caller vouches that
// nothing else reaches the floppy or the layer's part of SectorBuffer
// meanwhile. Holding or releasing forgets what was kept.
void HoldFatFiles(int held);

struct DiskFreeSpace;
// The free space of the floppy in the drive (0 = A:), with the figures of
// DOS's free-space query; 0xFFFF sectors per cluster when it holds no
// volume that the layer takes.
void OwnFreeSpace(uint8_t drive, DiskFreeSpace* space);

// Names are 8.3 in capitals ("0.1", "VAULTIX.EXE"), on the floppy in the
// drive of the letter as typed. Each returns 0 on success.
// Creates the file new and empty, in place of one of the same name (not
// a directory, nor a read-only file).
int CreateFatFile(char driveLetter, const char* name);
// Opens an existing file for reading and for writing within its length;
// writable is DOS's question whether it may be written, which the layer
// never refuses.
int OpenFatFile(char driveLetter, const char* name, int writable);
int FatFileExists(char driveLetter, const char* name);
// The length of the file opened or created last.
uint32_t FatFileLength();
// Writes at a byte position of the file opened or created last, growing it
// by free clusters where it must; non-zero when the volume is full or a
// transfer failed.
int WriteFatFile(uint32_t position, const uint8_t* data, uint32_t length);
// Reads from a byte position; the count read, short at the end of the file,
// 0 where its chain is damaged or a transfer failed.
uint32_t ReadFatFile(uint32_t position, uint8_t* data, uint32_t length);
// The same where data has room for `room` bytes (at least length): the
// part of a sector that ends the call may then move whole through data, in
// the transfer of the sectors before it. A write past the file's end takes
// the bytes after length, to that sector's end, as the sector's tail.
int WriteFatFileInRoom(uint32_t position, const uint8_t* data, uint32_t length, uint32_t room);
uint32_t ReadFatFileInRoom(uint32_t position, uint8_t* data, uint32_t length, uint32_t room);
// A created file: writes the FATs, then its directory entry. A file opened
// has nothing to write.
int CloseFatFile();
// Deletes the file: its entry marked deleted, then its clusters freed.
int DeleteFatFile(char driveLetter, const char* name);
// Drops the file created last before its close: its clusters free again
// in the FAT held, and nothing written unless the create replaced a file
// on the disk, which is then deleted as DeleteFatFile deletes it.
int DiscardFatFile(char driveLetter, const char* name);

#endif
