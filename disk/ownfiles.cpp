// The floppy's files kept by the program itself: the rules of disk/ownfiles.h.
#include "disk/ownfiles.h"

#include "disk/disk.h"
#include "disk/fat12.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"

uint8_t DosMissedBusyFloppy;

static uint8_t* const FatArea = SectorBuffer + FatWorkOffset;
static uint8_t* const Scratch = SectorBuffer + FatWorkOffset + FatRoomSectors * SectorSize;

// The volume as its boot sector states it, read afresh by every call that
// opens a file or counts free space.
static struct {
    uint16_t fatFirst;
    uint16_t fatSectors;
    uint16_t rootFirst;
    uint16_t rootEntries;
    uint16_t dataFirst;
    uint16_t clusters;
    uint8_t perCluster;
    uint8_t fatCount;
    uint8_t drive;
} Volume;

// The one file in use.
static struct {
    uint16_t slot;
    uint16_t first;
    uint32_t length;
} File;

// Sectors of the volume in guarded transfers, none across a track's end.
static void MoveRegion(TransferDirection direction, uint16_t first, uint16_t count,
                       uint8_t* buffer) {
    while (count > 0) {
        uint16_t piece = (uint16_t)(SectorsPerTrack - first % SectorsPerTrack);
        if (piece > count)
            piece = count;
        GuardedTransfer(direction, Volume.drive, first, piece, buffer);
        first = (uint16_t)(first + piece);
        count = (uint16_t)(count - piece);
        buffer += (uint32_t)piece * SectorSize;
    }
}

// Reads the boot sector and the first FAT; 0 when they describe a FAT12
// volume of a floppy whose FAT fits the room kept for it.
static int LoadVolume(uint8_t drive) {
    Volume.drive = drive;
    GuardedTransfer(TransferRead, drive, 0, 1, Scratch);
    const uint8_t* boot = Scratch;
    uint16_t perCluster = boot[BootSectorsPerCluster];
    uint16_t reserved = ReadWord(boot + BootReservedSectors);
    uint16_t fatCount = boot[BootFatCount];
    uint16_t rootEntries = ReadWord(boot + BootRootEntries);
    uint16_t fatSectors = ReadWord(boot + BootFatSectors);
    uint16_t total = ReadWord(boot + BootTotalSectors);
    if (ReadWord(boot + BootBytesPerSector) != SectorSize || perCluster == 0 ||
        (perCluster & (perCluster - 1)) != 0 || reserved == 0 || fatCount == 0 ||
        fatCount > 2 || rootEntries == 0 || rootEntries % EntriesPerSector != 0 ||
        fatSectors == 0 || fatSectors > FatRoomSectors || total > DiskSectors)
        return -1;
    uint16_t rootFirst = (uint16_t)(reserved + fatCount * fatSectors);
    uint16_t dataFirst = (uint16_t)(rootFirst + rootEntries / EntriesPerSector);
    if (total <= dataFirst)
        return -1;
    uint16_t clusters = (uint16_t)((total - dataFirst) / perCluster);
    if (clusters == 0 || clusters > Fat12MaxClusters ||
        (uint32_t)(clusters + 2) * 3 / 2 + 1 > (uint32_t)fatSectors * SectorSize)
        return -1;
    Volume.fatFirst = reserved;
    Volume.fatSectors = fatSectors;
    Volume.rootFirst = rootFirst;
    Volume.rootEntries = rootEntries;
    Volume.dataFirst = dataFirst;
    Volume.clusters = clusters;
    Volume.perCluster = (uint8_t)perCluster;
    Volume.fatCount = (uint8_t)fatCount;
    MoveRegion(TransferRead, reserved, fatSectors, FatArea);
    return 0;
}

static uint16_t FatEntry(uint16_t cluster) {
    return FatEntry(FatArea, cluster);
}

static void SetFatEntry(uint16_t cluster, uint16_t value) {
    uint8_t* at = FatArea + cluster + (cluster >> 1);
    uint16_t pair = ReadWord(at);
    if (cluster & 1)
        pair = (uint16_t)((pair & 0x000F) | value << 4);
    else
        pair = (uint16_t)((pair & 0xF000) | (value & 0x0FFF));
    WriteWord(at, pair);
}

static int IsDataCluster(uint16_t cluster) {
    return cluster >= 2 && cluster < Volume.clusters + 2;
}

// The lowest free cluster, made the end of the chain after previous (0 for
// a file's first); 0 when the volume is full.
static uint16_t AllocateCluster(uint16_t previous) {
    for (uint16_t cluster = 2; IsDataCluster(cluster); ++cluster) {
        if (FatEntry(cluster) != 0)
            continue;
        SetFatEntry(cluster, FatEndOfChain);
        if (previous != 0)
            SetFatEntry(previous, cluster);
        return cluster;
    }
    return 0;
}

static void FreeChain(uint16_t cluster) {
    for (uint16_t steps = 0; IsDataCluster(cluster) && steps < Volume.clusters; ++steps) {
        uint16_t next = FatEntry(cluster);
        SetFatEntry(cluster, 0);
        cluster = next;
    }
}

static void WriteFats() {
    for (uint8_t copy = 0; copy < Volume.fatCount; ++copy)
        MoveRegion(TransferWrite, (uint16_t)(Volume.fatFirst + copy * Volume.fatSectors),
                   Volume.fatSectors, FatArea);
}

// "VAULTIX.EXE" as the directory holds it: "VAULTIX EXE".
static void MakeEntryName(const char* name, uint8_t* entryName) {
    memset(entryName, ' ', 11);
    uint8_t at = 0;
    for (; *name != 0; ++name) {
        if (*name == '.')
            at = 8;
        else if (at < 11)
            entryName[at++] = (uint8_t)*name;
    }
}

static uint16_t SlotSector(uint16_t slot) {
    return (uint16_t)(Volume.rootFirst + slot / EntriesPerSector);
}

static uint8_t* SlotEntry(uint16_t slot) {
    return Scratch + (uint32_t)(slot % EntriesPerSector) * DirEntrySize;
}

// Walks the root directory for the name. Where it is found, File names it
// and Scratch holds its directory sector, and the result is 1. Otherwise
// the result is 0 and *freeSlot is the first slot free or deleted (0xFFFF
// for none).
static int FindEntry(const char* name, uint16_t* freeSlot) {
    uint8_t wanted[11];
    MakeEntryName(name, wanted);
    *freeSlot = 0xFFFF;
    for (uint16_t slot = 0; slot < Volume.rootEntries; ++slot) {
        if (slot % EntriesPerSector == 0)
            GuardedTransfer(TransferRead, Volume.drive, SlotSector(slot), 1, Scratch);
        const uint8_t* entry = SlotEntry(slot);
        if (entry[0] == 0 || entry[0] == EntryDeleted) {
            if (*freeSlot == 0xFFFF)
                *freeSlot = slot;
            // Nothing follows the first entry never used.
            if (entry[0] == 0)
                return 0;
            continue;
        }
        if (memcmp(entry, wanted, sizeof wanted) == 0) {
            File.slot = slot;
            File.first = ReadWord(entry + EntryCluster);
            File.length = (uint32_t)ReadWord(entry + EntrySize) |
                          (uint32_t)ReadWord(entry + EntrySize + 2) << 16;
            return 1;
        }
    }
    return 0;
}

static uint8_t NewName[11];

int CreateFatFile(uint8_t drive, const char* name) {
    if (LoadVolume(drive) != 0)
        return -1;
    uint16_t freeSlot;
    if (FindEntry(name, &freeSlot)) {
        FreeChain(File.first);
    } else {
        if (freeSlot == 0xFFFF)
            return -1;
        File.slot = freeSlot;
    }
    MakeEntryName(name, NewName);
    File.first = 0;
    File.length = 0;
    return 0;
}

int OpenFatFile(uint8_t drive, const char* name) {
    uint16_t freeSlot;
    if (LoadVolume(drive) != 0 || !FindEntry(name, &freeSlot))
        return -1;
    memcpy(NewName, SlotEntry(File.slot), sizeof NewName);
    return 0;
}

uint32_t FatFileLength() {
    return File.length;
}

// The index-th cluster of the file, the chain grown to it when allocating;
// 0 where there is none.
static uint16_t ClusterAt(uint32_t index, int allocate) {
    uint16_t cluster = File.first;
    if (!IsDataCluster(cluster)) {
        if (!allocate || (cluster = AllocateCluster(0)) == 0)
            return 0;
        File.first = cluster;
    }
    for (uint32_t i = 0; i < index; ++i) {
        uint16_t next = FatEntry(cluster);
        if (!IsDataCluster(next)) {
            if (next < FatFirstEnd || !allocate || (next = AllocateCluster(cluster)) == 0)
                return 0;
        }
        cluster = next;
    }
    return cluster;
}

// The sector that holds the file's index-th sector, 0 where there is none.
static uint16_t FileSector(uint32_t index, int allocate) {
    uint16_t cluster = ClusterAt(index / Volume.perCluster, allocate);
    if (cluster == 0)
        return 0;
    return (uint16_t)(Volume.dataFirst + (cluster - 2) * Volume.perCluster +
                      index % Volume.perCluster);
}

// Whole sectors go straight between the caller's bytes and the disk, as
// many in one transfer as lie in a row on one track; a part of a sector
// goes through the scratch sector, which keeps the rest of it.
static int MoveBytes(TransferDirection direction, uint32_t position, uint8_t* data,
                     uint32_t length) {
    const int writing = direction == TransferWrite;
    while (length > 0) {
        uint32_t index = position / SectorSize;
        uint16_t offset = (uint16_t)(position % SectorSize);
        uint16_t sector = FileSector(index, writing);
        if (sector == 0)
            return -1;
        uint32_t moved;
        if (offset != 0 || length < SectorSize) {
            moved = SectorSize - offset;
            if (moved > length)
                moved = length;
            GuardedTransfer(TransferRead, Volume.drive, sector, 1, Scratch);
            if (writing) {
                memcpy(Scratch + offset, data, moved);
                GuardedTransfer(TransferWrite, Volume.drive, sector, 1, Scratch);
            } else {
                memcpy(data, Scratch + offset, moved);
            }
        } else {
            uint16_t count = 1;
            while ((uint32_t)(count + 1) * SectorSize <= length &&
                   (sector + count) % SectorsPerTrack != 0 &&
                   FileSector(index + count, writing) == sector + count)
                ++count;
            GuardedTransfer(direction, Volume.drive, sector, count, data);
            moved = (uint32_t)count * SectorSize;
        }
        position += moved;
        data += moved;
        length -= moved;
        if (writing && position > File.length)
            File.length = position;
    }
    return 0;
}

int WriteFatFile(uint32_t position, const uint8_t* data, uint32_t length) {
    return MoveBytes(TransferWrite, position, (uint8_t*)data, length);
}

uint32_t ReadFatFile(uint32_t position, uint8_t* data, uint32_t length) {
    if (position >= File.length)
        return 0;
    if (length > File.length - position)
        length = File.length - position;
    return MoveBytes(TransferRead, position, data, length) == 0 ? length : 0;
}

// The FATs first: a cut before the entry is written leaves clusters that
// no file owns, never an entry whose clusters are free.
int CloseFatFile() {
    WriteFats();
    GuardedTransfer(TransferRead, Volume.drive, SlotSector(File.slot), 1, Scratch);
    uint8_t* entry = SlotEntry(File.slot);
    memset(entry, 0, DirEntrySize);
    memcpy(entry, NewName, sizeof NewName);
    entry[EntryAttributes] = AttributeArchive;
    uint32_t stamp = FileDateTime();
    WriteWord(entry + EntryTime, (uint16_t)stamp);
    WriteWord(entry + EntryDate, (uint16_t)(stamp >> 16));
    WriteWord(entry + EntryCluster, File.first);
    WriteWord(entry + EntrySize, (uint16_t)File.length);
    WriteWord(entry + EntrySize + 2, (uint16_t)(File.length >> 16));
    GuardedTransfer(TransferWrite, Volume.drive, SlotSector(File.slot), 1, Scratch);
    return 0;
}

// The entry first: a cut before the FATs are written leaves clusters that
// no file owns, never an entry whose clusters are free.
int DeleteFatFile(uint8_t drive, const char* name) {
    uint16_t freeSlot;
    if (LoadVolume(drive) != 0 || !FindEntry(name, &freeSlot))
        return -1;
    SlotEntry(File.slot)[0] = EntryDeleted;
    GuardedTransfer(TransferWrite, drive, SlotSector(File.slot), 1, Scratch);
    FreeChain(File.first);
    WriteFats();
    return 0;
}

void QueryFloppyFreeSpace(uint8_t drive, DiskFreeSpace* space) {
    if (!OwnFloppyFiles) {
        GetDiskFreeSpace((uint8_t)(drive + 1), space);
        return;
    }
    space->sectorsPerCluster = 0xFFFF;
    space->availableClusters = 0;
    space->bytesPerSector = 0;
    space->totalClusters = 0;
    if (LoadVolume(drive) != 0)
        return;
    uint16_t available = 0;
    for (uint16_t cluster = 2; IsDataCluster(cluster); ++cluster)
        if (FatEntry(cluster) == 0)
            ++available;
    space->sectorsPerCluster = Volume.perCluster;
    space->availableClusters = available;
    space->bytesPerSector = SectorSize;
    space->totalClusters = Volume.clusters;
}
