// RebuildSystemArea: the floppy's file system turned into the empty StubVolume.
#include "disk/disk.h"
#include "disk/layout.h"
#include "disk/ownfiles.h"
#include "disk/state.h"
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

// The busy mark stays on sector 0 while the FATs and the root directory are
// rewritten: until the small volume's boot sector is there, no file system
// may use the floppy. That boot sector is built from the original's fields,
// whatever mark sector 0 carries, and goes on in two writes (the total of
// 115 under the mark, then the mark off), each durable, after every other
// write of the rebuild is.
void RebuildSystemArea(uint8_t drive) {
    // Behind the 17 sectors that WriteSystemSectors uses.
    uint8_t* current = SectorBuffer + (uint32_t)(SectorsPerTrack + 12) * SectorSize;
    uint8_t* small = current + SectorSize;
    PrintStandard("\n\n Updating system area...\n");
    if (BiosReadSectors(drive, 0, 1, current) != 0)
        ExitWithMessage("\r\n Error reading disk!\r\n", 1);
    memcpy(small, current, SectorSize);
    SetBusyMark(small, NotBusy, 0);
    small[BootTotalSectors] = (uint8_t)(SecuredTotalSectors & 0xFF);
    small[BootTotalSectors + 1] = (uint8_t)(SecuredTotalSectors >> 8);
    WriteSystemSectors(drive, FirstFatFirst, SectorsPerTrack - 1);
    WriteSystemSectors(drive, SectorsPerTrack, RootDirLast);
    if (MoveBootSector(drive, current, small) != 0)
        ExitWithMessage("\r\n Error writing disk!\r\n", 1);
    // DOS takes the floppy again, unless it never reached it (the whole run
    // through the BIOS then).
    TransferThroughBios = OwnFloppyFiles;
    ResetOrFail(drive);
    // The small volume's boot sector is on the disk: the image is whole and
    // nothing else finishes the floppy from the capture now.
    ShredPlacedCapture();
    // The wipe and the copy go through the file system, which must work with
    // the new volume: with the old parameters the wipe file would reach into
    // the ImageArea.
    if (!AwaitVolume(drive, IsStubVolume))
        ExitWithMessage(StubVolumeNotSeen, 1);
}
