// RebuildSystemArea: the floppy's file system turned into the empty StubVolume.
#include "disk/disk.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"

const char StubVolumeNotSeen[] =
    "\r\n The secured disk was not seen again. Its data is safe; restore it with a "
    "restoring copy of VAULTIX.\r\n";

static const char* const UpdateFailed = "\r\n Error updating disk!\r\n";

int IsStubVolume(const DiskFreeSpace* space) {
    return space->sectorsPerCluster == StandardSectorsPerCluster &&
           space->bytesPerSector == SectorSize && space->totalClusters == StubDataClusters &&
           space->availableClusters == StubDataClusters;
}

static void ResetOrFail(uint8_t drive) {
    if (BiosReset(drive) != 0)
        ExitWithMessage(UpdateFailed, 1);
}

// Both FATs and the root directory, sectors 1 to 32, in as few transfers
// as the tracks allow: the rest of track 0, then track 1 up to sector 32.
// Every FAT sector is empty but the head of each FAT.
static void WriteSystemSectors(uint8_t drive, uint16_t first, uint16_t last) {
    uint16_t count = (uint16_t)(last - first + 1);
    memset(SectorBuffer, 0, (uint32_t)count * SectorSize);
    const uint16_t heads[] = {FirstFatFirst, SecondFatFirst};
    for (uint16_t head : heads)
        if (head >= first && head <= last)
            memcpy(SectorBuffer + (uint32_t)(head - first) * SectorSize, FatHead, sizeof FatHead);
    if (PerformTransfer(TransferWrite, drive, first, count, SectorBuffer) != 0 ||
        SyncDisk(drive) != 0)
        ExitWithMessage(UpdateFailed, 1);
    StopIfBreakRequested();
}

void RebuildSystemArea(uint8_t drive) {
    uint8_t* sector = SectorBuffer;
    PrintStandard("\n\n Updating system area...\n");
    if (PerformTransfer(TransferRead, drive, 0, 1, sector) != 0)
        ExitWithMessage("\r\n Error reading disk!\r\n", 1);
    sector[BootTotalSectors] = (uint8_t)(SecuredTotalSectors & 0xFF);
    sector[BootTotalSectors + 1] = (uint8_t)(SecuredTotalSectors >> 8);
    if (PerformTransfer(TransferWrite, drive, 0, 1, sector) != 0)
        ExitWithMessage("\r\n Error writing disk!\r\n", 1);
    ResetOrFail(drive);
    WriteSystemSectors(drive, FirstFatFirst, SectorsPerTrack - 1);
    WriteSystemSectors(drive, SectorsPerTrack, RootDirLast);
    ResetOrFail(drive);
    // The wipe and the copy go through the file system, which must work with
    // the new volume: with the old parameters the wipe file would reach into
    // the ImageArea.
    if (!AwaitVolume(drive, IsStubVolume))
        ExitWithMessage(StubVolumeNotSeen, 1);
}
