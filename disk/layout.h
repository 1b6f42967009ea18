// The layout of a secured 1.44MB floppy: every sector number, boot-sector
// offset and size that securing and restoring share. No other file writes
// these numbers.
#ifndef VAULTIX_LAYOUT_H
#define VAULTIX_LAYOUT_H

#include <stdint.h>

// Geometry of a 1.44MB floppy.
enum {
    SectorSize = 512,
    DiskSectors = 2880,
    DiskCylinders = 80,
    DiskHeads = 2,
    SectorsPerTrack = 18
};

// Standard parameters of a 1.44MB FAT12 volume.
enum {
    StandardSectorsPerCluster = 1,
    StandardReservedSectors = 1,
    StandardFatCount = 2,
    StandardFatSectors = 9,
    StandardRootEntries = 224,
    StandardMediaDescriptor = 0xF0,
    StandardTotalClusters = 2847
};

// Boot-sector fields (offsets within sector 0, little-endian).
enum {
    BootBytesPerSector = 11,
    BootSectorsPerCluster = 13,
    BootReservedSectors = 14,
    BootFatCount = 16,
    BootRootEntries = 17,
    BootTotalSectors = 19,
    BootMediaDescriptor = 21,
    BootFatSectors = 22,
    BootSectorsPerTrack = 24,
    BootHeads = 26,
    BootSignature = 38,         // the extended fields: signature, serial, label, type
    BootLargeTotalSectors = 32  // 32 bits, read where the 16-bit total is 0
};

// Regions of a secured floppy.
enum {
    CapturedFirst = 1,          // CapturedRange: sectors 1 to 2764
    CapturedLast = 2764,
    CapturedSectors = 2764,
    ImageFirst = 115,           // ImageArea: sectors 115 to 2878
    ImageLast = 2878,
    ImageOffset = 114,          // image sector = captured sector + 114
    StubSectors = 115,          // StubVolume: sectors 0 to 114
    StubDataFirst = 33,         // its data area: sectors 33 to 114
    StubDataLast = 114,
    StubDataClusters = 82,
    StubDataBytes = 41984,
    FirstFatFirst = 1,          // first FAT: sectors 1 to 9
    SecondFatFirst = 10,        // second FAT: sectors 10 to 18
    RootDirFirst = 19,          // root directory: sectors 19 to 32
    RootDirLast = 32,
    UntouchedSector = 2879      // never read or written
};

// Restoring's durability points: every write up to sector 125 (the end of
// the track that holds 115, written apart from 108 to 114) is made durable
// on its own, every sixth above (at most 108 sectors in flight).
enum { RestoreAloneLast = 125, RestoreWritesPerSync = 6 };

// Placement's first transfer: the top track, 2862 to 2878 (the images of
// 2748 to 2764).
enum { TopTrackFirst = ImageLast / SectorsPerTrack * SectorsPerTrack };

// Placement's durability points (state/state.h): the top track on its own;
// the rest of the end of the disk, 2765 to 2861, as one window; the track
// that holds 2764 and 2765 written as 2765 to 2771 and 2754 to 2764; every
// sixth transfer below (at most 108 sectors in flight); every transfer that
// ends at sector 233 or below on its own, and the one that begins at 234.
enum { PlaceAloneLast = 233, PlaceWritesPerSync = 6 };

// The clusters whose sectors lie at 2765 to 2879: they must be free before
// securing, since that end of the disk is overwritten or left in the clear.
enum { DiskEndFirstCluster = 2734, DiskEndLastCluster = 2848 };

// The restoring copy on every secured floppy is the DOS program, whichever
// build secured it: its mode flag lies just after its 32-byte header. Copies
// that earlier Linux builds left are the Linux program, with the flag at
// 1024 of an ELF file.
enum { CopyFlagOffset = 32, ElfCopyFlagOffset = 1024 };

// Total sector counts stated at BootTotalSectors.
enum { SecuredTotalSectors = 115, RestoredTotalSectors = 2880 };

// The busy mark: while a floppy is rewritten in place, its boot sector
// states a FAT of 0 sectors (the low byte of the FAT-sectors field, 9 on
// every floppy securing takes, is 0), which DOS, mtools, fsck.fat and the
// kernel all refuse, so nothing uses or writes the half-done volume. (A
// bytes-per-sector value no driver takes is not enough: DOS then falls
// back to the drive's default parameters and goes on.) The high byte of the
// root-entries field (224: E0 00) tells the direction: 0 restoring, odd
// (2 x N + 1, N from 1 to 127) placing the image from capture file N. The
// number is written before the mark, so a torn write of a placing mark
// leaves 2N+1 with the FAT size still 9, which reads as the same mark.
// Every other byte keeps the value of the original or of the small
// volume's boot sector.
enum {
    BusyNumberByte = BootRootEntries + 1,   // 0, or 2N + 1 while placing
    BusyMarkByte = 22,                      // BootFatSectors: 9 when not busy
    NotBusyMarkValue = 9,                   // StandardFatSectors
    BusyMarkValue = 0x00,
    LastCaptureNumber = 126,    // capture files are numbered 1 to 126
    NoCaptureNumber = 127       // a placing mark that names no capture
};

// The head of an empty FAT: media descriptor and the reserved entry.
static const uint8_t FatHead[3] = {0xF0, 0xFF, 0xFF};

// The small volume's FAT marks every cluster past its own, up to the whole
// disk's last, as bad: a driver that still holds the whole disk's geometry
// then finds no free cluster in the ImageArea. The small volume's geometry
// never reads those entries.
enum {
    StubBadFirstCluster = StubDataClusters + 2,     // 84
    StubBadLastCluster = StandardTotalClusters + 1  // 2848
};

// Securing needs this much free space on the floppy (115 sectors).
static const uint32_t RequiredFreeBytes = 58880UL;
// The size of the encrypted stream: the whole CapturedRange.
static const uint32_t ImageBytes = 1415168UL;

#endif
