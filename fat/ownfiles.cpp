// The floppy's files kept by the program itself: the rules of fat/ownfiles.h.
#include "fat/ownfiles.h"

#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/fat12.h"
#include "frame/frame.h"
#include "platform/platform.h"

// The scratch sector just before the FAT, so that one read brings the boot
// sector and the FAT after it.
static uint8_t* const Scratch = SectorBuffer + FatWorkOffset;
static uint8_t* const FatArea = SectorBuffer + FatWorkOffset + SectorSize;
// The root directory's sector last read, which the close writes the entry
// into: EntrySectorHeld names it (0 for none).
static uint8_t* const EntrySector = FatArea + FatRoomSectors * SectorSize;
static uint32_t EntrySectorHeld;

// The volume as its boot sector states it, read afresh by every call that
// opens a file or counts free space.
static FloppyVolume Volume;
static uint8_t VolumeDrive;
// Set while the caller holds the files, and once the volume is read then.
static uint8_t FilesHeld;
static uint8_t VolumeKept;

// The one file in use.
static struct {
    uint16_t slot;
    uint16_t first;
    uint32_t length;
    uint8_t changed;   // its FAT entries or length: the entry needs writing
    uint8_t replaced;  // created over a file of the name that the disk holds
    uint8_t name[EntryNameBytes];
} File;

// Sectors of the volume, none across a track's end; 0 when all moved.
static int MoveRegion(TransferDirection direction, uint32_t first, uint32_t count,
                      uint8_t* buffer) {
    while (count > 0) {
        uint32_t piece = SectorsPerTrack - first % SectorsPerTrack;
        if (piece > count)
            piece = count;
        if (PerformTransfer(direction, VolumeDrive, first, (uint16_t)piece, buffer) != 0)
            return -1;
        first += piece;
        count -= piece;
        buffer += piece * SectorSize;
    }
    return 0;
}

static int MoveSector(TransferDirection direction, uint32_t sector) {
    return PerformTransfer(direction, VolumeDrive, sector, 1, Scratch);
}

// The root directory's sector of a slot in EntrySector, read unless it is
// there already.
static int HoldEntrySector(uint32_t sector) {
    if (EntrySectorHeld == sector)
        return 0;
    EntrySectorHeld = 0;
    if (PerformTransfer(TransferRead, VolumeDrive, sector, 1, EntrySector) != 0)
        return -1;
    EntrySectorHeld = sector;
    return 0;
}

// Reads the boot sector and the used sectors of the first FAT; 0 when they
// describe a FAT12 volume. A floppy's FAT follows its one reserved sector:
// the boot sector and the first FAT of a standard floppy come in one read.
static int LoadVolume(char driveLetter) {
    uint8_t drive = DriveNumberOf(driveLetter);
    if (VolumeKept && drive == VolumeDrive)
        return 0;
    VolumeKept = 0;
    VolumeDrive = drive;
    EntrySectorHeld = 0;
    if (MoveRegion(TransferRead, 0, 1 + StandardFatSectors, Scratch) != 0 ||
        ParseFloppyBootSector(Scratch, &Volume) != 0)
        return -1;
    if ((Volume.reservedSectors != 1 || Volume.fatUsedSectors > StandardFatSectors) &&
        MoveRegion(TransferRead, Volume.reservedSectors, Volume.fatUsedSectors, FatArea) != 0)
        return -1;
    VolumeKept = FilesHeld;
    return 0;
}

void HoldFatFiles(int held) {
    FilesHeld = (uint8_t)(held != 0);
    VolumeKept = 0;
    EntrySectorHeld = 0;
}

static int IsData(uint16_t cluster) {
    return IsDataCluster(Volume.clusters, cluster);
}

// Every FAT alike, in ascending order. Where the entries take no more of
// the FAT than the room left after it, as on the small volume, the first
// FAT goes whole as read, and the second's used head with it, in one
// transfer.
static int WriteFats() {
    if (Volume.reservedSectors == 1 && Volume.fatSectors == StandardFatSectors &&
        Volume.fatCount == 2 && Volume.fatUsedSectors <= FatRoomSectors - StandardFatSectors) {
        uint32_t used = (uint32_t)Volume.fatUsedSectors * SectorSize;
        memcpy(FatArea + (uint32_t)StandardFatSectors * SectorSize, FatArea, used);
        return MoveRegion(TransferWrite, 1, StandardFatSectors + Volume.fatUsedSectors, FatArea);
    }
    for (uint16_t copy = 0; copy < Volume.fatCount; ++copy)
        if (MoveRegion(TransferWrite, Volume.reservedSectors + (uint32_t)copy * Volume.fatSectors,
                       Volume.fatUsedSectors, FatArea) != 0)
            return -1;
    return 0;
}

static uint32_t SlotSector(uint16_t slot) {
    return Volume.rootFirst + slot / EntriesPerSector;
}

static uint8_t* SlotEntry(uint16_t slot) {
    return EntrySector + (uint32_t)(slot % EntriesPerSector) * DirEntrySize;
}

enum { NoSlot = 0xFFFF, EntryFound = 1, EntryMissing = 0, DirectoryUnread = -1 };

// Walks the root directory for the name. Where it is found, File names it,
// EntrySector holds its directory sector and the result is EntryFound.
// Otherwise the result is EntryMissing and *freeSlot is the first slot free
// or deleted (NoSlot for none), or DirectoryUnread.
static int FindEntry(const char* name, uint16_t* freeSlot) {
    MakeEntryName(name, File.name);
    *freeSlot = NoSlot;
    for (uint16_t slot = 0; slot < Volume.rootEntries; ++slot) {
        if (slot % EntriesPerSector == 0 && HoldEntrySector(SlotSector(slot)) != 0)
            return DirectoryUnread;
        const uint8_t* entry = SlotEntry(slot);
        int kind = ClassifyDirEntry(entry);
        if (kind == DirEntryEnd || kind == DirEntryDeleted) {
            if (*freeSlot == NoSlot)
                *freeSlot = slot;
            // Nothing follows the first entry never used.
            if (kind == DirEntryEnd)
                return EntryMissing;
            continue;
        }
        if ((kind != DirEntryFile && kind != DirEntrySubdirectory) ||
            memcmp(entry, File.name, EntryNameBytes) != 0)
            continue;
        File.slot = slot;
        File.first = EntryFirstCluster(entry);
        File.length = EntryFileSize(entry);
        File.changed = 0;
        return EntryFound;
    }
    return EntryMissing;
}

// Loads the volume and finds the file, which must be no directory, nor
// read-only where it is to be replaced or deleted.
static int FindFile(char driveLetter, const char* name, uint8_t refused) {
    uint16_t freeSlot;
    if (LoadVolume(driveLetter) != 0 || FindEntry(name, &freeSlot) != EntryFound)
        return -1;
    return (SlotEntry(File.slot)[EntryAttributes] & refused) != 0 ? -1 : 0;
}

int CreateFatFile(char driveLetter, const char* name) {
    uint16_t freeSlot;
    if (LoadVolume(driveLetter) != 0)
        return -1;
    int found = FindEntry(name, &freeSlot);
    if (found == DirectoryUnread)
        return -1;
    if (found == EntryFound) {
        if ((SlotEntry(File.slot)[EntryAttributes] & (AttributeDirectory | AttributeReadOnly)) != 0)
            return -1;
        FreeChain(FatArea, Volume.clusters, File.first);
        File.replaced = 1;
    } else {
        if (freeSlot == NoSlot)
            return -1;
        File.slot = freeSlot;
        File.replaced = 0;
    }
    File.first = 0;
    File.length = 0;
    File.changed = 1;
    return 0;
}

int OpenFatFile(char driveLetter, const char* name, int) {
    return FindFile(driveLetter, name, AttributeDirectory);
}

int FatFileExists(char driveLetter, const char* name) {
    return OpenFatFile(driveLetter, name, 0) == 0;
}

uint32_t FatFileLength() {
    return File.length;
}

// The index-th cluster of the file, the chain grown to it when allocating;
// 0 where there is none. No sound chain is longer than the volume has
// clusters: a damaged one that loops, under a size that says more, ends
// there instead of being walked without end.
static uint16_t ClusterAt(uint32_t index, int allocate) {
    if (index >= Volume.clusters)
        return 0;
    uint16_t cluster = File.first;
    if (!IsData(cluster)) {
        if (!allocate || (cluster = AllocateCluster(FatArea, Volume.clusters, 0)) == 0)
            return 0;
        File.first = cluster;
        File.changed = 1;
    }
    for (uint32_t i = 0; i < index; ++i) {
        uint16_t next = FatEntry(FatArea, cluster);
        if (!IsData(next)) {
            if (next < FatFirstEnd || !allocate ||
                (next = AllocateCluster(FatArea, Volume.clusters, cluster)) == 0)
                return 0;
            File.changed = 1;
        }
        cluster = next;
    }
    return cluster;
}

// The sector that holds the file's index-th sector, 0 where there is none.
static uint32_t FileSector(uint32_t index, int allocate) {
    uint16_t cluster = ClusterAt(index / Volume.sectorsPerCluster, allocate);
    if (cluster == 0)
        return 0;
    return ClusterFirstSector(&Volume, cluster) + index % Volume.sectorsPerCluster;
}

// Whole sectors go straight between the caller's bytes and the disk, as
// many in one transfer as lie in a row on one track, and with them the
// part of a sector that ends the call where the caller's room takes that
// sector whole and a write has nothing of the file to keep there; any
// other part of a sector goes through the scratch sector, which keeps the
// rest of it.
static int MoveBytes(TransferDirection direction, uint32_t position, uint8_t* data,
                     uint32_t length, uint32_t room) {
    const int writing = direction == TransferWrite;
    while (length > 0) {
        uint32_t index = position / SectorSize;
        uint16_t offset = (uint16_t)(position % SectorSize);
        uint32_t sector = FileSector(index, writing);
        if (sector == 0)
            return -1;
        uint32_t moved;
        if (offset != 0 || length < SectorSize) {
            moved = SectorSize - offset;
            if (moved > length)
                moved = length;
            // Past the file's end there is nothing to keep.
            if (writing && position - offset >= File.length)
                memset(Scratch, 0, SectorSize);
            else if (MoveSector(TransferRead, sector) != 0)
                return -1;
            if (writing) {
                memcpy(Scratch + offset, data, moved);
                if (MoveSector(TransferWrite, sector) != 0)
                    return -1;
            } else {
                memcpy(data, Scratch + offset, moved);
            }
        } else {
            uint16_t count = 1;
            while ((uint32_t)(count + 1) * SectorSize <= length &&
                   (sector + count) % SectorsPerTrack != 0 &&
                   FileSector(index + count, writing) == sector + count)
                ++count;
            moved = (uint32_t)count * SectorSize;
            uint32_t rest = length - moved;
            if (rest > 0 && rest < SectorSize && room >= moved + SectorSize &&
                (sector + count) % SectorsPerTrack != 0 &&
                (!writing || (index + count) * SectorSize >= File.length) &&
                FileSector(index + count, writing) == sector + count) {
                ++count;
                moved = length;
            }
            if (PerformTransfer(direction, VolumeDrive, sector, count, data) != 0)
                return -1;
        }
        position += moved;
        data += moved;
        length -= moved;
        room -= moved;
        if (writing && position > File.length) {
            File.length = position;
            File.changed = 1;
        }
    }
    return 0;
}

int WriteFatFileInRoom(uint32_t position, const uint8_t* data, uint32_t length, uint32_t room) {
    return MoveBytes(TransferWrite, position, (uint8_t*)data, length, room);
}

uint32_t ReadFatFileInRoom(uint32_t position, uint8_t* data, uint32_t length, uint32_t room) {
    if (position >= File.length)
        return 0;
    if (length > File.length - position)
        length = File.length - position;
    return MoveBytes(TransferRead, position, data, length, room) == 0 ? length : 0;
}

int WriteFatFile(uint32_t position, const uint8_t* data, uint32_t length) {
    return WriteFatFileInRoom(position, data, length, length);
}

uint32_t ReadFatFile(uint32_t position, uint8_t* data, uint32_t length) {
    return ReadFatFileInRoom(position, data, length, length);
}

// The FATs first: a cut before the entry is written leaves clusters that
// no file owns, never an entry whose clusters are free.
int CloseFatFile() {
    if (!File.changed)
        return 0;
    File.changed = 0;
    if (WriteFats() != 0 || HoldEntrySector(SlotSector(File.slot)) != 0)
        return -1;
    uint8_t* entry = SlotEntry(File.slot);
    memset(entry, 0, DirEntrySize);
    memcpy(entry, File.name, EntryNameBytes);
    entry[EntryAttributes] = AttributeArchive;
    uint32_t stamp = FileDateTime();
    WriteWord(entry + EntryTime, (uint16_t)stamp);
    WriteWord(entry + EntryDate, (uint16_t)(stamp >> 16));
    WriteWord(entry + EntryCluster, File.first);
    WriteDword(entry + EntrySize, File.length);
    return PerformTransfer(TransferWrite, VolumeDrive, EntrySectorHeld, 1, EntrySector);
}

// The entry first: a cut before the FATs are written leaves clusters that
// no file owns, never an entry whose clusters are free.
int DeleteFatFile(char driveLetter, const char* name) {
    if (FindFile(driveLetter, name, AttributeDirectory | AttributeReadOnly) != 0)
        return -1;
    SlotEntry(File.slot)[0] = EntryDeleted;
    if (PerformTransfer(TransferWrite, VolumeDrive, EntrySectorHeld, 1, EntrySector) != 0)
        return -1;
    FreeChain(FatArea, Volume.clusters, File.first);
    return WriteFats();
}

int DiscardFatFile(char driveLetter, const char* name) {
    FreeChain(FatArea, Volume.clusters, File.first);
    File.first = 0;
    File.changed = 0;
    if (!File.replaced)
        return 0;
    // The replaced file's clusters are free in the FAT held since the
    // create: its entry goes, then the FATs, as DeleteFatFile does.
    MakeEntryName(name, File.name);
    if (DriveNumberOf(driveLetter) != VolumeDrive ||
        HoldEntrySector(SlotSector(File.slot)) != 0 ||
        memcmp(SlotEntry(File.slot), File.name, EntryNameBytes) != 0)
        return -1;
    File.replaced = 0;
    SlotEntry(File.slot)[0] = EntryDeleted;
    if (PerformTransfer(TransferWrite, VolumeDrive, EntrySectorHeld, 1, EntrySector) != 0)
        return -1;
    return WriteFats();
}

void OwnFreeSpace(uint8_t drive, DiskFreeSpace* space) {
    space->sectorsPerCluster = 0xFFFF;
    space->availableClusters = 0;
    space->bytesPerSector = 0;
    space->totalClusters = 0;
    if (LoadVolume((char)('A' + drive)) != 0)
        return;
    space->sectorsPerCluster = Volume.sectorsPerCluster;
    space->availableClusters = CountFreeClusters(FatArea, Volume.clusters);
    space->bytesPerSector = SectorSize;
    space->totalClusters = Volume.clusters;
}
