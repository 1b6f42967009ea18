// Stand-ins for the floppy's file system and the disk services until their
// real bodies are built: every call fails, so nothing touches a disk.
#include "platform/platform.h"
#include "platform/posix/posix.h"

// Gives the floppy calls weak fallbacks that share no state; the linker drops one wherever an
// ordinary definition of the same function is linked in, as floppyfs.cpp supplies for the file
// calls.
__attribute__((weak)) FloppyFile* FloppyOpen(uint8_t, const char*, const char*) { return 0; }
// A count of 0 is also what a read at the end of a file gives, so it alone does not tell the
// caller of a failure.
__attribute__((weak)) uint32_t FloppyRead(FloppyFile*, void*, uint32_t) { return 0; }
__attribute__((weak)) uint32_t FloppyWrite(FloppyFile*, const void*, uint32_t) { return 0; }
__attribute__((weak)) int FloppySeek(FloppyFile*, int32_t, int) { return -1; }
__attribute__((weak)) int32_t FloppyTell(FloppyFile*) { return -1; }
__attribute__((weak)) int FloppyClose(FloppyFile*) { return -1; }
__attribute__((weak)) int FloppyDelete(uint8_t, const char*) { return -1; }
__attribute__((weak)) int FloppyExists(uint8_t, const char*) { return 0; }

// Nonzero means failure: LoadFloppyVolume stops on it before parsing its buffer, which stays
// unfilled.
__attribute__((weak)) int AbsoluteRead(uint8_t, uint16_t, uint32_t, void*) { return -1; }
__attribute__((weak)) int AbsoluteWrite(uint8_t, uint16_t, uint32_t, const void*) { return -1; }
__attribute__((weak)) uint8_t BiosReset(uint8_t) { return 0x80; }
__attribute__((weak)) uint8_t BiosReadSectors(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, void*) {
    return 0x80;
}
__attribute__((weak)) uint8_t BiosWriteSectors(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t,
                                               const void*) {
    return 0x80;
}
__attribute__((weak)) void GetDiskFreeSpace(uint8_t, DiskFreeSpace* space) {
    NoticeBreak();
    // No status is returned, so failure shows only in these fields; free space works out as 0xFFFF
    // * 0 * 0 = 0 bytes.
    space->sectorsPerCluster = 0xFFFF;
    space->availableClusters = 0;
    space->bytesPerSector = 0;
    space->totalClusters = 0;
}
