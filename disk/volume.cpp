// The drive of a letter, the free bytes of free-space figures, and the
// standard boot sector.
#include "disk/disk.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"

uint8_t DriveNumberOf(char driveLetter) {
    return (driveLetter == 'A' || driveLetter == 'a') ? 0 : 1;
}

uint32_t FreeBytes(const DiskFreeSpace* space) {
    return (uint32_t)space->availableClusters * space->bytesPerSector *
           space->sectorsPerCluster;
}

// The first 70 bytes of the standard boot sector: the jump to the boot code
// at 62, the name of the system that wrote it, the parameters, the extended
// fields with serial number 0, and the boot code, which waits for a key
// (INT 16h) and boots again (INT 19h): a machine started from this floppy
// goes on to its next disk once the floppy is taken out.
static const uint8_t StandardBootStart[] = {
    0xEB, 0x3C, 0x90, 'V', 'A', 'U', 'L', 'T', 'I', 'X', ' ',
    SectorSize & 0xFF, SectorSize >> 8, StandardSectorsPerCluster,
    StandardReservedSectors, 0, StandardFatCount, StandardRootEntries, 0,
    DiskSectors & 0xFF, DiskSectors >> 8, StandardMediaDescriptor, StandardFatSectors, 0,
    SectorsPerTrack, 0, DiskHeads, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0x29, 0, 0, 0, 0,
    'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' ', 'F', 'A', 'T', '1', '2', ' ', ' ', ' ',
    0x31, 0xC0, 0xCD, 0x16, 0xCD, 0x19, 0xEB, 0xFE};
static_assert(sizeof StandardBootStart == 70, "the boot code ends at 70");

void BuildStandardBootSector(uint8_t* sector) {
    memset(sector, 0, SectorSize);
    memcpy(sector, StandardBootStart, sizeof StandardBootStart);
    sector[SectorSize - 2] = 0x55;
    sector[SectorSize - 1] = 0xAA;
}
