// The volume that DOS sees on a floppy: its free bytes, and the wait for the
// disk to be re-inserted so that DOS reads a changed boot sector.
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

int AwaitVolume(uint8_t drive, int (*seen)(const DiskFreeSpace* space)) {
    PromptReinsert();
    // A break at the prompt is acted on once it is answered.
    StopIfBreakRequested();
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

// The BIOS addresses cylinder, head and sector and reads no further than the
// end of a track in one call.
uint8_t ReadByBios(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer) {
    while (count > 0) {
        uint16_t track = first / SectorsPerTrack;
        uint8_t sector = (uint8_t)(first % SectorsPerTrack);
        uint16_t piece = SectorsPerTrack - sector;
        if (piece > count)
            piece = count;
        uint8_t status = BiosReadSectors(drive, (uint8_t)(track / DiskHeads),
                                         (uint8_t)(track % DiskHeads), (uint8_t)(sector + 1),
                                         (uint8_t)piece, buffer);
        if (status != 0)
            return status;
        first += piece;
        count -= piece;
        buffer += (uint32_t)piece * SectorSize;
    }
    return 0;
}
