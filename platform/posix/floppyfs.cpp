// The floppy's file system on Linux: files in the root directory of the FAT12
// volume in a drive, reached only through the absolute sector transfers.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "disk/layout.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

// FAT12 on-disk values.
enum {
    DirEntrySize = 32,
    EntriesPerSector = SectorSize / DirEntrySize,
    EntryTime = 22,
    EntryDate = 24,
    EntryCluster = 26,
    EntrySize = 28,
    EntryAttributes = 11,
    AttributeReadOnly = 0x01,
    AttributeLabel = 0x08,
    AttributeDirectory = 0x10,
    AttributeArchive = 0x20,
    EntryUnused = 0x00,
    EntryDeleted = 0xE5,
    EntryLeadE5 = 0x05,   // a name that starts with 0xE5 is stored with 0x05
    FatEndOfChain = 0xFFF,
    FatFirstEnd = 0xFF8,
    FatLargestClusters = 4084,
    FirstCluster = 2
};

static uint16_t Get16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

static uint32_t Get32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void Put16(uint8_t* p, uint16_t value) {
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
}

static void Put32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(value >> (8 * i));
}

// ---------------------------------------------------------------- the volume

int ParseFloppyBootSector(const uint8_t* sector, FloppyVolume* volume) {
    if (Get16(sector + BootBytesPerSector) != SectorSize)
        return -1;
    uint16_t perCluster = sector[BootSectorsPerCluster];
    if (perCluster == 0 || (perCluster & (perCluster - 1)) != 0)
        return -1;
    uint16_t reserved = Get16(sector + BootReservedSectors);
    uint16_t fats = sector[BootFatCount];
    uint16_t rootEntries = Get16(sector + BootRootEntries);
    uint16_t fatSectors = Get16(sector + BootFatSectors);
    uint32_t total = Get16(sector + BootTotalSectors);
    // A zero 16-bit total defers to the 32-bit field of the extended BPB.
    if (total == 0)
        total = Get32(sector + BootLargeTotalSectors);
    if (reserved == 0 || fats == 0 || fats > 4 || fatSectors == 0 || rootEntries == 0 ||
        rootEntries % EntriesPerSector != 0 || total > DiskSectors)
        return -1;
    uint32_t rootFirst = reserved + (uint32_t)fats * fatSectors;
    uint32_t rootSectors = rootEntries / EntriesPerSector;
    uint32_t dataFirst = rootFirst + rootSectors;
    if (dataFirst >= total)
        return -1;
    uint32_t clusters = (total - dataFirst) / perCluster;
    if (clusters == 0 || clusters > FatLargestClusters)
        return -1;
    // Every cluster needs its 12-bit entry within the stated FAT.
    uint32_t fatBytes = ((clusters + FirstCluster) * 3 + 1) / 2;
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

int LoadFloppyVolume(uint8_t drive, FloppyVolume* volume, uint8_t* fat) {
    uint8_t boot[SectorSize];
    if (AbsoluteRead(drive, 1, 0, boot) != 0 || ParseFloppyBootSector(boot, volume) != 0)
        return -1;
    return AbsoluteRead(drive, volume->fatUsedSectors, volume->reservedSectors, fat);
}

uint16_t FloppyFatEntry(const uint8_t* fat, uint16_t cluster) {
    uint32_t at = cluster + cluster / 2u;
    uint16_t pair = Get16(fat + at);
    return (cluster & 1) ? (uint16_t)(pair >> 4) : (uint16_t)(pair & 0xFFF);
}

// One open volume per drive, shared by the files open on it; read anew from
// the medium whenever no file holds it.
struct OpenVolume {
    FloppyVolume layout;
    uint8_t fat[FloppyFatMaxSectors * SectorSize];
    uint8_t fatDirty[FloppyFatMaxSectors];
    int users;
};

static OpenVolume Volumes[2];

static OpenVolume* AcquireVolume(uint8_t drive) {
    if (drive > 1)
        return 0;
    OpenVolume* volume = &Volumes[drive];
    if (volume->users == 0) {
        if (LoadFloppyVolume(drive, &volume->layout, volume->fat) != 0)
            return 0;
        memset(volume->fatDirty, 0, sizeof volume->fatDirty);
    }
    ++volume->users;
    return volume;
}

static void ReleaseVolume(OpenVolume* volume) {
    --volume->users;
}

static int ValidCluster(const OpenVolume* volume, uint16_t cluster) {
    return cluster >= FirstCluster && cluster < (uint32_t)volume->layout.clusters + FirstCluster;
}

static void SetFatEntry(OpenVolume* volume, uint16_t cluster, uint16_t value) {
    uint32_t at = cluster + cluster / 2u;
    uint16_t pair = Get16(volume->fat + at);
    if (cluster & 1)
        pair = (uint16_t)((pair & 0x000F) | (value << 4));
    else
        pair = (uint16_t)((pair & 0xF000) | (value & 0xFFF));
    Put16(volume->fat + at, pair);
    volume->fatDirty[at / SectorSize] = 1;
    volume->fatDirty[(at + 1) / SectorSize] = 1;
}

// Writes each changed FAT sector to every FAT, so that the copies stay
// identical.
static int FlushFat(uint8_t drive, OpenVolume* volume) {
    const FloppyVolume& layout = volume->layout;
    for (uint16_t s = 0; s < layout.fatUsedSectors; ++s) {
        if (!volume->fatDirty[s])
            continue;
        for (uint16_t copy = 0; copy < layout.fatCount; ++copy) {
            uint32_t sector = layout.reservedSectors + (uint32_t)copy * layout.fatSectors + s;
            if (AbsoluteWrite(drive, 1, sector, volume->fat + s * SectorSize) != 0)
                return -1;
        }
        volume->fatDirty[s] = 0;
    }
    return 0;
}

// The lowest free cluster, now the end of a chain; 0 on a full volume.
static uint16_t AllocateCluster(OpenVolume* volume) {
    for (uint32_t c = FirstCluster; c < (uint32_t)volume->layout.clusters + FirstCluster; ++c) {
        if (FloppyFatEntry(volume->fat, (uint16_t)c) == 0) {
            SetFatEntry(volume, (uint16_t)c, FatEndOfChain);
            return (uint16_t)c;
        }
    }
    return 0;
}

// Frees a chain; a damaged chain is freed up to its damage, never beyond the
// volume, and a loop ends when it meets a cluster already freed.
static void FreeChain(OpenVolume* volume, uint16_t cluster) {
    for (uint32_t steps = 0; ValidCluster(volume, cluster) && steps < volume->layout.clusters;
         ++steps) {
        uint16_t next = FloppyFatEntry(volume->fat, cluster);
        if (next == 0)
            break;
        SetFatEntry(volume, cluster, 0);
        cluster = next;
    }
}

// ---------------------------------------------------------------- the root directory

// The 11-byte directory form of an 8.3 name, upper-case; -1 for a name that
// a root-directory file cannot have.
static int MakeShortName(const char* name, uint8_t* shortName) {
    memset(shortName, ' ', 11);
    int inExtension = 0, length = 0;
    for (const char* p = name; *p != 0; ++p) {
        uint8_t c = (uint8_t)*p;
        if (c == '.') {
            if (inExtension || length == 0)
                return -1;
            inExtension = 1;
            length = 0;
            continue;
        }
        if (c < 0x20 || strchr("\"*+,/:;<=>?[\\]| ", c) != 0)
            return -1;
        if (c >= 'a' && c <= 'z')
            c = (uint8_t)(c - 'a' + 'A');
        if (inExtension ? length == 3 : length == 8)
            return -1;
        shortName[(inExtension ? 8 : 0) + length++] = c;
    }
    if (shortName[0] == ' ')
        return -1;
    if (shortName[0] == EntryDeleted)
        shortName[0] = EntryLeadE5;
    return 0;
}

struct DirectoryPlace {
    uint32_t sector;   // 0 when there is none
    uint8_t index;
};

struct DirectorySearch {
    DirectoryPlace found;
    DirectoryPlace free;
    uint8_t entry[DirEntrySize];
    uint8_t name[11];  // the name looked up, in directory form
};

// Looks up a name in the root directory; also notes the first free slot.
static int SearchDirectory(uint8_t drive, const OpenVolume* volume, const uint8_t* shortName,
                           DirectorySearch* search) {
    memset(search, 0, sizeof *search);
    uint8_t sector[SectorSize];
    for (uint32_t s = 0; s < volume->layout.rootSectors; ++s) {
        uint32_t where = volume->layout.rootFirst + s;
        if (AbsoluteRead(drive, 1, where, sector) != 0)
            return -1;
        for (uint8_t i = 0; i < EntriesPerSector; ++i) {
            const uint8_t* entry = sector + i * DirEntrySize;
            if (entry[0] == EntryUnused || entry[0] == EntryDeleted) {
                if (search->free.sector == 0) {
                    search->free.sector = where;
                    search->free.index = i;
                }
                // Nothing follows the first never-used entry.
                if (entry[0] == EntryUnused)
                    return 0;
                continue;
            }
            if ((entry[EntryAttributes] & AttributeLabel) == 0 &&
                memcmp(entry, shortName, 11) == 0) {
                search->found.sector = where;
                search->found.index = i;
                memcpy(search->entry, entry, DirEntrySize);
                return 0;
            }
        }
    }
    return 0;
}

// Looks a file up in the root directory of the volume in a drive: the
// volume, held until ReleaseVolume, or 0 when it cannot be read.
static OpenVolume* LookUpFile(uint8_t drive, const char* name, DirectorySearch* search) {
    uint8_t shortName[11];
    if (MakeShortName(name, shortName) != 0)
        return 0;
    OpenVolume* volume = AcquireVolume(drive);
    if (volume == 0)
        return 0;
    if (SearchDirectory(drive, volume, shortName, search) != 0) {
        ReleaseVolume(volume);
        return 0;
    }
    memcpy(search->name, shortName, sizeof shortName);
    return volume;
}

// Changes one directory entry in place on the medium.
static int WriteEntry(uint8_t drive, DirectoryPlace place, const uint8_t* entry) {
    uint8_t sector[SectorSize];
    if (AbsoluteRead(drive, 1, place.sector, sector) != 0)
        return -1;
    memcpy(sector + place.index * DirEntrySize, entry, DirEntrySize);
    return AbsoluteWrite(drive, 1, place.sector, sector);
}

// The entry's time and date of last writing, local time as DOS keeps it.
static void StampEntry(uint8_t* entry) {
    time_t now = time(0);
    struct tm local;
    if (localtime_r(&now, &local) == 0)
        memset(&local, 0, sizeof local);
    int year = local.tm_year + 1900;
    if (year < 1980)
        year = 1980;
    if (year > 2107)
        year = 2107;
    Put16(entry + EntryTime, (uint16_t)((local.tm_hour << 11) | (local.tm_min << 5) |
                                        (local.tm_sec / 2)));
    Put16(entry + EntryDate, (uint16_t)(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                        local.tm_mday));
}

// ---------------------------------------------------------------- files

struct FloppyFile {
    uint8_t drive;
    OpenVolume* volume;
    DirectoryPlace place;
    uint8_t entry[DirEntrySize];
    uint16_t firstCluster;
    uint32_t size;
    uint32_t position;
    int writable;
    int changed;       // the directory entry needs writing at close
    int failed;        // an I/O error or a full disk met earlier
    // The cluster last reached, so that sequential access walks no chain.
    uint32_t chainIndex;
    uint16_t chainCluster;
    uint32_t cachedSector;  // 0 when none: the boot sector is never file data
    int cacheDirty;
    uint8_t cache[SectorSize];
};

static uint32_t ClusterBytes(const FloppyFile* file) {
    return (uint32_t)file->volume->layout.sectorsPerCluster * SectorSize;
}

// The cluster holding cluster number index of the file's chain; with
// allocate, the chain is extended to reach it. 0 when the chain ends or is
// damaged, or the volume is full.
static uint16_t ClusterOf(FloppyFile* file, uint32_t index, int allocate) {
    OpenVolume* volume = file->volume;
    if (file->firstCluster == 0) {
        if (!allocate)
            return 0;
        uint16_t first = AllocateCluster(volume);
        if (first == 0)
            return 0;
        file->firstCluster = first;
        file->chainIndex = 0;
        file->chainCluster = first;
        file->changed = 1;
    }
    uint32_t at = 0;
    uint16_t cluster = file->firstCluster;
    if (file->chainCluster != 0 && file->chainIndex <= index) {
        at = file->chainIndex;
        cluster = file->chainCluster;
    }
    if (!ValidCluster(volume, cluster))
        return 0;
    for (; at < index; ++at) {
        // A chain longer than the volume has clusters runs in a loop.
        if (index - at > volume->layout.clusters)
            return 0;
        uint16_t next = FloppyFatEntry(volume->fat, cluster);
        if (next >= FatFirstEnd) {
            if (!allocate)
                return 0;
            next = AllocateCluster(volume);
            if (next == 0)
                return 0;
            SetFatEntry(volume, cluster, next);
        } else if (!ValidCluster(volume, next)) {
            return 0;
        }
        cluster = next;
    }
    file->chainIndex = index;
    file->chainCluster = cluster;
    return cluster;
}

static int FlushCache(FloppyFile* file) {
    if (!file->cacheDirty)
        return 0;
    if (AbsoluteWrite(file->drive, 1, file->cachedSector, file->cache) != 0)
        return -1;
    file->cacheDirty = 0;
    return 0;
}

// Brings a sector into the cache; a sector that holds nothing of the file
// yet starts as zeros instead of being read.
static int LoadSector(FloppyFile* file, uint32_t sector, int fromMedium) {
    if (file->cachedSector == sector)
        return 0;
    if (FlushCache(file) != 0)
        return -1;
    file->cachedSector = 0;
    if (fromMedium) {
        if (AbsoluteRead(file->drive, 1, sector, file->cache) != 0)
            return -1;
    } else {
        memset(file->cache, 0, SectorSize);
    }
    file->cachedSector = sector;
    return 0;
}

// The sector that holds the byte at the file's position, or 0.
static uint32_t SectorAtPosition(FloppyFile* file, int allocate) {
    uint32_t clusterBytes = ClusterBytes(file);
    uint16_t cluster = ClusterOf(file, file->position / clusterBytes, allocate);
    if (cluster == 0)
        return 0;
    const FloppyVolume& layout = file->volume->layout;
    return layout.dataFirst + (uint32_t)(cluster - FirstCluster) * layout.sectorsPerCluster +
           (file->position % clusterBytes) / SectorSize;
}

FloppyFile* FloppyOpen(uint8_t drive, const char* name, const char* mode) {
    NoticeBreak();
    int create, writable;
    if (strcmp(mode, "rb") == 0) {
        create = 0;
        writable = 0;
    } else if (strcmp(mode, "r+b") == 0) {
        create = 0;
        writable = 1;
    } else if (strcmp(mode, "wb") == 0 || strcmp(mode, "w") == 0 || strcmp(mode, "wbx") == 0) {
        create = 1;
        writable = 1;
    } else {
        return 0;
    }
    static DirectorySearch search;
    OpenVolume* volume = LookUpFile(drive, name, &search);
    if (volume == 0)
        return 0;
    FloppyFile* file = 0;
    if (search.found.sector != 0) {
        uint8_t attributes = search.entry[EntryAttributes];
        if ((attributes & AttributeDirectory) != 0 ||
            (writable && (attributes & AttributeReadOnly) != 0) ||
            (create && strcmp(mode, "wbx") == 0))
            goto refused;
    } else if (!create || search.free.sector == 0) {
        goto refused;
    }
    file = (FloppyFile*)calloc(1, sizeof *file);
    if (file == 0)
        goto refused;
    file->drive = drive;
    file->volume = volume;
    file->writable = writable;
    if (search.found.sector != 0) {
        file->place = search.found;
        memcpy(file->entry, search.entry, DirEntrySize);
        file->firstCluster = Get16(file->entry + EntryCluster);
        file->size = Get32(file->entry + EntrySize);
    } else {
        file->place = search.free;
        memcpy(file->entry, search.name, 11);
        file->entry[EntryAttributes] = AttributeArchive;
    }
    if (create) {
        // Truncating frees the old chain at once, as a new file's entry is
        // written at once: the file exists from here on.
        FreeChain(volume, file->firstCluster);
        file->firstCluster = 0;
        file->size = 0;
        Put16(file->entry + EntryCluster, 0);
        Put32(file->entry + EntrySize, 0);
        StampEntry(file->entry);
        if (FlushFat(drive, volume) != 0 || WriteEntry(drive, file->place, file->entry) != 0)
            goto refused;
    }
    return file;
refused:
    free(file);
    ReleaseVolume(volume);
    return 0;
}

uint32_t FloppyRead(FloppyFile* file, void* buffer, uint32_t length) {
    NoticeBreak();
    uint8_t* bytes = (uint8_t*)buffer;
    uint32_t done = 0;
    while (done < length && file->position < file->size) {
        uint32_t sector = SectorAtPosition(file, 0);
        if (sector == 0 || LoadSector(file, sector, 1) != 0) {
            file->failed = 1;
            break;
        }
        uint32_t offset = file->position % SectorSize;
        uint32_t part = SectorSize - offset;
        if (part > length - done)
            part = length - done;
        if (part > file->size - file->position)
            part = file->size - file->position;
        memcpy(bytes + done, file->cache + offset, part);
        done += part;
        file->position += part;
    }
    return done;
}

static uint32_t WriteBytes(FloppyFile* file, const uint8_t* bytes, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        uint32_t offset = file->position % SectorSize;
        uint32_t part = SectorSize - offset;
        if (part > length - done)
            part = length - done;
        // Old contents matter only where the file already has bytes that
        // this write leaves standing.
        uint32_t sectorStart = file->position - offset;
        int keepOld = sectorStart < file->size && part != SectorSize;
        uint32_t sector = SectorAtPosition(file, 1);
        if (sector == 0 || LoadSector(file, sector, keepOld) != 0) {
            file->failed = 1;
            break;
        }
        if (bytes != 0)
            memcpy(file->cache + offset, bytes + done, part);
        else
            memset(file->cache + offset, 0, part);
        file->cacheDirty = 1;
        done += part;
        file->position += part;
        if (file->position > file->size)
            file->size = file->position;
        file->changed = 1;
    }
    return done;
}

uint32_t FloppyWrite(FloppyFile* file, const void* buffer, uint32_t length) {
    NoticeBreak();
    if (!file->writable || length == 0)
        return 0;
    // A position beyond the end first gets the gap filled with zeros.
    if (file->position > file->size) {
        uint32_t target = file->position;
        uint32_t gap = target - file->size;
        file->position = file->size;
        if (WriteBytes(file, 0, gap) != gap)
            return 0;
    }
    return WriteBytes(file, (const uint8_t*)buffer, length);
}

int FloppySeek(FloppyFile* file, int32_t offset, int origin) {
    NoticeBreak();
    int64_t base;
    if (origin == SeekFromStart)
        base = 0;
    else if (origin == SeekFromCurrent)
        base = file->position;
    else if (origin == SeekFromEnd)
        base = file->size;
    else
        return -1;
    int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX)
        return -1;
    file->position = (uint32_t)target;
    return 0;
}

int32_t FloppyTell(FloppyFile* file) {
    NoticeBreak();
    return (int32_t)file->position;
}

int FloppyClose(FloppyFile* file) {
    NoticeBreak();
    int result = 0;
    if (FlushCache(file) != 0)
        result = -1;
    if (file->changed) {
        if (FlushFat(file->drive, file->volume) != 0)
            result = -1;
        Put16(file->entry + EntryCluster, file->firstCluster);
        Put32(file->entry + EntrySize, file->size);
        file->entry[EntryAttributes] |= AttributeArchive;
        StampEntry(file->entry);
        if (WriteEntry(file->drive, file->place, file->entry) != 0)
            result = -1;
    }
    ReleaseVolume(file->volume);
    free(file);
    return result;
}

int FloppyDelete(uint8_t drive, const char* name) {
    NoticeBreak();
    static DirectorySearch search;
    OpenVolume* volume = LookUpFile(drive, name, &search);
    if (volume == 0)
        return -1;
    int result = -1;
    if (search.found.sector != 0 &&
        (search.entry[EntryAttributes] & (AttributeDirectory | AttributeReadOnly)) == 0) {
        FreeChain(volume, Get16(search.entry + EntryCluster));
        search.entry[0] = EntryDeleted;
        if (FlushFat(drive, volume) == 0 && WriteEntry(drive, search.found, search.entry) == 0)
            result = 0;
    }
    ReleaseVolume(volume);
    return result;
}

int FloppyExists(uint8_t drive, const char* name) {
    NoticeBreak();
    static DirectorySearch search;
    OpenVolume* volume = LookUpFile(drive, name, &search);
    if (volume == 0)
        return 0;
    ReleaseVolume(volume);
    return search.found.sector != 0;
}
