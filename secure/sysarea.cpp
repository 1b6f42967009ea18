// RebuildSystemArea: the floppy's file system turned into the empty StubVolume.
#include "disk/buffers.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/fat12.h"
#include "fat/floppyfiles.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"
#include "state/state.h"

// The run's last line names the one program that finishes the disk.
const char StubVolumeNotSeen[] = "\r\n The secured disk was not seen again. Its data is safe.\r\n";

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
// Each FAT is the small volume's empty one (StubFatByte), the root
// directory zeros.
static void WriteSystemSectors(uint8_t drive, uint16_t first, uint16_t last) {
    uint16_t count = (uint16_t)(last - first + 1);
    memset(SectorBuffer, 0, (uint32_t)count * SectorSize);
    for (uint16_t sector = first; sector <= last && sector < RootDirFirst; ++sector) {
        uint16_t offset = (uint16_t)((sector - FirstFatFirst) % StandardFatSectors * SectorSize);
        uint8_t* at = SectorBuffer + (uint32_t)(sector - first) * SectorSize;
        for (uint16_t i = 0; i < SectorSize; ++i)
            at[i] = StubFatByte((uint16_t)(offset + i));
    }
    if (PerformTransfer(TransferWrite, drive, first, count, SectorBuffer) != 0 ||
        SyncDisk(drive) != 0)
        ExitWithMessage(UpdateFailed, 1);
    StopIfBreakRequested();
}

// While the FATs and the root directory are rewritten, sector 0 carries
// the rebuilding mark: the whole image is placed, and until the small
// volume's boot sector is there no file system may use the floppy. A
// placing mark becomes it by one byte; a floppy that states the small
// volume already (its system area done again) needs none. The small
// volume's boot sector is built from the original's fields and goes on in
// steps, each durable, after every other write of the rebuild is: the
// total of 115 under the mark, the FAT size back (the number still naming
// the capture), the capture shredded, the number off.
void RebuildSystemArea(uint8_t drive) {
    static const char* const WriteFailed = "\r\n Error writing disk!\r\n";
    // Behind the sectors that WriteSystemSectors uses (disk/buffers.h).
    uint8_t* current = SectorBuffer + (uint32_t)SysAreaCurrentSector * SectorSize;
    uint8_t* small = current + SectorSize;
    PrintStandard("\n\n Updating system area...\n");
    if (BiosReadSectors(drive, 0, 1, current) != 0)
        ExitWithMessage("\r\n Error reading disk!\r\n", 1);
    uint8_t number;
    BusyMark mark = BusyMarkOf(current, &number);
    if (mark == BusyPlacing) {
        memcpy(small, current, SectorSize);
        SetBusyMark(small, BusyRebuilding, number);
        if (MoveBootSector(drive, current, small) != 0)
            ExitWithMessage(WriteFailed, 1);
        mark = BusyRebuilding;
    }
    // The small volume's fields, whatever a damaged sector 0 held there;
    // under the rebuilding mark the number stays for one more step, with
    // the FAT size back: read as the small volume's.
    memcpy(small, current, SectorSize);
    MendStandardFields(small, SecuredTotalSectors);
    if (mark == BusyRebuilding)
        small[BusyNumberByte] = current[BusyNumberByte];
    WriteSystemSectors(drive, FirstFatFirst, SectorsPerTrack - 1);
    WriteSystemSectors(drive, SectorsPerTrack, RootDirLast);
    if (MoveBootSector(drive, current, small) != 0)
        ExitWithMessage(WriteFailed, 1);
    // The small volume's system area is on the disk: the image is whole and
    // nothing else finishes the floppy from the capture now, nor from what
    // a run cut off in its shred left of it.
    ShredPlacedCapture();
    if (number != 0 && number <= LastCaptureNumber)
        ShredCaptureRemnant(number);
    SetBusyMark(small, NotBusy, 0);
    if (MoveBootSector(drive, current, small) != 0)
        ExitWithMessage(WriteFailed, 1);
    // A busy floppy that DOS could not read: with the mark off, a DOS that
    // has no drive for it at all (a BIOS drive alone) is bypassed, which the
    // exit routine's last lines tell.
    if (DosMissedBusyFloppy) {
        DiskFreeSpace dos;
        GetDiskFreeSpace((uint8_t)(drive + 1), &dos);
        if (dos.sectorsPerCluster == 0xFFFF)
            DosViewBypassed = 1;
    }
    // The wipe and the copy go through the program's own files, and where
    // DOS keeps the floppy's files, through the BIOS's track transfers: DOS
    // neither writes them a cluster at a time nor works with its view of
    // the floppy from before the rebuild.
    ChooseOwnFloppyFiles();
    TransferThroughBios = DosViewBypassed || SystemKeepsFloppyFiles();
    ResetOrFail(drive);
    // They must work with the new volume: with the old parameters the wipe
    // file would reach into the ImageArea.
    if (!AwaitVolume(drive, IsStubVolume))
        ExitWithMessage(StubVolumeNotSeen, 1);
}
