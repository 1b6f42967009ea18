// The FAT12 volume that a boot sector describes: the rules of disk/fat12.h.
#include "disk/fat12.h"

#include "disk/layout.h"

// Reads the stated fields, rejects values that cannot form a FAT12 floppy volume, then derives the
// regions in disk order: reserved sectors, FATs, root directory, data. The volume is filled only
// after the last check, so a result of -1 leaves it untouched.
int ParseFloppyBootSector(const uint8_t* sector, FloppyVolume* volume) {
    if (ReadWord(sector + BootBytesPerSector) != SectorSize)
        return -1;
    uint16_t perCluster = sector[BootSectorsPerCluster];
    // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4 and
    // fails.
    if (perCluster == 0 || (perCluster & (perCluster - 1)) != 0)
        return -1;
    uint16_t reserved = ReadWord(sector + BootReservedSectors);
    uint16_t fats = sector[BootFatCount];
    uint16_t rootEntries = ReadWord(sector + BootRootEntries);
    uint16_t fatSectors = ReadWord(sector + BootFatSectors);
    uint32_t total = ReadWord(sector + BootTotalSectors);
    // A zero 16-bit total defers to the 32-bit field of the extended BPB.
    if (total == 0)
        total = ReadDword(sector + BootLargeTotalSectors);
    if (reserved == 0 || fats == 0 || fats > 4 || fatSectors == 0 || rootEntries == 0 ||
        rootEntries % EntriesPerSector != 0 || total > DiskSectors)
        return -1;
    uint32_t rootFirst = reserved + (uint32_t)fats * fatSectors;
    uint32_t rootSectors = rootEntries / EntriesPerSector;
    uint32_t dataFirst = rootFirst + rootSectors;
    // This also keeps the unsigned subtraction below from wrapping around.
    if (dataFirst >= total)
        return -1;
    // A standard floppy has its root directory at 1 + 2 * 9 = 19 and its data at 19 + 14 = 33,
    // which leaves 2847 clusters.
    uint32_t clusters = (total - dataFirst) / perCluster;
    if (clusters == 0 || clusters > Fat12MaxClusters)
        return -1;
    // Every cluster needs its 12-bit entry within the stated FAT.
    uint32_t fatBytes = ((clusters + FirstCluster) * 3 + 1) / 2;
    // Rounded up to whole sectors: 2847 clusters need 4274 bytes, thus 9 sectors.
    uint32_t fatUsed = (fatBytes + SectorSize - 1) / SectorSize;
    if (fatUsed > fatSectors || fatUsed > FloppyFatMaxSectors)
        return -1;
    volume->sectorsPerCluster = perCluster;
    volume->reservedSectors = reserved;
    volume->fatCount = fats;
    volume->fatSectors = fatSectors;
    volume->fatUsedSectors = (uint16_t)fatUsed;
    volume->rootEntries = rootEntries;
    volume->clusters = (uint16_t)clusters;
    volume->totalSectors = total;
    volume->rootFirst = rootFirst;
    volume->rootSectors = rootSectors;
    volume->dataFirst = dataFirst;
    return 0;
}
