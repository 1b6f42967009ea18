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
// The byte of a FAT at which a cluster's 12-bit entry begins; the entry
// lies in it and the byte after.
inline uint16_t FatEntryOffset(uint16_t cluster) {
    return (uint16_t)(cluster + (cluster >> 1));
}

// The FAT12 entry of a cluster: 12 bits at cluster * 1.5 bytes of the FAT.
inline uint16_t FatEntry(const uint8_t* fat, uint16_t cluster) {
    uint16_t pair = ReadWord(fat + FatEntryOffset(cluster));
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

// Whether a directory entry's first byte and attributes could be those of
// an entry that some FAT12 writer made: free, deleted, a long-name piece, or
// a name whose first character and attributes are possible.
int EntryShapeHolds(uint8_t first, uint8_t attributes);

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
