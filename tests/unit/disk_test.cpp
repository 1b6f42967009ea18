// The disk services on Linux: absolute and BIOS transfers agree with each
// other and with the image, and the floppy's free space, which the core's
// own files count on Linux, agrees with mtools.
#include <string.h>

#include "fat/floppyfiles.h"
#include "floppy_image.h"
#include "platform/platform.h"

using floppy::Bytes;
using floppy::Pattern;

namespace {

// Moves sectors by logical number and by cylinder, head and sector against one image, and checks
// the free-space query against the boot sector and mtools. A test first puts a known disk in the
// image, through WriteImage or Format. The write tests also keep the expected disk in memory and
// compare the whole image with it at the end, so a stray write anywhere shows. Drive numbers
// differ between the services: the transfers take 0 for A:, while GetDiskFreeSpace takes 1.
class DiskServices : public floppy::FloppyTest {};

TEST_F(DiskServices, AbsoluteAndBiosTransfersReadTheSameSectors) {
    Bytes disk = Pattern(DiskSectors * SectorSize, 42);
    WriteImage(disk);
    uint8_t absolute[SectorSize], bios[SectorSize];
    for (uint32_t logical = 0; logical < DiskSectors; ++logical) {
        // Cylinders and heads count from 0, sectors from 1. Logical sector 2817 is cylinder 78
        // (2817 / 36), head 0 (156 % 2) and sector 10 (2817 % 18 + 1).
        uint8_t cylinder = (uint8_t)(logical / (DiskHeads * SectorsPerTrack));
        uint8_t head = (uint8_t)(logical / SectorsPerTrack % DiskHeads);
        uint8_t sector = (uint8_t)(logical % SectorsPerTrack + 1);
        ASSERT_EQ(AbsoluteRead(0, 1, logical, absolute), 0) << logical;
        ASSERT_EQ(BiosReadSectors(0, cylinder, head, sector, 1, bios), 0) << logical;
        ASSERT_EQ(memcmp(absolute, &disk[logical * SectorSize], SectorSize), 0) << logical;
        ASSERT_EQ(memcmp(bios, absolute, SectorSize), 0) << logical;
    }
    // Multi-sector transfers run on across tracks and heads.
    static uint8_t block[62 * SectorSize];
    // Covers logical sectors 2817 to 2878, stopping one short of the disk's last sector.
    ASSERT_EQ(AbsoluteRead(0, 62, 2817, block), 0);
    EXPECT_EQ(memcmp(block, &disk[2817 * SectorSize], sizeof block), 0);
    // Sector 10 of the first track is logical sector 9, so the 20 sectors take the nine left on
    // head 0 and the first eleven of head 1.
    ASSERT_EQ(BiosReadSectors(0, 0, 0, 10, 20, block), 0);
    EXPECT_EQ(memcmp(block, &disk[9 * SectorSize], 20 * SectorSize), 0);
}

TEST_F(DiskServices, WritesLandWhereTheyAreAddressed) {
    Bytes disk = Pattern(DiskSectors * SectorSize, 1);
    WriteImage(disk);
    Bytes block = Pattern(36 * SectorSize, 2);
    ASSERT_EQ(AbsoluteWrite(0, 36, 2843, block.data()), 0);
    // Each write is repeated in the memory copy, which is then what the whole image must equal.
    memcpy(&disk[2843 * SectorSize], block.data(), block.size());
    Bytes boot = Pattern(SectorSize, 3);
    ASSERT_EQ(BiosWriteSectors(0, 0, 0, 1, 1, boot.data()), 0);
    memcpy(&disk[0], boot.data(), SectorSize);
    // The highest address there is: 79 * 36 + 18 + 17 = 2879, the one sector that the absolute
    // write of 2843 to 2878 left alone.
    ASSERT_EQ(BiosWriteSectors(0, 79, 1, 18, 1, boot.data()), 0);
    memcpy(&disk[2879 * SectorSize], boot.data(), SectorSize);
    EXPECT_EQ(BiosReset(0), 0);
    EXPECT_EQ(ReadImage(), disk);
}

TEST_F(DiskServices, AddressesBeyondTheFloppyFailWithoutATransfer) {
    Bytes disk = Pattern(DiskSectors * SectorSize, 5);
    WriteImage(disk);
    static uint8_t buffer[4 * SectorSize];
    // Starts just past the end, runs that cross it, and an empty count. The last pair adds up to 1
    // in 32 bits, so a range check on a wrapped sum would let it through.
    struct Absolute {
        uint32_t first;
        uint16_t count;
    } absolutes[] = {{2880, 1}, {2879, 2}, {2877, 4}, {0, 0}, {0xFFFFFFFF, 2}};
    for (const Absolute& a : absolutes) {
        EXPECT_NE(AbsoluteRead(0, a.count, a.first, buffer), 0) << a.first << "+" << a.count;
        EXPECT_NE(AbsoluteWrite(0, a.count, a.first, buffer), 0) << a.first << "+" << a.count;
    }
    // One field out of range at a time, then a run that starts on the last sector and leaves the
    // disk, then an empty count.
    struct Bios {
        uint8_t cylinder, head, sector, count;
    } bioses[] = {{80, 0, 1, 1}, {0, 2, 1, 1}, {0, 0, 0, 1}, {0, 0, 19, 1}, {79, 1, 18, 2},
                  {0, 0, 1, 0}};
    for (const Bios& b : bioses) {
        EXPECT_NE(BiosReadSectors(0, b.cylinder, b.head, b.sector, b.count, buffer), 0);
        EXPECT_NE(BiosWriteSectors(0, b.cylinder, b.head, b.sector, b.count, buffer), 0);
    }
    EXPECT_NE(AbsoluteRead(2, 1, 0, buffer), 0);
    EXPECT_NE(BiosReset(2), 0);
    EXPECT_EQ(ReadImage(), disk);
}

TEST_F(DiskServices, FreeSpaceIsWhatMtoolsReports) {
    struct Layout {
        const char* options;
        int kilobytes;
    } layouts[] = {{"", 1440}, {"-s 2", 1440}, {"-f 1", 1440}, {"-r 16 -s 4", 1440},
                   {"", 720}};
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(std::string(layout.options) + " " + std::to_string(layout.kilobytes));
        Format(layout.options, layout.kilobytes);
        Mcopy("A.BIN", Pattern(12345, 1));
        Mcopy("B.BIN", Pattern(1, 2));
        DiskFreeSpace space;
        QueryFloppyFreeSpace(0, &space);
        ASSERT_NE(space.sectorsPerCluster, 0xFFFF);
        EXPECT_EQ(space.bytesPerSector, SectorSize);
        EXPECT_EQ((long)space.availableClusters * space.sectorsPerCluster * SectorSize,
                  MdirFreeBytes());
        // minfo states the parameters; the total follows from them.
        Bytes boot = ReadImage();
        uint32_t dataFirst = floppy::Get16(boot, BootReservedSectors) +
                             boot[BootFatCount] * floppy::Get16(boot, BootFatSectors) +
                             floppy::Get16(boot, BootRootEntries) / 16;
        EXPECT_EQ(space.totalClusters,
                  (floppy::Get16(boot, BootTotalSectors) - dataFirst) / boot[BootSectorsPerCluster]);
        std::string info = floppy::Shell("minfo -i " + image + " ::");
        EXPECT_NE(info.find("cluster size: " + std::to_string(space.sectorsPerCluster) +
                            " sectors"), std::string::npos) << info;
    }
    Format();
    DiskFreeSpace space;
    QueryFloppyFreeSpace(0, &space);
    EXPECT_EQ(space.totalClusters, StandardTotalClusters);
    EXPECT_EQ(space.availableClusters, StandardTotalClusters);

    // A re-inserted floppy is seen at once: nothing is kept between calls.
    Mcopy("BIG.BIN", Pattern(100000, 3));
    QueryFloppyFreeSpace(0, &space);
    EXPECT_EQ(space.availableClusters, StandardTotalClusters - 196);
}

TEST_F(DiskServices, FreeSpaceOfNoUsableVolumeIsRefused) {
    Format();
    DiskFreeSpace space;
    // Only 1 (A:) and 2 (B:) name floppies, 3 the capture folder; B: here
    // has no image at all.
    setenv("VAULTIX_B", (Dir() + "/missing.img").c_str(), 1);
    for (uint8_t drive : {0, 1, 2, 4, 255}) {
        GetDiskFreeSpace(drive, &space);
        EXPECT_EQ(space.sectorsPerCluster, 0xFFFF) << (int)drive;
    }
    QueryFloppyFreeSpace(1, &space);
    EXPECT_EQ(space.sectorsPerCluster, 0xFFFF);
    // A medium without a FAT volume on it.
    WriteImage(Bytes(DiskSectors * SectorSize, 0));
    QueryFloppyFreeSpace(0, &space);
    EXPECT_EQ(space.sectorsPerCluster, 0xFFFF);
}

}  // namespace
