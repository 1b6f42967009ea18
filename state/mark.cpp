// The busy mark of sector 0: reading it, putting it on and taking it off in
// durable steps, and the standard fields that a marked sector keeps.
// Calls disk/ (layout, BIOS transfers) and frame/.
#include "state/state.h"

#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/fat12.h"
#include "frame/frame.h"
#include "platform/platform.h"

// The fields besides the total and the mark's two bytes that every floppy
// securing takes states, as a busy sector keeps them: a sector without
// them (no file system, another kind of disk) carries no mark.
int HoldsStandardFields(const uint8_t* boot) {
    return boot[BootBytesPerSector] == (SectorSize & 0xFF) &&
           boot[BootBytesPerSector + 1] == (SectorSize >> 8) &&
           boot[BootSectorsPerCluster] == StandardSectorsPerCluster &&
           boot[BootReservedSectors] == StandardReservedSectors &&
           boot[BootReservedSectors + 1] == 0 && boot[BootFatCount] == StandardFatCount &&
           boot[BootRootEntries] == (StandardRootEntries & 0xFF) &&
           boot[BootMediaDescriptor] == StandardMediaDescriptor && boot[BootFatSectors + 1] == 0;
}

// The fields of MendStandardFields, in the order of MendedFieldNames.
static const struct {
    uint8_t offset, width;
    uint16_t value;
} RequiredFields[MendedFieldCount] = {
    {BootBytesPerSector, 2, SectorSize},
    {BootSectorsPerCluster, 1, StandardSectorsPerCluster},
    {BootReservedSectors, 2, StandardReservedSectors},
    {BootFatCount, 1, StandardFatCount},
    {BootRootEntries, 2, StandardRootEntries},
    {BootTotalSectors, 2, 0},
    {BootMediaDescriptor, 1, StandardMediaDescriptor},
    {BootFatSectors, 2, StandardFatSectors},
};

const char* const MendedFieldNames[MendedFieldCount] = {
    "bytes per sector", "sectors per cluster", "reserved sectors", "number of FATs",
    "root entries", "total sectors", "media byte", "FAT size"};

uint16_t RequiredFieldValue(uint8_t i, uint16_t total) {
    return RequiredFields[i].offset == BootTotalSectors ? total : RequiredFields[i].value;
}

uint16_t StandardFieldValue(const uint8_t* boot, uint8_t i) {
    const uint8_t* field = boot + RequiredFields[i].offset;
    return RequiredFields[i].width == 1 ? field[0] : (uint16_t)(field[0] | field[1] << 8);
}

uint8_t StandardFieldsDiffering(const uint8_t* boot, uint16_t total) {
    uint8_t differing = 0;
    for (uint8_t i = 0; i < MendedFieldCount; ++i) {
        if (StandardFieldValue(boot, i) != RequiredFieldValue(i, total))
            differing = (uint8_t)(differing | 1 << i);
    }
    return differing;
}

uint8_t MendStandardFields(uint8_t* boot, uint16_t total) {
    uint8_t mended = StandardFieldsDiffering(boot, total);
    for (uint8_t i = 0; i < MendedFieldCount; ++i) {
        if ((mended & 1 << i) == 0)
            continue;
        uint16_t value = RequiredFieldValue(i, total);
        uint8_t* field = boot + RequiredFields[i].offset;
        field[0] = (uint8_t)(value & 0xFF);
        if (RequiredFields[i].width == 2)
            field[1] = (uint8_t)(value >> 8);
    }
    return mended;
}

int BootSectorStatesClaimed(const uint8_t* sector, uint16_t total) {
    uint8_t number;
    return BusyMarkOf(sector, &number) == NotBusy &&
           StandardFieldsDiffering(sector, total) == 0 && IsFatBootSector(sector);
}

BusyMark BusyMarkOf(const uint8_t* boot, uint8_t* captureNumber) {
    uint8_t number = boot[BusyNumberByte], mark = boot[BusyMarkByte];
    *captureNumber = 0;
    if (number == 0 && mark == NotBusyMarkValue)
        return NotBusy;
    if (!HoldsStandardFields(boot))
        return ForeignMark;
    if (number == 0)
        return mark == BusyMarkValue ? BusyRestoring : ForeignMark;
    if ((number & 1) == 0) {
        // Rebuilding; with the FAT size back, the system area is written
        // and the sector reads as the small volume's.
        if (mark != BusyMarkValue)
            return ForeignMark;
        *captureNumber = (uint8_t)(number >> 1);
        return BusyRebuilding;
    }
    if (number == 1 || (mark != BusyMarkValue && mark != NotBusyMarkValue))
        return ForeignMark;
    *captureNumber = (uint8_t)(number >> 1);
    return BusyPlacing;
}

int IsBusyMark(BusyMark mark) {
    return mark == BusyPlacing || mark == BusyRestoring || mark == BusyRebuilding;
}

uint8_t WrittenSystemAreaCapture(const uint8_t* boot) {
    uint8_t number = boot[BusyNumberByte];
    if (number == 0 || (number & 1) != 0 || boot[BusyMarkByte] != NotBusyMarkValue ||
        !HoldsStandardFields(boot) || BootTotalOf(boot) != SecuredTotalSectors)
        return 0;
    return (uint8_t)(number >> 1);
}

void SetBusyMark(uint8_t* boot, BusyMark mark, uint8_t captureNumber) {
    boot[BusyNumberByte] = mark == BusyPlacing      ? (uint8_t)(captureNumber * 2 + 1)
                           : mark == BusyRebuilding ? (uint8_t)(captureNumber * 2)
                                                    : 0;
    boot[BusyMarkByte] = mark == NotBusy ? (uint8_t)NotBusyMarkValue : (uint8_t)BusyMarkValue;
}

void RefuseBusyFloppy(const char* cutOff, const char* program, char driveLetter) {
    SetTextColour(ColourYellow);
    const char* const parts[] = {"\r\n ", cutOff, " To finish it, run ", program, " ",
                                 FloppyNameOf(driveLetter)};
    PrintParts(parts, 6);
    ExitWithMessage(" with the password it was secured with. The disk has not been changed.\r\n",
                    1);
}

static int IsBusy(const uint8_t* boot) {
    uint8_t number;
    return IsBusyMark(BusyMarkOf(boot, &number));
}

int WriteBootSectorDurably(uint8_t drive, const uint8_t* boot) {
    // A write that fails may still have reached the disk.
    FloppyChanged = (char)('A' + drive);
    FloppyLeftBusy = 1;
    if (BiosWriteSectors(drive, 0, 1, boot) != 0 || SyncDisk(drive) != 0)
        return -1;
    FloppyLeftBusy = (uint8_t)IsBusy(boot);
    return 0;
}

// Writes step when it differs from current, which then takes it.
static int PutStep(uint8_t drive, uint8_t* current, const uint8_t* step) {
    if (memcmp(current, step, SectorSize) == 0)
        return 0;
    if (WriteBootSectorDurably(drive, step) != 0)
        return -1;
    memcpy(current, step, SectorSize);
    return 0;
}

// Onto a floppy the mark goes first (the number before the FAT size, in
// one write), then the other fields change under it; off a floppy the
// other fields go first, then the FAT size, then the number. Every write is
// durable before the next, and every byte-prefix mix of each is read as the
// mark before it or after it.
int MoveBootSector(uint8_t drive, uint8_t* current, const uint8_t* target) {
    uint8_t step[SectorSize];
    int busyBefore = IsBusy(current), busyAfter = IsBusy(target);
    memcpy(step, current, SectorSize);
    if (busyAfter && !busyBefore) {
        step[BusyNumberByte] = target[BusyNumberByte];
        step[BusyMarkByte] = target[BusyMarkByte];
    } else if (busyBefore) {
        step[BusyMarkByte] = BusyMarkValue;
    }
    if (PutStep(drive, current, step) != 0)
        return -1;
    uint8_t number = step[BusyNumberByte], mark = step[BusyMarkByte];
    memcpy(step, target, SectorSize);
    step[BusyNumberByte] = number;
    step[BusyMarkByte] = mark;
    if (PutStep(drive, current, step) != 0)
        return -1;
    if (!busyAfter) {
        step[BusyMarkByte] = target[BusyMarkByte];
        if (PutStep(drive, current, step) != 0)
            return -1;
    }
    return PutStep(drive, current, target);
}

uint16_t BootTotalOf(const uint8_t* bootSector) {
    return (uint16_t)(bootSector[BootTotalSectors] | bootSector[BootTotalSectors + 1] << 8);
}
