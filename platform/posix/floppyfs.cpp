// The floppy's file system on Linux: files in the root directory of the FAT12
// volume in a drive, reached only through the absolute sector transfers.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "disk/fat12.h"
#include "disk/layout.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

// A name that starts with 0xE5 is stored with 0x05 (the other FAT12 values:
// disk/fat12.h).
enum { EntryLeadE5 = 0x05 };

// ---------------------------------------------------------------- the volume

int LoadFloppyVolume(uint8_t drive, FloppyVolume* volume, uint8_t* fat) {
    uint8_t boot[SectorSize];
    if (AbsoluteRead(drive, 1, 0, boot) != 0 || ParseFloppyBootSector(boot, volume) != 0)
        return -1;
    return AbsoluteRead(drive, volume->fatUsedSectors, volume->reservedSectors, fat);
}

// What the file system holds of the volume in each drive for the whole run:
// the layout, the used sectors of the first FAT and the root directory, read
// once and written back where they changed at each flush point (a close, a
// sync, a delete, a drive reset). It is forgotten at every drive reset,
// before the floppy may be changed and before any other write to the system
// area, so that the volume is always read afresh from the disk that is in the
// drive; a file still open then fails from there on.
struct OpenVolume {
    int loaded;
    uint32_t generation;  // counts the times the volume was forgotten
    FloppyVolume layout;
    uint8_t fat[FloppyFatMaxSectors * SectorSize];
    uint8_t fatDirty[FloppyFatMaxSectors];
    uint8_t* root;        // rootSectors sectors
    uint8_t* rootDirty;
};

static OpenVolume Volumes[2];
// Set while the file system writes its own sectors, which never make it
// forget what it holds.
static int WritingOwnSectors;
// One track of sectors, the unit of every transfer below.
static uint8_t TrackScratch[SectorsPerTrack * SectorSize];

static uint32_t TrackStart(uint32_t sector) {
    return sector - sector % SectorsPerTrack;
}

// Copies the sectors from first on that the volume keeps out of a buffer
// read from the disk.
static void KeepSectors(OpenVolume* volume, uint32_t first, uint32_t count, const uint8_t* data) {
    const FloppyVolume& layout = volume->layout;
    for (uint32_t s = first; s < first + count; ++s) {
        const uint8_t* sector = data + (s - first) * SectorSize;
        if (s >= layout.reservedSectors && s < layout.reservedSectors + layout.fatUsedSectors)
            memcpy(volume->fat + (s - layout.reservedSectors) * SectorSize, sector, SectorSize);
        else if (s >= layout.rootFirst && s < layout.rootFirst + layout.rootSectors)
            memcpy(volume->root + (s - layout.rootFirst) * SectorSize, sector, SectorSize);
    }
}

// The highest sector of a track that the volume keeps, or -1.
static int32_t LastKeptInTrack(const FloppyVolume& layout, uint32_t track) {
    uint32_t first = track * SectorsPerTrack, last = first + SectorsPerTrack - 1;
    uint32_t rootLast = layout.rootFirst + layout.rootSectors - 1;
    uint32_t fatFirst = layout.reservedSectors;
    uint32_t fatLast = fatFirst + layout.fatUsedSectors - 1;
    if (rootLast >= first && layout.rootFirst <= last)
        return (int32_t)(rootLast < last ? rootLast : last);
    if (fatLast >= first && fatFirst <= last)
        return (int32_t)(fatLast < last ? fatLast : last);
    return -1;
}

// Reads the volume a track at a time: all of track 0, which holds the boot
// sector, then in each later track that holds kept sectors everything from
// the track's first sector to the last kept one. Every sector below the
// root directory's end is part of the system area, so the runs read no file
// data, and none starts inside a track.
static int LoadVolume(uint8_t drive, OpenVolume* volume) {
    if (AbsoluteRead(drive, SectorsPerTrack, 0, TrackScratch) != 0 ||
        ParseFloppyBootSector(TrackScratch, &volume->layout) != 0)
        return -1;
    const FloppyVolume& layout = volume->layout;
    free(volume->root);
    free(volume->rootDirty);
    volume->root = (uint8_t*)calloc(layout.rootSectors, SectorSize);
    volume->rootDirty = (uint8_t*)calloc(layout.rootSectors, 1);
    if (volume->root == 0 || volume->rootDirty == 0)
        return -1;
    memset(volume->fatDirty, 0, sizeof volume->fatDirty);
    KeepSectors(volume, 0, SectorsPerTrack, TrackScratch);
    uint32_t lastTrack = (layout.rootFirst + layout.rootSectors - 1) / SectorsPerTrack;
    for (uint32_t track = 1; track <= lastTrack; ++track) {
        int32_t last = LastKeptInTrack(layout, track);
        if (last < 0)
            continue;
        uint32_t first = track * SectorsPerTrack;
        uint16_t count = (uint16_t)((uint32_t)last - first + 1);
        if (AbsoluteRead(drive, count, first, TrackScratch) != 0)
            return -1;
        KeepSectors(volume, first, count, TrackScratch);
    }
    volume->loaded = 1;
    return 0;
}

static OpenVolume* AcquireVolume(uint8_t drive) {
    if (drive > 1)
        return 0;
    OpenVolume* volume = &Volumes[drive];
    if (!volume->loaded && LoadVolume(drive, volume) != 0)
        return 0;
    return volume;
}

// Writes the changed sectors of one kept region (first at sector `first` on
// the disk) in runs of consecutive changed sectors, each within one track.
static int WriteChanged(uint8_t drive, uint32_t first, uint32_t count, const uint8_t* data,
                        const uint8_t* dirty) {
    for (uint32_t s = 0; s < count;) {
        if (!dirty[s]) {
            ++s;
            continue;
        }
        uint32_t end = s + 1;
        while (end < count && dirty[end] && TrackStart(first + end) == TrackStart(first + s))
            ++end;
        if (AbsoluteWrite(drive, (uint16_t)(end - s), first + s, data + s * SectorSize) != 0)
            return -1;
        s = end;
    }
    return 0;
}

// Writes what changed, in ascending order: every FAT, so that the copies
// stay identical, then the root directory.
static int FlushVolume(uint8_t drive, OpenVolume* volume) {
    if (!volume->loaded)
        return 0;
    const FloppyVolume& layout = volume->layout;
    WritingOwnSectors = 1;
    int result = 0;
    for (uint16_t copy = 0; copy < layout.fatCount && result == 0; ++copy)
        result = WriteChanged(drive, layout.reservedSectors + (uint32_t)copy * layout.fatSectors,
                              layout.fatUsedSectors, volume->fat, volume->fatDirty);
    if (result == 0) {
        memset(volume->fatDirty, 0, sizeof volume->fatDirty);
        result = WriteChanged(drive, layout.rootFirst, layout.rootSectors, volume->root,
                              volume->rootDirty);
    }
    if (result == 0)
        memset(volume->rootDirty, 0, layout.rootSectors);
    WritingOwnSectors = 0;
    return result;
}

static void ForgetVolume(OpenVolume* volume) {
    volume->loaded = 0;
    ++volume->generation;
}

static int ValidCluster(const OpenVolume* volume, uint16_t cluster) {
    return cluster >= FirstCluster && cluster < (uint32_t)volume->layout.clusters + FirstCluster;
}

static void SetFatEntry(OpenVolume* volume, uint16_t cluster, uint16_t value) {
    uint32_t at = cluster + cluster / 2u;
    uint16_t pair = ReadWord(volume->fat + at);
    if (cluster & 1)
        pair = (uint16_t)((pair & 0x000F) | (value << 4));
    else
        pair = (uint16_t)((pair & 0xF000) | (value & 0xFFF));
    WriteWord(volume->fat + at, pair);
    volume->fatDirty[at / SectorSize] = 1;
    volume->fatDirty[(at + 1) / SectorSize] = 1;
}

// The lowest free cluster, now the end of a chain; 0 on a full volume.
static uint16_t AllocateCluster(OpenVolume* volume) {
    for (uint32_t c = FirstCluster; c < (uint32_t)volume->layout.clusters + FirstCluster; ++c) {
        if (FatEntry(volume->fat, (uint16_t)c) == 0) {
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
        uint16_t next = FatEntry(volume->fat, cluster);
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
static void SearchDirectory(const OpenVolume* volume, const uint8_t* shortName,
                            DirectorySearch* search) {
    memset(search, 0, sizeof *search);
    for (uint32_t s = 0; s < volume->layout.rootSectors; ++s) {
        uint32_t where = volume->layout.rootFirst + s;
        const uint8_t* sector = volume->root + s * SectorSize;
        for (uint8_t i = 0; i < EntriesPerSector; ++i) {
            const uint8_t* entry = sector + i * DirEntrySize;
            if (entry[0] == EntryUnused || entry[0] == EntryDeleted) {
                if (search->free.sector == 0) {
                    search->free.sector = where;
                    search->free.index = i;
                }
                // Nothing follows the first never-used entry.
                if (entry[0] == EntryUnused)
                    return;
                continue;
            }
            if ((entry[EntryAttributes] & AttributeLabel) == 0 &&
                memcmp(entry, shortName, 11) == 0) {
                search->found.sector = where;
                search->found.index = i;
                memcpy(search->entry, entry, DirEntrySize);
                return;
            }
        }
    }
}

// Looks a file up in the root directory of the volume in a drive: the
// volume, or 0 when it cannot be read.
static OpenVolume* LookUpFile(uint8_t drive, const char* name, DirectorySearch* search) {
    uint8_t shortName[11];
    if (MakeShortName(name, shortName) != 0)
        return 0;
    OpenVolume* volume = AcquireVolume(drive);
    if (volume == 0)
        return 0;
    SearchDirectory(volume, shortName, search);
    memcpy(search->name, shortName, sizeof shortName);
    return volume;
}

// Changes one directory entry; it reaches the disk at the next flush point.
static void PutEntry(OpenVolume* volume, DirectoryPlace place, const uint8_t* entry) {
    uint32_t s = place.sector - volume->layout.rootFirst;
    memcpy(volume->root + s * SectorSize + place.index * DirEntrySize, entry, DirEntrySize);
    volume->rootDirty[s] = 1;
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
    WriteWord(entry + EntryTime, (uint16_t)((local.tm_hour << 11) | (local.tm_min << 5) |
                                        (local.tm_sec / 2)));
    WriteWord(entry + EntryDate, (uint16_t)(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                        local.tm_mday));
}

// ---------------------------------------------------------------- files

enum { NoTrack = 0xFFFFFFFFu, OpenFilesLimit = 8 };

struct FloppyFile {
    uint8_t drive;
    OpenVolume* volume;
    uint32_t generation;  // the volume's at the open
    DirectoryPlace place;
    uint8_t entry[DirEntrySize];
    uint16_t firstCluster;
    uint32_t size;
    uint32_t position;
    int writable;
    int changed;       // the directory entry needs writing at close
    // The cluster last reached, so that sequential access walks no chain.
    uint32_t chainIndex;
    uint16_t chainCluster;
    // The file's sectors of one track: the track, and a bit per sector of it
    // that the buffer holds, and one per sector still to be written.
    uint32_t track;
    uint32_t held;
    uint32_t unwritten;
    uint8_t buffer[SectorsPerTrack * SectorSize];
};

static FloppyFile* OpenFiles[OpenFilesLimit];

static int Usable(const FloppyFile* file) {
    return file->volume->loaded && file->generation == file->volume->generation;
}

static int WriteOwnSectors(uint8_t drive, uint32_t count, uint32_t first, const uint8_t* data) {
    WritingOwnSectors = 1;
    int result = AbsoluteWrite(drive, (uint16_t)count, first, data);
    WritingOwnSectors = 0;
    return result;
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
        uint16_t next = FatEntry(volume->fat, cluster);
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

// The disk sector of the file's sector number index, or 0.
static uint32_t FileSector(FloppyFile* file, uint32_t index, int allocate) {
    const FloppyVolume& layout = file->volume->layout;
    uint16_t cluster = ClusterOf(file, index / layout.sectorsPerCluster, allocate);
    if (cluster == 0)
        return 0;
    return layout.dataFirst + (uint32_t)(cluster - FirstCluster) * layout.sectorsPerCluster +
           index % layout.sectorsPerCluster;
}

static uint32_t SectorBit(uint32_t sector) {
    return 1u << (sector % SectorsPerTrack);
}

static uint8_t* Buffered(FloppyFile* file, uint32_t sector) {
    return file->buffer + (sector % SectorsPerTrack) * SectorSize;
}

// Writes the buffered sectors still to be written, in runs of consecutive
// sectors.
static int WriteBuffered(FloppyFile* file) {
    uint32_t first = file->track * SectorsPerTrack;
    for (uint32_t i = 0; i < SectorsPerTrack;) {
        if ((file->unwritten & (1u << i)) == 0) {
            ++i;
            continue;
        }
        uint32_t end = i + 1;
        while (end < SectorsPerTrack && (file->unwritten & (1u << end)) != 0)
            ++end;
        if (WriteOwnSectors(file->drive, end - i, first + i, file->buffer + i * SectorSize) != 0)
            return -1;
        for (uint32_t s = i; s < end; ++s)
            file->unwritten &= ~(1u << s);
        i = end;
    }
    return 0;
}

// Makes the buffer the one of the sector's track, writing out what it held
// of another track.
static int SelectTrack(FloppyFile* file, uint32_t sector) {
    uint32_t track = sector / SectorsPerTrack;
    if (file->track == track)
        return 0;
    if (file->track != NoTrack && WriteBuffered(file) != 0)
        return -1;
    file->track = track;
    file->held = 0;
    return 0;
}

// Reads the file's sector number index (disk sector `sector`) into the
// buffer, and with it the run of the file's sectors around it in the same
// track that the buffer does not hold yet: back to the track's first sector
// where the file's sectors reach it, so that the read starts there, and on to
// the track's end or the file's.
static int LoadRun(FloppyFile* file, uint32_t index, uint32_t sector) {
    uint32_t trackFirst = sector - sector % SectorsPerTrack;
    uint32_t first = sector, firstIndex = index;
    while (first > trackFirst && firstIndex > 0 && (file->held & SectorBit(first - 1)) == 0 &&
           FileSector(file, firstIndex - 1, 0) == first - 1) {
        --first;
        --firstIndex;
    }
    uint32_t fileSectors = (file->size + SectorSize - 1) / SectorSize;
    uint32_t last = sector, lastIndex = index;
    while (last + 1 < trackFirst + SectorsPerTrack && lastIndex + 1 < fileSectors &&
           (file->held & SectorBit(last + 1)) == 0 &&
           FileSector(file, lastIndex + 1, 0) == last + 1) {
        ++last;
        ++lastIndex;
    }
    if (AbsoluteRead(file->drive, (uint16_t)(last - first + 1), first, Buffered(file, first)) != 0)
        return -1;
    for (uint32_t s = first; s <= last; ++s)
        file->held |= SectorBit(s);
    return 0;
}

static int RegisterFile(FloppyFile* file) {
    for (FloppyFile*& slot : OpenFiles) {
        if (slot == 0) {
            slot = file;
            return 0;
        }
    }
    return -1;
}

static void UnregisterFile(FloppyFile* file) {
    for (FloppyFile*& slot : OpenFiles)
        if (slot == file)
            slot = 0;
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
    if (search.found.sector != 0) {
        uint8_t attributes = search.entry[EntryAttributes];
        if ((attributes & AttributeDirectory) != 0 ||
            (writable && (attributes & AttributeReadOnly) != 0) ||
            (create && strcmp(mode, "wbx") == 0))
            return 0;
    } else if (!create || search.free.sector == 0) {
        return 0;
    }
    FloppyFile* file = (FloppyFile*)calloc(1, sizeof *file);
    if (file == 0)
        return 0;
    if (RegisterFile(file) != 0) {
        free(file);
        return 0;
    }
    file->drive = drive;
    file->volume = volume;
    file->generation = volume->generation;
    file->writable = writable;
    file->track = NoTrack;
    if (search.found.sector != 0) {
        file->place = search.found;
        memcpy(file->entry, search.entry, DirEntrySize);
        file->firstCluster = ReadWord(file->entry + EntryCluster);
        file->size = ReadDword(file->entry + EntrySize);
    } else {
        file->place = search.free;
        memcpy(file->entry, search.name, 11);
        file->entry[EntryAttributes] = AttributeArchive;
    }
    if (create) {
        // Truncating frees the old chain at once, and the entry takes the
        // name at once, so that a second open finds it; both reach the disk
        // at the next flush point.
        FreeChain(volume, file->firstCluster);
        file->firstCluster = 0;
        file->size = 0;
        WriteWord(file->entry + EntryCluster, 0);
        WriteDword(file->entry + EntrySize, 0);
        StampEntry(file->entry);
        PutEntry(volume, file->place, file->entry);
    }
    return file;
}

uint32_t FloppyRead(FloppyFile* file, void* buffer, uint32_t length) {
    NoticeBreak();
    uint8_t* bytes = (uint8_t*)buffer;
    uint32_t done = 0;
    while (done < length && file->position < file->size && Usable(file)) {
        uint32_t index = file->position / SectorSize;
        uint32_t sector = FileSector(file, index, 0);
        if (sector == 0 || SelectTrack(file, sector) != 0)
            break;
        if ((file->held & SectorBit(sector)) == 0 && LoadRun(file, index, sector) != 0)
            break;
        uint32_t offset = file->position % SectorSize;
        uint32_t part = SectorSize - offset;
        if (part > length - done)
            part = length - done;
        if (part > file->size - file->position)
            part = file->size - file->position;
        memcpy(bytes + done, Buffered(file, sector) + offset, part);
        done += part;
        file->position += part;
    }
    return done;
}

static uint32_t WriteBytes(FloppyFile* file, const uint8_t* bytes, uint32_t length) {
    uint32_t done = 0;
    while (done < length && Usable(file)) {
        uint32_t offset = file->position % SectorSize;
        uint32_t part = SectorSize - offset;
        if (part > length - done)
            part = length - done;
        uint32_t index = file->position / SectorSize;
        uint32_t sector = FileSector(file, index, 1);
        if (sector == 0 || SelectTrack(file, sector) != 0)
            break;
        if ((file->held & SectorBit(sector)) == 0) {
            // A write of part of a sector keeps the rest as the disk holds
            // it, as the DOS kernel does: the file's own bytes, and past its
            // end what the sector held before (on a secured floppy the
            // wipe's last pattern). A whole sector needs nothing read.
            if (part != SectorSize) {
                if (LoadRun(file, index, sector) != 0)
                    break;
            } else {
                memset(Buffered(file, sector), 0, SectorSize);
                file->held |= SectorBit(sector);
            }
        }
        if (bytes != 0)
            memcpy(Buffered(file, sector) + offset, bytes + done, part);
        else
            memset(Buffered(file, sector) + offset, 0, part);
        file->unwritten |= SectorBit(sector);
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

// Writes the file's buffered sectors and puts its entry in the root
// directory as it now stands.
static int WriteFileData(FloppyFile* file) {
    int result = 0;
    if (file->track != NoTrack && WriteBuffered(file) != 0)
        result = -1;
    if (file->changed) {
        WriteWord(file->entry + EntryCluster, file->firstCluster);
        WriteDword(file->entry + EntrySize, file->size);
        file->entry[EntryAttributes] |= AttributeArchive;
        StampEntry(file->entry);
        PutEntry(file->volume, file->place, file->entry);
        file->changed = 0;
    }
    return result;
}

// A flush point of one file: its data and entry, then the FATs and the root
// directory as they changed.
static int WriteFile(FloppyFile* file) {
    if (!Usable(file))
        return -1;
    int result = WriteFileData(file);
    if (FlushVolume(file->drive, file->volume) != 0)
        result = -1;
    return result;
}

int FloppySync(FloppyFile* file) {
    NoticeBreak();
    return WriteFile(file);
}

int FloppyClose(FloppyFile* file) {
    NoticeBreak();
    int result = WriteFile(file);
    UnregisterFile(file);
    free(file);
    return result;
}

int FloppyDelete(uint8_t drive, const char* name) {
    NoticeBreak();
    static DirectorySearch search;
    OpenVolume* volume = LookUpFile(drive, name, &search);
    if (volume == 0)
        return -1;
    if (search.found.sector == 0 ||
        (search.entry[EntryAttributes] & (AttributeDirectory | AttributeReadOnly)) != 0)
        return -1;
    FreeChain(volume, ReadWord(search.entry + EntryCluster));
    search.entry[0] = EntryDeleted;
    PutEntry(volume, search.found, search.entry);
    return FlushVolume(drive, volume);
}

int FloppyExists(uint8_t drive, const char* name) {
    NoticeBreak();
    static DirectorySearch search;
    OpenVolume* volume = LookUpFile(drive, name, &search);
    return volume != 0 && search.found.sector != 0;
}

int FloppyFreeSpace(uint8_t drive, FloppyVolume* layout, uint16_t* availableClusters) {
    OpenVolume* volume = AcquireVolume(drive);
    if (volume == 0)
        return -1;
    uint16_t available = 0;
    uint32_t end = (uint32_t)volume->layout.clusters + FirstCluster;
    for (uint32_t cluster = FirstCluster; cluster < end; ++cluster)
        if (FatEntry(volume->fat, (uint16_t)cluster) == 0)
            ++available;
    *layout = volume->layout;
    *availableClusters = available;
    return 0;
}

int ReleaseFloppyVolume(uint8_t drive) {
    if (drive > 1)
        return -1;
    OpenVolume* volume = &Volumes[drive];
    int result = 0;
    for (FloppyFile* file : OpenFiles)
        if (file != 0 && file->drive == drive && Usable(file) && WriteFileData(file) != 0)
            result = -1;
    if (FlushVolume(drive, volume) != 0)
        result = -1;
    ForgetVolume(volume);
    return result;
}

int BeforeAbsoluteWrite(uint8_t drive, uint32_t first, uint32_t count) {
    if (WritingOwnSectors || drive > 1 || !Volumes[drive].loaded || count == 0)
        return 0;
    uint32_t systemEnd = Volumes[drive].layout.dataFirst;
    if (systemEnd < RootDirLast + 1)
        systemEnd = RootDirLast + 1;
    if (first >= systemEnd)
        return 0;
    return ReleaseFloppyVolume(drive);
}
