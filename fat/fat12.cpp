// The FAT12 format: the rules of fat/fat12.h.
#include "fat/fat12.h"

#include "disk/layout.h"
#include "platform/platform.h"

void SetFatEntry(uint8_t* fat, uint16_t cluster, uint16_t value) {
    uint8_t* at = fat + FatEntryOffset(cluster);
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
    FatChainWalk walk;
    StartFatChain(&walk, fat, clusters, first);
    for (uint16_t cluster; (cluster = NextChainCluster(&walk)) != 0;)
        if (walk.end != ChainFreeEntry)
            SetFatEntry(fat, cluster, 0);
}

uint16_t CountFreeClusters(const uint8_t* fat, uint16_t clusters) {
    uint16_t available = 0;
    for (uint16_t cluster = FirstCluster; IsDataCluster(clusters, cluster); ++cluster)
        if (FatEntry(fat, cluster) == 0)
            ++available;
    return available;
}

int EntryShapeHolds(uint8_t first, uint8_t attributes) {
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

// ---------------------------------------------------------------- reading

int ClassifyDirEntry(const uint8_t* entry) {
    uint8_t attributes = entry[EntryAttributes];
    if (entry[0] == EntryUnused)
        return DirEntryEnd;
    if (entry[0] == EntryDeleted)
        return DirEntryDeleted;
    if ((attributes & 0x3F) == AttributeLongName)
        return DirEntryLongNamePart;
    if ((attributes & AttributeLabel) != 0)
        return DirEntryLabel;
    if (entry[0] == '.' && (entry[1] == ' ' || (entry[1] == '.' && entry[2] == ' ')))
        return DirEntryDot;
    return (attributes & AttributeDirectory) != 0 ? DirEntrySubdirectory : DirEntryFile;
}

void EntryShortNameText(const uint8_t* entry, char* text) {
    int at = 0, end = 0;
    for (int i = 0; i < 8; ++i) {
        uint8_t c = (i == 0 && entry[0] == 0x05) ? (uint8_t)EntryDeleted : entry[i];
        text[at++] = (char)c;
        if (c != ' ')
            end = at;
    }
    at = end;
    int dot = at;
    text[at++] = '.';
    for (int i = 8; i < 11; ++i) {
        text[at++] = (char)entry[i];
        if (entry[i] != ' ')
            end = at;
    }
    text[end > dot ? end : dot] = 0;
}

void LabelText(const uint8_t* label, char* text) {
    int end = 0;
    for (int i = 0; i < 11; ++i) {
        text[i] = (char)label[i];
        if (label[i] != ' ')
            end = i + 1;
    }
    text[end] = 0;
}

int HoldsDotEntries(const uint8_t* firstSector) {
    static const char dot[] = ".          ", dotDot[] = "..         ";
    for (int i = 0; i < 11; ++i)
        if (firstSector[i] != (uint8_t)dot[i] ||
            firstSector[DirEntrySize + i] != (uint8_t)dotDot[i])
            return 0;
    return (firstSector[EntryAttributes] & AttributeDirectory) != 0 &&
           (firstSector[DirEntrySize + EntryAttributes] & AttributeDirectory) != 0;
}

uint8_t ShortNameChecksum(const uint8_t* entry) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + entry[i]);
    return sum;
}

void StartLongName(LongNameAssembly* name) {
    name->parts = 0;
    name->nextPart = 0;
}

// Where a piece keeps its 13 units: 5 at byte 1, 6 at 14, 2 at 28.
static const uint8_t LongNameUnitOffsets[LongNamePartUnits] = {1,  3,  5,  7,  9,  14, 16,
                                                               18, 20, 22, 24, 28, 30};

void AddLongNamePart(LongNameAssembly* name, const uint8_t* entry) {
    uint8_t sequence = (uint8_t)(entry[0] & 0x1F);
    if ((entry[0] & LongNameLastPart) != 0) {
        // The first piece stored holds the name's end.
        if (sequence == 0 || sequence > LongNameMaxParts) {
            StartLongName(name);
            return;
        }
        name->parts = sequence;
        name->checksum = entry[13];
    } else if (name->parts == 0 || sequence == 0 || sequence != name->nextPart ||
               entry[13] != name->checksum) {
        StartLongName(name);
        return;
    }
    uint16_t* units = name->units + (uint16_t)(sequence - 1) * LongNamePartUnits;
    for (int i = 0; i < LongNamePartUnits; ++i)
        units[i] = ReadWord(entry + LongNameUnitOffsets[i]);
    name->nextPart = (uint8_t)(sequence - 1);
}

uint16_t FinishLongName(LongNameAssembly* name, const uint8_t* entry) {
    uint16_t length = 0;
    if (name->parts != 0 && name->nextPart == 0 && ShortNameChecksum(entry) == name->checksum) {
        uint16_t most = (uint16_t)(name->parts * LongNamePartUnits);
        while (length < most && name->units[length] != 0 && name->units[length] != 0xFFFF)
            ++length;
        if (length > LongNameMaxUnits)
            length = 0;
    }
    StartLongName(name);
    return length;
}

void StartFatChain(FatChainWalk* walk, const uint8_t* fat, uint16_t clusters,
                   uint16_t firstCluster) {
    walk->fat = fat;
    walk->clusters = clusters;
    walk->steps = 0;
    walk->next = firstCluster;
    walk->end = ChainGoesOn;
    if (firstCluster == 0) {
        walk->end = ChainEmpty;
    } else if (firstCluster < FirstCluster || firstCluster >= clusters + FirstCluster) {
        walk->next = 0;
        walk->end = ChainOutOfRange;
    }
}

uint16_t NextChainCluster(FatChainWalk* walk) {
    uint16_t cluster = walk->next;
    if (walk->end != ChainGoesOn || cluster == 0)
        return 0;
    if (walk->steps >= walk->clusters) {
        walk->next = 0;
        walk->end = ChainTooLong;
        return 0;
    }
    ++walk->steps;
    uint16_t link = FatEntry(walk->fat, cluster);
    walk->next = 0;
    if (link >= FatFirstEnd)
        walk->end = ChainEnded;
    else if (link == 0)
        walk->end = ChainFreeEntry;
    else if (link == FatBadCluster)
        walk->end = ChainBadCluster;
    else if (link < FirstCluster || link >= walk->clusters + FirstCluster)
        walk->end = ChainOutOfRange;
    else
        walk->next = link;
    return cluster;
}
