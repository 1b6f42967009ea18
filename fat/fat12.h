// fat/: the FAT12 layer, for every build that keeps the floppy's files
// itself. fat12.h holds the format as it lies on a floppy (the fields, the
// 12-bit entries and their chains, directory entries, the one boot-sector
// parser); ownfiles.h the file services built on it; floppyfiles.h the one
// interface through which securing and restoring use the floppy's files,
// whether DOS's kernel keeps them or this layer. It may call disk/ (the
// transfers and the layout), frame/ (the shared buffers) and the platform
// seam (platform/platform.h), never the phases above it.
#ifndef VAULTIX_FAT12_H
#define VAULTIX_FAT12_H

#include <stdint.h>

#include "disk/layout.h"

// A directory entry's fields, the values the file services put in them, and
// the clusters and FAT values of a FAT12 volume.
enum {
    DirEntrySize = 32,
    EntriesPerSector = SectorSize / DirEntrySize,
    EntryNameBytes = 11,       // the 8.3 name, blank-padded, no dot
    EntryAttributes = 11,
    EntryTime = 22,
    EntryDate = 24,
    EntryCluster = 26,
    EntrySize = 28,
    AttributeReadOnly = 0x01,
    AttributeLabel = 0x08,
    AttributeDirectory = 0x10,
    AttributeArchive = 0x20,
    AttributeLongName = 0x0F,  // a piece of a long name
    AttributeUnused = 0xC0,    // bits that no entry sets
    EntryUnused = 0x00,
    EntryDeleted = 0xE5,
    EntryLeadE5 = 0x05,        // a name that begins with 0xE5 is stored so
    FirstCluster = 2,          // the first data cluster
    Fat12MaxClusters = 4084,   // more make a FAT16 volume
    FatEndOfChain = 0xFFF,     // what a DOS kernel writes at a chain's end
    FatBadCluster = 0xFF7,
    FatFirstEnd = 0xFF8        // from here on an entry ends its chain
};

// The little-endian 16- and 32-bit fields of boot sectors, FATs and
// directory entries.
inline uint16_t ReadWord(const uint8_t* bytes) {
    return (uint16_t)(bytes[0] | (bytes[1] << 8));
}

inline void WriteWord(uint8_t* bytes, uint16_t value) {
    bytes[0] = (uint8_t)value;
    bytes[1] = (uint8_t)(value >> 8);
}

inline void WriteDword(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = (uint8_t)(value >> (8 * i));
}

inline uint32_t ReadDword(const uint8_t* bytes) {
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
           ((uint32_t)bytes[3] << 24);
}

// ---------------------------------------------------------------- the FAT
// The FAT12 entry of a cluster: 12 bits at cluster * 1.5 bytes of the FAT.
inline uint16_t FatEntry(const uint8_t* fat, uint16_t cluster) {
    uint16_t pair = ReadWord(fat + cluster + (cluster >> 1));
    return (cluster & 1) ? (uint16_t)(pair >> 4) : (uint16_t)(pair & 0x0FFF);
}

// Sets the entry, leaving the 4 bits it shares with its neighbour.
void SetFatEntry(uint8_t* fat, uint16_t cluster, uint16_t value);

// A cluster of the data area of a volume with `clusters` data clusters.
inline int IsDataCluster(uint16_t clusters, uint16_t cluster) {
    return cluster >= FirstCluster && cluster < (uint32_t)clusters + FirstCluster;
}

// The lowest free cluster, made the end of a chain and linked after
// previous (0 for a chain's first); 0 when the volume is full.
uint16_t AllocateCluster(uint8_t* fat, uint16_t clusters, uint16_t previous);
// Frees the chain from first on. A damaged chain is freed up to its damage:
// it ends at an entry that is no data cluster (an end, a bad cluster, a
// value past the volume) or that is free already, which also ends a loop,
// and it never takes more steps than the volume has clusters.
void FreeChain(uint8_t* fat, uint16_t clusters, uint16_t first);
// The free data clusters.
uint16_t CountFreeClusters(const uint8_t* fat, uint16_t clusters);

// Byte `offset` of the small volume's FAT as the rebuild writes it: the
// head, free entries for the small volume's clusters, bad ones from
// StubBadFirstCluster to StubBadLastCluster, zeros after. (In every build,
// the DOS program's included.)
uint8_t StubFatByte(uint16_t offset);

// ---------------------------------------------------------------- directory entries
inline uint16_t EntryFirstCluster(const uint8_t* entry) {
    return ReadWord(entry + EntryCluster);
}

inline uint32_t EntryFileSize(const uint8_t* entry) {
    return ReadDword(entry + EntrySize);
}

// An entry that holds no file: never used, deleted, a volume label or a
// piece of a long name.
inline int EntryHoldsNoFile(const uint8_t* entry) {
    return entry[0] == EntryUnused || entry[0] == EntryDeleted ||
           (entry[EntryAttributes] & AttributeLabel) != 0;
}

// Whether an entry's first byte and attributes could be those of an entry
// that some FAT12 writer made: free, deleted, a long-name piece, or a name
// whose first character and attributes are possible.
int EntryCouldBeReal(const uint8_t* entry);

// "VAULTIX.EXE" as the directory holds it: "VAULTIX EXE". The name is one
// of the program's own, 8.3 in capitals.
void MakeEntryName(const char* name, uint8_t* entryName);

// ---------------------------------------------------------------- the volume
// The fields of a boot sector's parameter block, as they stand.
struct BootFields {
    uint16_t bytesPerSector;
    uint16_t sectorsPerCluster;
    uint16_t reservedSectors;
    uint16_t fatCount;
    uint16_t rootEntries;
    uint16_t fatSectors;
    uint8_t media;
    uint32_t totalSectors;  // the 32-bit field where the 16-bit one is 0
};
void ReadBootFields(const uint8_t* sector, BootFields* fields);

// Non-zero when the boot sector's fields are those of a FAT volume of
// 512-byte sectors at all, of any size: what tells a plain floppy from
// one that holds no file system.
int IsFatBootSector(const uint8_t* bootSector);

// The FAT12 volume on a floppy as its boot sector states it, whatever the
// disk's own size: a secured floppy shows a volume of its first sectors only.
struct FloppyVolume {
    uint16_t sectorsPerCluster;
    uint16_t reservedSectors;  // the first FAT follows them
    uint16_t fatCount;
    uint16_t fatSectors;       // each FAT's sectors as stated
    uint16_t fatUsedSectors;   // the leading sectors of a FAT that hold entries
    uint16_t rootEntries;
    uint16_t clusters;         // data clusters, numbered 2 to clusters + 1
    uint32_t totalSectors;
    uint32_t rootFirst;
    uint32_t rootSectors;
    uint32_t dataFirst;        // the first sector of cluster 2
};
// The most FAT sectors a FAT12 volume needs for its entries.
enum { FloppyFatMaxSectors = 12 };
// 0 when the boot sector describes a FAT12 volume of 512-byte sectors whose
// structures all lie within the floppy; -1 for one that makes no sense.
int ParseFloppyBootSector(const uint8_t* sector, FloppyVolume* volume);

#endif
