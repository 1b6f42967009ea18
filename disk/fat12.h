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

// ---------------------------------------------------------------- reading
// What a reader of a volume meets walking its directories: the kinds of
// directory entries, their names, the long names that VFAT keeps in entries
// before a file's own, and the cluster chains of the FAT. Every walk is
// bounded, so that a directory or FAT of garbage ends it, never loops it.

// What a directory entry is, as a directory walk takes it.
enum DirEntryKind {
    DirEntryEnd,          // first byte 0: no entry follows in its directory
    DirEntryDeleted,      // first byte 0xE5
    DirEntryLongNamePart, // a piece of the long name of the entry after it
    DirEntryLabel,        // the volume label (root directory only)
    DirEntryDot,          // "." or ".." of a subdirectory
    DirEntrySubdirectory,
    DirEntryFile
};
enum {
    AttributeLongName = 0x0F,  // read-only, hidden, system and label at once
    LongNameLastPart = 0x40,   // on the first piece stored, the name's last
    LongNamePartUnits = 13,    // UCS-2 units a piece holds
    LongNameMaxUnits = 255,
    LongNameMaxParts = 20,
    ShortNameTextSize = 13,    // "NAME.EXT" and its zero
    LabelTextSize = 12,
    BootVolumeLabel = 43,      // 11 bytes, where the extended fields are there
    ExtendedBootSignature = 0x29
};
int ClassifyDirEntry(const uint8_t* entry);

inline uint16_t EntryFirstCluster(const uint8_t* entry) {
    return ReadWord(entry + EntryCluster);
}

inline uint32_t EntryFileSize(const uint8_t* entry) {
    return ReadDword(entry + EntrySize);
}

// The 8.3 name as DIR shows it ("README.TXT"), its trailing blanks off and
// a first byte 0x05 read as the 0xE5 it stands for; other bytes as stored.
void EntryShortNameText(const uint8_t* entry, char* text /* ShortNameTextSize */);
// The 11 bytes of a label entry (or a boot sector's label field) without
// their trailing blanks.
void LabelText(const uint8_t* label, char* text /* LabelTextSize */);
// Non-zero when a subdirectory's first sector begins as every directory
// that DOS makes does: its "." and ".." entries, both directories.
int HoldsDotEntries(const uint8_t* firstSector);
// The checksum of an entry's 11-byte name that its long-name pieces carry.
uint8_t ShortNameChecksum(const uint8_t* entry);

// A long name as its pieces come, one entry after another in the directory
// (the piece of its end first): StartLongName, AddLongNamePart for each
// piece, FinishLongName at the entry they name, StartLongName again at any
// other entry (a deleted one breaks the pieces). Pieces out of sequence or
// of another checksum give no name.
struct LongNameAssembly {
    uint16_t units[LongNameMaxParts * LongNamePartUnits];
    uint8_t checksum;
    uint8_t nextPart;  // the sequence number the next piece must carry
    uint8_t parts;     // pieces in all; 0: no name under way
};
void StartLongName(LongNameAssembly* name);
void AddLongNamePart(LongNameAssembly* name, const uint8_t* entry);
// The long name's length in UCS-2 units (the units in name->units) when the
// pieces gathered are whole and name this entry; 0 otherwise. Starts over.
uint16_t FinishLongName(LongNameAssembly* name, const uint8_t* entry);

// The byte of a FAT at which a cluster's 12-bit entry begins; the entry
// lies in it and the byte after.
inline uint16_t FatEntryOffset(uint16_t cluster) {
    return (uint16_t)(cluster + (cluster >> 1));
}

// The first sector of a data cluster of a volume.
inline uint32_t ClusterFirstSector(const FloppyVolume* volume, uint16_t cluster) {
    return volume->dataFirst + (uint32_t)(cluster - FirstCluster) * volume->sectorsPerCluster;
}

// How a cluster chain ended.
enum FatChainEnd {
    ChainGoesOn,
    ChainEnded,         // an end-of-chain entry
    ChainEmpty,         // first cluster 0: no clusters at all
    ChainFreeEntry,     // a cluster of the chain whose entry says free
    ChainBadCluster,    // a link to a cluster marked bad
    ChainOutOfRange,    // a link to no cluster of the volume (1, reserved values)
    ChainTooLong        // more links than the volume has clusters: a loop
};
// A walk along a cluster chain of a FAT (fatClusters: the volume's data
// clusters), one cluster per NextChainCluster, never more steps than the
// volume has clusters.
struct FatChainWalk {
    const uint8_t* fat;
    uint16_t clusters;
    uint16_t next;   // the cluster NextChainCluster gives next; 0 when none
    uint16_t steps;
    uint8_t end;     // a FatChainEnd
};
void StartFatChain(FatChainWalk* walk, const uint8_t* fat, uint16_t clusters,
                   uint16_t firstCluster);
// The chain's next cluster, or 0 once it has ended (walk->end says how).
uint16_t NextChainCluster(FatChainWalk* walk);

#endif
