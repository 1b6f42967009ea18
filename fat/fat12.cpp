// The FAT12 format: the rules of fat/fat12.h.
#include "fat/fat12.h"

#include "disk/layout.h"
#include "platform/platform.h"

void SetFatEntry(uint8_t* fat, uint16_t cluster, uint16_t value) {
    uint8_t* at = fat + cluster + (cluster >> 1);
    uint16_t pair = ReadWord(at);
    if (cluster & 1)
        pair = (uint16_t)((pair & 0x000F) | value << 4);
    else
        pair = (uint16_t)((pair & 0xF000) | (value & 0x0FFF));
    WriteWord(at, pair);
}

uint16_t AllocateCluster(uint8_t* fat, uint16_t clusters, uint16_t previous) {
    for (uint16_t cluster = FirstCluster; IsDataCluster(clusters, cluster); ++cluster) {
        if (FatEntry(fat, cluster) != 0)
            continue;
        SetFatEntry(fat, cluster, FatEndOfChain);
        if (previous != 0)
            SetFatEntry(fat, previous, cluster);
        return cluster;
    }
    return 0;
}

void FreeChain(uint8_t* fat, uint16_t clusters, uint16_t first) {
    uint16_t cluster = first;
    for (uint16_t steps = 0; IsDataCluster(clusters, cluster) && steps < clusters; ++steps) {
        uint16_t next = FatEntry(fat, cluster);
        if (next == 0)
            break;
        SetFatEntry(fat, cluster, 0);
        cluster = next;
    }
}

uint16_t CountFreeClusters(const uint8_t* fat, uint16_t clusters) {
    uint16_t available = 0;
    for (uint16_t cluster = FirstCluster; IsDataCluster(clusters, cluster); ++cluster)
        if (FatEntry(fat, cluster) == 0)
            ++available;
    return available;
}

int EntryCouldBeReal(const uint8_t* entry) {
    uint8_t first = entry[0], attributes = entry[EntryAttributes];
    if (attributes == AttributeLongName)
        return 1;
    if (first != EntryUnused && first != EntryDeleted && first != EntryLeadE5 && first < 0x20)
        return 0;
    return (attributes & AttributeUnused) == 0;
}

void MakeEntryName(const char* name, uint8_t* entryName) {
    memset(entryName, ' ', EntryNameBytes);
    uint8_t at = 0;
    for (; *name != 0; ++name) {
        if (*name == '.')
            at = 8;
        else if (at < EntryNameBytes)
            entryName[at++] = (uint8_t)*name;
    }
}

void ReadBootFields(const uint8_t* sector, BootFields* fields) {
    fields->bytesPerSector = ReadWord(sector + BootBytesPerSector);
    fields->sectorsPerCluster = sector[BootSectorsPerCluster];
    fields->reservedSectors = ReadWord(sector + BootReservedSectors);
    fields->fatCount = sector[BootFatCount];
    fields->rootEntries = ReadWord(sector + BootRootEntries);
    fields->fatSectors = ReadWord(sector + BootFatSectors);
    fields->media = sector[BootMediaDescriptor];
    fields->totalSectors = ReadWord(sector + BootTotalSectors);
    // A zero 16-bit total defers to the 32-bit field of the extended BPB.
    if (fields->totalSectors == 0)
        fields->totalSectors = ReadDword(sector + BootLargeTotalSectors);
}

static int IsPowerOfTwo(uint16_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

int IsFatBootSector(const uint8_t* boot) {
    BootFields fields;
    ReadBootFields(boot, &fields);
    return fields.bytesPerSector == SectorSize && IsPowerOfTwo(fields.sectorsPerCluster) &&
           fields.reservedSectors != 0 && (fields.fatCount == 1 || fields.fatCount == 2) &&
           fields.rootEntries != 0 && fields.fatSectors != 0 &&
           (fields.media == 0xF0 || fields.media >= 0xF8) && fields.totalSectors != 0;
}

int ParseFloppyBootSector(const uint8_t* sector, FloppyVolume* volume) {
    BootFields fields;
    ReadBootFields(sector, &fields);
    uint16_t perCluster = fields.sectorsPerCluster;
    uint16_t fats = fields.fatCount;
    uint32_t total = fields.totalSectors;
    if (fields.bytesPerSector != SectorSize || !IsPowerOfTwo(perCluster) ||
        fields.reservedSectors == 0 || fats == 0 || fats > 4 || fields.fatSectors == 0 ||
        fields.rootEntries == 0 || fields.rootEntries % EntriesPerSector != 0 ||
        total > DiskSectors)
        return -1;
    uint32_t rootFirst = fields.reservedSectors + (uint32_t)fats * fields.fatSectors;
    uint32_t rootSectors = fields.rootEntries / EntriesPerSector;
    uint32_t dataFirst = rootFirst + rootSectors;
    if (dataFirst >= total)
        return -1;
    uint32_t clusters = (total - dataFirst) / perCluster;
    if (clusters == 0 || clusters > Fat12MaxClusters)
        return -1;
    // Every cluster needs its 12-bit entry within the stated FAT.
    uint32_t fatBytes = ((clusters + FirstCluster) * 3 + 1) / 2;
    uint32_t fatUsed = (fatBytes + SectorSize - 1) / SectorSize;
    if (fatUsed > fields.fatSectors || fatUsed > FloppyFatMaxSectors)
        return -1;
    volume->sectorsPerCluster = perCluster;
    volume->reservedSectors = fields.reservedSectors;
    volume->fatCount = fats;
    volume->fatSectors = fields.fatSectors;
    volume->fatUsedSectors = (uint16_t)fatUsed;
    volume->rootEntries = fields.rootEntries;
    volume->clusters = (uint16_t)clusters;
    volume->totalSectors = total;
    volume->rootFirst = rootFirst;
    volume->rootSectors = rootSectors;
    volume->dataFirst = dataFirst;
    return 0;
}
