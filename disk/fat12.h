// FAT12 as it lies on a floppy: the little-endian fields, the 12-bit FAT
// entries and the volume that a boot sector describes. Securing tests the
// disk with them, and the Linux file system of the floppy is built on them.
#ifndef VAULTIX_FAT12_H
#define VAULTIX_FAT12_H

#include <stdint.h>

#include "disk/layout.h"

// A directory entry's fields, the values the file services put in them, and
// the clusters and FAT values of a FAT12 volume.
enum {
    DirEntrySize = 32,
    EntriesPerSector = SectorSize / DirEntrySize,
    EntryAttributes = 11,
    EntryTime = 22,
    EntryDate = 24,
    EntryCluster = 26,
    EntrySize = 28,
    AttributeReadOnly = 0x01,
    AttributeLabel = 0x08,
    AttributeDirectory = 0x10,
    AttributeArchive = 0x20,
    EntryUnused = 0x00,
    EntryDeleted = 0xE5,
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

// The FAT12 entry of a cluster: 12 bits at cluster * 1.5 bytes of the FAT.
inline uint16_t FatEntry(const uint8_t* fat, uint16_t cluster) {
    uint16_t pair = ReadWord(fat + cluster + (cluster >> 1));
    return (cluster & 1) ? (uint16_t)(pair >> 4) : (uint16_t)(pair & 0x0FFF);
}

// Byte `offset` of the small volume's FAT as the rebuild writes it: the
// head, free entries for the small volume's clusters, bad ones from
// StubBadFirstCluster to StubBadLastCluster, zeros after. (In every build,
// the DOS program's included.)
uint8_t StubFatByte(uint16_t offset);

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
