// Internal interface between the pieces of the Linux platform layer.
#ifndef VAULTIX_POSIX_H
#define VAULTIX_POSIX_H

#include <stdint.h>

// ---------------------------------------------------------------- breaks (break.cpp)
// Runs the installed Control-Break handler when a break is pending and the
// operating system's checking is on. Called where DOS would notice a break:
// file, free-space and standard-output services.
void NoticeBreak();
// Runs the handler for a pending break whatever the checking: the key-waiting
// test and key reads.
void NoticeBreakAlways();

// ---------------------------------------------------------------- drives (drives.cpp)
// The descriptor of the floppy in drive 0 (A:) or 1 (B:), opened on first
// use; -1 when it cannot be opened (the reason is already on standard error).
int FloppyDescriptor(uint8_t drive);

// ---------------------------------------------------------------- floppy files (floppyfs.cpp)
// Files in the root directory of the FAT12 volume in a drive, reached only
// through AbsoluteRead and AbsoluteWrite. Names are the part after "A:\".
struct FloppyFile;
// Modes as OpenStream takes them: "rb", "wb", "r+b", "w", "wbx".
FloppyFile* FloppyOpen(uint8_t drive, const char* name, const char* mode);
uint32_t FloppyRead(FloppyFile* file, void* buffer, uint32_t length);
uint32_t FloppyWrite(FloppyFile* file, const void* buffer, uint32_t length);
int FloppySeek(FloppyFile* file, int32_t offset, int origin);
int32_t FloppyTell(FloppyFile* file);
// Writes the directory entry and FATs; 0 on success. Frees the file.
int FloppyClose(FloppyFile* file);
int FloppyDelete(uint8_t drive, const char* name);
int FloppyExists(uint8_t drive, const char* name);

#endif
