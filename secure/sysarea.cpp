// RebuildSystemArea: the floppy's file system turned into the empty StubVolume.
#include "disk/disk.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"

const char StubVolumeNotSeen[] =
    "\r\n The secured disk was not seen again. Its data is safe; restore it with a "
    "restoring copy of VAULTIX.\r\n";

static const char UpdateFailed[] = "\r\n Error updating disk!\r\n";

int IsStubVolume(const DiskFreeSpace* space) {
    return space->sectorsPerCluster == StandardSectorsPerCluster &&
           space->bytesPerSector == SectorSize && space->totalClusters == StubDataClusters &&
           space->availableClusters == StubDataClusters;
}

static void ResetOrFail(uint8_t drive) {
    if (BiosReset(drive) != 0)
        ExitWithMessage(UpdateFailed, 1);
}

void RebuildSystemArea(uint8_t drive) {
    uint8_t* sector = SectorBuffer;
    PrintStandard("\n\n Updating system area...\n");
    if (AbsoluteRead(drive, 1, 0, sector) != 0)
        ExitWithMessage("\r\n Error reading disk!\r\n", 1);
    sector[BootTotalSectors] = (uint8_t)(SecuredTotalSectors & 0xFF);
    sector[BootTotalSectors + 1] = (uint8_t)(SecuredTotalSectors >> 8);
    if (AbsoluteWrite(drive, 1, 0, sector) != 0)
        ExitWithMessage("\r\n Error writing disk!\r\n", 1);
    ResetOrFail(drive);
    // Both FATs and the root directory, one sector per write in ascending
    // order: every FAT sector empty but the head of each FAT.
    for (uint16_t number = FirstFatFirst; number <= RootDirLast; ++number) {
        memset(sector, 0, SectorSize);
        if (number == FirstFatFirst || number == SecondFatFirst)
            memcpy(sector, FatHead, sizeof FatHead);
        if (AbsoluteWrite(drive, 1, number, sector) != 0)
            ExitWithMessage(UpdateFailed, 1);
    }
    ResetOrFail(drive);
    // The wipe and the copy go through the file system, which must work with
    // the new volume: with the old parameters the wipe file would reach into
    // the ImageArea.
    if (!AwaitVolume(drive, IsStubVolume))
        ExitWithMessage(StubVolumeNotSeen, 1);
}
