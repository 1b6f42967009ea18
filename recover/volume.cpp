// Sector 0 of the recovered image, the check that the image opens as a
// 1.44MB FAT12 volume, and the floppy that holds its contents in the clear.
#include <string.h>

#include "disk/disk.h"
#include "fat/fat12.h"
#include "state/state.h"
#include "recover/recover.h"

uint8_t RecoveryMarkOf(const uint8_t* boot)
{
    uint8_t number = 0;
    BusyMark mark = BusyMarkOf(boot, &number);
    if (mark == BusyPlacing)
        return MarkPlacing;
    if (mark == BusyRestoring)
        return MarkRestoring;
    // Placement complete and the system area being rebuilt: an even number
    // under the mark, or with the FAT size back as the mark comes off.
    uint8_t even = boot[BusyNumberByte];
    if (mark != NotBusy && even != 0 && (even & 1) == 0 &&
        (boot[BusyMarkByte] == BusyMarkValue || boot[BusyMarkByte] == NotBusyMarkValue) &&
        HoldsStandardFields(boot))
        return MarkRebuilding;
    return MarkNone;
}

// The start of the standard boot sector (its jump and this system's name)
// over what was there before: restoring's write of it cut off.
static int IsTornStandard(const uint8_t* boot)
{
    enum { NameEnd = BootBytesPerSector, BootCode = 62 };
    uint8_t standard[SectorSize];
    BuildStandardBootSector(standard);
    return memcmp(boot, standard, NameEnd) == 0 &&
           memcmp(boot + BootCode, standard + BootCode, SectorSize - BootCode) != 0;
}

void RecoverBootSector(const uint8_t* floppy, int unreadable, uint8_t* out, uint8_t* outcome,
                       uint8_t* mark)
{
    *mark = MarkNone;
    if (unreadable) {
        BuildStandardBootSector(out);
        *outcome = BootStandardForUnreadable;
        return;
    }
    uint8_t found = RecoveryMarkOf(floppy);
    if (found != MarkNone && !IsTornStandard(floppy)) {
        // Taken off as restoring takes it off (the number and the FAT size
        // of every sector of the standard fields), the total the whole
        // disk's.
        memcpy(out, floppy, SectorSize);
        SetBusyMark(out, NotBusy, 0);
        out[BootTotalSectors] = (uint8_t)(RestoredTotalSectors & 0xFF);
        out[BootTotalSectors + 1] = (uint8_t)(RestoredTotalSectors >> 8);
        *mark = found;
        *outcome = BootMarkTakenOff;
        if (IsFatBootSector(out))
            return;
    } else if (IsFatBootSector(floppy) && !IsTornStandard(floppy)) {
        memcpy(out, floppy, SectorSize);
        out[BootTotalSectors] = (uint8_t)(RestoredTotalSectors & 0xFF);
        out[BootTotalSectors + 1] = (uint8_t)(RestoredTotalSectors >> 8);
        *outcome = BootAsOnFloppy;
        return;
    }
    BuildStandardBootSector(out);
    *outcome = BootStandardForDamaged;
}

const char* RecoveredVolumeFault(const uint8_t* image)
{
    if (StandardFieldsDiffering(image, DiskSectors) != 0)
        return "its sector 0 does not describe the standard 1.44MB FAT12 volume";
    const uint8_t* first = image + (uint32_t)FirstFatFirst * SectorSize;
    const uint8_t* second = image + (uint32_t)SecondFatFirst * SectorSize;
    if (first[0] != image[BootMediaDescriptor] || first[1] != 0xFF || first[2] != 0xFF)
        return "the head of its first FAT is wrong";
    if (second[0] != image[BootMediaDescriptor] || second[1] != 0xFF || second[2] != 0xFF)
        return "the head of its second FAT is wrong";
    if (memcmp(first, second, (uint32_t)StandardFatSectors * SectorSize) != 0)
        return "its two FATs differ";
    const uint8_t* root = image + (uint32_t)RootDirFirst * SectorSize;
    for (unsigned n = 0; n < StandardRootEntries; ++n) {
        const uint8_t* entry = root + n * 32;
        if (entry[0] == 0)
            break;
        if (!EntryShapeHolds(entry[0], entry[11]))
            return "an entry of its root directory has no possible shape";
    }
    return 0;
}

// A sector that looks like cipher text: as many different byte values as
// 512 random bytes have (222 on average; fewer than 160 with odds below
// 10^-20).
static int LooksEncrypted(const uint8_t* sector)
{
    uint8_t seen[256];
    memset(seen, 0, sizeof seen);
    unsigned distinct = 0;
    for (unsigned i = 0; i < SectorSize; ++i)
        distinct += seen[sector[i]]++ == 0;
    return distinct >= 160;
}

int HoldsContentsInTheClear(const uint8_t* floppy)
{
    if (UnreadableSector[0])
        return 0;
    uint8_t mark = RecoveryMarkOf(floppy);
    // Only a placing mark says securing began: a floppy without one that
    // reads in the clear was never secured, and is no work for recovery.
    if (mark != MarkPlacing)
        return 0;
    // The small volume states 115 sectors, and its system area is in the
    // clear on every secured floppy.
    if (BootTotalOf(floppy) == SecuredTotalSectors)
        return 0;
    for (unsigned s = CapturedFirst; s <= RootDirLast; ++s)
        if (UnreadableSector[s])
            return 0;
    // The floppy's own sectors 1 to 32 as a FAT12 system area: both FAT
    // heads, the two copies equal, every root entry of a possible shape.
    static uint8_t probe[(RootDirLast + 1) * SectorSize];
    memcpy(probe, floppy, sizeof probe);
    SetBusyMark(probe, NotBusy, 0);
    probe[BootTotalSectors] = (uint8_t)(RestoredTotalSectors & 0xFF);
    probe[BootTotalSectors + 1] = (uint8_t)(RestoredTotalSectors >> 8);
    if (RecoveredVolumeFault(probe) != 0)
        return 0;
    // An empty system area is also what the rebuild of a floppy whose image
    // is whole leaves: there the sectors above hold cipher text. Its FAT is
    // the small volume's (the clusters past it bad), or all free as earlier
    // builds left it.
    const uint8_t* fat = floppy + (uint32_t)FirstFatFirst * SectorSize;
    int zeros = 1, stub = 1;
    for (unsigned i = 3; i < (uint32_t)StandardFatSectors * SectorSize; ++i) {
        zeros &= fat[i] == 0;
        stub &= fat[i] == StubFatByte((uint16_t)i);
    }
    int empty = zeros || stub;
    const uint8_t* root = floppy + (uint32_t)RootDirFirst * SectorSize;
    for (unsigned i = 0; i < (uint32_t)(RootDirLast + 1 - RootDirFirst) * SectorSize && empty; ++i)
        empty = root[i] == 0;
    if (empty) {
        unsigned encrypted = 0;
        for (unsigned s = ImageFirst; s <= CapturedLast; ++s)
            encrypted += !UnreadableSector[s] && LooksEncrypted(floppy + (uint32_t)s * SectorSize);
        if (encrypted * 2 >= CapturedLast + 1 - ImageFirst)
            return 0;
    }
    return 1;
}
