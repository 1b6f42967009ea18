// The BIOS's sector services over the host's floppy transfers: cylinder,
// head and sector addresses of the 1.44MB geometry, and the status bytes a
// BIOS would give.
#include "disk/layout.h"
#include "platform/platform.h"
#include "platform/hosted/hosted.h"

// The logical sector of a cylinder, head and sector address, or -1 for an
// address or count beyond the 1.44MB geometry.
static int32_t LogicalSector(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t count) {
    if (cylinder >= DiskCylinders || head >= DiskHeads || sector < 1 || sector > SectorsPerTrack ||
        count == 0)
        return -1;
    int32_t logical = ((int32_t)cylinder * DiskHeads + head) * SectorsPerTrack + sector - 1;
    if (logical + count > DiskSectors)
        return -1;
    return logical;
}

static uint8_t BiosTransfer(int write, uint8_t drive, uint8_t cylinder, uint8_t head,
                            uint8_t sector, uint8_t count, uint8_t* buffer) {
    int32_t logical = LogicalSector(cylinder, head, sector, count);
    if (logical < 0)
        return BiosSectorNotFound;
    if (drive > 1)
        return BiosBadCommand;
    return TransferSectors(write, drive, (uint32_t)logical, count, buffer) == 0 ? 0 : BiosNotReady;
}

uint8_t BiosReadSectors(uint8_t drive, uint8_t cylinder, uint8_t head, uint8_t sector,
                        uint8_t count, void* buffer) {
    return BiosTransfer(0, drive, cylinder, head, sector, count, (uint8_t*)buffer);
}

uint8_t BiosWriteSectors(uint8_t drive, uint8_t cylinder, uint8_t head, uint8_t sector,
                         uint8_t count, const void* buffer) {
    return BiosTransfer(1, drive, cylinder, head, sector, count, (uint8_t*)buffer);
}

int BiosReadSectors(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer) {
    if (drive > 1)
        return BiosBadCommand;
    return TransferSectors(0, drive, first, count, buffer) == 0 ? 0 : BiosNotReady;
}

int BiosWriteSectors(uint8_t drive, uint16_t first, uint16_t count, const uint8_t* buffer) {
    if (drive > 1)
        return BiosBadCommand;
    return TransferSectors(1, drive, first, count, (uint8_t*)buffer) == 0 ? 0 : BiosNotReady;
}
