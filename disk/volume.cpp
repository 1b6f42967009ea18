// The volume that DOS sees on a floppy: its free bytes, and the wait for the
// disk to be re-inserted so that DOS reads a changed boot sector.
#include "disk/disk.h"
#include "frame/frame.h"
#include "platform/platform.h"

uint8_t DriveNumberOf(char driveLetter) {
    return (driveLetter == 'A' || driveLetter == 'a') ? 0 : 1;
}

uint32_t FreeBytes(const DiskFreeSpace* space) {
    return (uint32_t)space->availableClusters * space->bytesPerSector *
           space->sectorsPerCluster;
}

int AwaitVolume(uint8_t drive, int (*seen)(const DiskFreeSpace* space)) {
    PromptReinsert();
    for (uint8_t shown = 0;; ++shown) {
        DiskFreeSpace space;
        GetDiskFreeSpace((uint8_t)(drive + 1), &space);
        if (seen(&space))
            return 1;
        if (shown == ReinsertRepeats)
            return 0;
        PromptReinsert();
    }
}
