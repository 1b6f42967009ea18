// The program's own FAT12 file services, checked against mkfs.fat, mtools
// and fsck.fat on real images, with every transfer through the BIOS
// services as under a DOS that serves a mounted image by itself.
#include <string.h>

#include "disk/disk.h"
#include "fat/floppyfiles.h"
#include "fat/ownfiles.h"
#include "floppy_image.h"
#include "frame/frame.h"
#include "platform/platform.h"

using floppy::Bytes;
using floppy::Pattern;

namespace {

class OwnFiles : public floppy::FloppyTest {
protected:
    void SetUp() override {
        FloppyTest::SetUp();
        DosViewBypassed = 1;
        TransferThroughBios = 1;
    }
    void TearDown() override {
        DosViewBypassed = 0;
        TransferThroughBios = 0;
        PrepareForDiskChange();
    }

    // The small volume of a secured floppy, its data area holding `fill`
    // and everything beyond it a pattern that must never change.
    Bytes MakeSmallVolume(uint8_t fill) {
        Format();
        Bytes bytes = ReadImage();
        floppy::Put16(bytes, BootTotalSectors, SecuredTotalSectors);
        floppy::PutSmallSystemArea(bytes);
        memset(&bytes[StubDataFirst * SectorSize], fill, StubDataBytes);
        Bytes outside = Pattern((DiskSectors - StubSectors) * SectorSize, 7);
        memcpy(&bytes[StubSectors * SectorSize], outside.data(), outside.size());
        WriteImage(bytes);
        return bytes;
    }

    void WriteFile(const char* name, const Bytes& data, size_t chunk) {
        ASSERT_EQ(CreateFatFile('A', name), 0);
        for (size_t at = 0; at < data.size(); at += chunk) {
            size_t part = std::min(chunk, data.size() - at);
            ASSERT_EQ(WriteFatFile((uint32_t)at, data.data() + at, (uint32_t)part), 0) << at;
        }
        ASSERT_EQ(CloseFatFile(), 0);
        PrepareForDiskChange();
    }

    Bytes ReadFile(const char* name) {
        EXPECT_EQ(OpenFatFile('A', name, 0), 0) << name;
        Bytes data(FatFileLength() + 100);
        uint32_t got = ReadFatFile(0, data.data(), (uint32_t)data.size());
        data.resize(got);
        return data;
    }

    static uint32_t FreeBytesOf(const DiskFreeSpace& space) {
        return (uint32_t)space.availableClusters * space.sectorsPerCluster * space.bytesPerSector;
    }
};

TEST_F(OwnFiles, FreeSpaceIsWhatDosReports) {
    const char* layouts[] = {"", "-s 2", "-f 1 -r 16", "-s 4"};
    for (const char* options : layouts) {
        SCOPED_TRACE(options);
        Format(options);
        Mcopy("A.BIN", Pattern(30000, 1));
        Mcopy("B.TXT", Pattern(700, 2));
        DiskFreeSpace own;
        QueryFloppyFreeSpace(0, &own);
        EXPECT_EQ(own.bytesPerSector, SectorSize);
        EXPECT_EQ((long)FreeBytesOf(own), MdirFreeBytes());
    }
    MakeSmallVolume(0xF6);
    DiskFreeSpace small;
    QueryFloppyFreeSpace(0, &small);
    EXPECT_EQ(small.totalClusters, StubDataClusters);
    EXPECT_EQ(small.availableClusters, StubDataClusters);
    // A boot sector that states no FAT12 volume has no free space.
    Bytes bytes = ReadImage();
    floppy::Put16(bytes, BootBytesPerSector, 0);
    WriteImage(bytes);
    QueryFloppyFreeSpace(0, &small);
    EXPECT_EQ(small.sectorsPerCluster, 0xFFFF);
}

// The wipe and the copy as securing makes them: the wipe file filling the
// volume, rewritten from its start, deleted; then the copy, whose last
// sector holds zeros past its end, and its flag set in place.
TEST_F(OwnFiles, WipeAndCopyGiveWhatDosWrites) {
    Bytes before = MakeSmallVolume(0x5A);
    Bytes wipe(StubDataBytes, 0x30);
    WriteFile("0.1", wipe, 32256);
    EXPECT_EQ(Mtype("0.1"), wipe);
    DiskFreeSpace space;
    QueryFloppyFreeSpace(0, &space);
    EXPECT_EQ(space.availableClusters, 0);
    // A second pass over the same clusters from the start; a byte past the
    // end of the full volume does not fit.
    ASSERT_EQ(OpenFatFile('A', "0.1", 0), 0);
    Bytes last(StubDataBytes, 0xF6);
    ASSERT_EQ(WriteFatFile(0, last.data(), 32256), 0);
    ASSERT_EQ(WriteFatFile(32256, last.data(), StubDataBytes - 32256), 0);
    EXPECT_NE(WriteFatFile(StubDataBytes, last.data(), 1), 0);
    PrepareForDiskChange();
    EXPECT_EQ(ReadFile("0.1"), last);
    EXPECT_EQ(Mtype("0.1"), last);
    ASSERT_EQ(DeleteFatFile('A', "0.1"), 0);
    PrepareForDiskChange();
    EXPECT_NE(OpenFatFile('A', "0.1", 0), 0);
    EXPECT_EQ(Mdir().find("0        1"), std::string::npos) << Mdir();
    QueryFloppyFreeSpace(0, &space);
    EXPECT_EQ(space.availableClusters, StubDataClusters);
    ExpectFsckClean();

    Bytes program = Pattern(23713, 9);
    WriteFile("VAULTIX.EXE", program, 16384);
    ASSERT_EQ(OpenFatFile('A', "VAULTIX.EXE", 0), 0);
    const uint8_t restoring = 'J';
    ASSERT_EQ(WriteFatFile(CopyFlagOffset, &restoring, 1), 0);
    PrepareForDiskChange();
    program[CopyFlagOffset] = 'J';
    EXPECT_EQ(Mtype("VAULTIX.EXE"), program);
    EXPECT_EQ(ReadFile("VAULTIX.EXE"), program);
    ExpectFsckClean();

    Bytes after = ReadImage();
    // The deleted wipe file's slot holds the copy: the only entry.
    const uint8_t* entry = &after[RootDirFirst * SectorSize];
    EXPECT_EQ(memcmp(entry, "VAULTIX EXE\x20", 12), 0);
    EXPECT_EQ(floppy::Get16(after, RootDirFirst * SectorSize + 26), 2);
    EXPECT_EQ(after[RootDirFirst * SectorSize + 32], 0);
    // Clusters 2 upward in a row, both FATs alike.
    size_t clusters = (program.size() + SectorSize - 1) / SectorSize;
    const uint8_t* fat = &after[FirstFatFirst * SectorSize];
    for (size_t cluster = 2; cluster < clusters + 2; ++cluster) {
        size_t at = cluster + cluster / 2;
        uint16_t pair = (uint16_t)(fat[at] | fat[at + 1] << 8);
        uint16_t next = (cluster & 1) ? pair >> 4 : pair & 0x0FFF;
        EXPECT_EQ(next, cluster + 1 == clusters + 2 ? 0xFFF : cluster + 1) << cluster;
    }
    EXPECT_EQ(memcmp(fat, &after[SecondFatFirst * SectorSize], StandardFatSectors * SectorSize), 0);
    floppy::ExpectBadClustersKept(after);
    // The tail of the last sector is zeros, written without a read; every
    // sector after it keeps the fill.
    size_t end = StubDataFirst * SectorSize + program.size();
    size_t lastSectorEnd = (end + SectorSize - 1) / SectorSize * SectorSize;
    for (size_t at = end; at < StubSectors * SectorSize; ++at)
        ASSERT_EQ(after[at], at < lastSectorEnd ? 0 : 0xF6) << at;
    // Nothing outside the small volume changed.
    EXPECT_TRUE(std::equal(after.begin() + StubSectors * SectorSize, after.end(),
                           before.begin() + StubSectors * SectorSize));
}

// A discarded wipe file leaves nothing but its data: no FAT entry and no
// directory entry ever reach the disk, and one of its name that it
// replaced is deleted as a delete would.
TEST_F(OwnFiles, ADiscardedFileWritesOnlyItsData) {
    Bytes before = MakeSmallVolume(0x5A);
    HoldFatFiles(1);
    ASSERT_EQ(CreateFatFile('A', "0.1"), 0);
    Bytes wipe(StubDataBytes, 0x30);
    ASSERT_EQ(WriteFatFile(0, wipe.data(), StubDataBytes), 0);
    ASSERT_EQ(DiscardFatFile('A', "0.1"), 0);
    // The copy after it, in the same hold, takes the clusters from 2 again.
    Bytes program = Pattern(3000, 4);
    ASSERT_EQ(CreateFatFile('A', "VAULTIX.EXE"), 0);
    ASSERT_EQ(WriteFatFile(0, program.data(), (uint32_t)program.size()), 0);
    ASSERT_EQ(CloseFatFile(), 0);
    HoldFatFiles(0);
    PrepareForDiskChange();
    Bytes after = ReadImage();
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + SectorSize, before.begin()));
    EXPECT_EQ(Mtype("VAULTIX.EXE"), program);
    EXPECT_EQ(floppy::Get16(after, RootDirFirst * SectorSize + 26), 2);
    EXPECT_EQ(after[RootDirFirst * SectorSize + 32], 0);
    size_t end = (StubDataFirst + (program.size() + SectorSize - 1) / SectorSize) * SectorSize;
    for (size_t at = end; at < StubSectors * SectorSize; ++at)
        ASSERT_EQ(after[at], 0x30) << at;
    ExpectFsckClean();

    // Over a wipe file that an earlier run left: it goes.
    Mcopy("0.1", Pattern(5000, 2));
    Mcopy("KEEP.TXT", Pattern(700, 3));
    HoldFatFiles(1);
    ASSERT_EQ(CreateFatFile('A', "0.1"), 0);
    DiskFreeSpace space;
    OwnFreeSpace(0, &space);
    uint16_t free = space.availableClusters;
    ASSERT_EQ(WriteFatFile(0, wipe.data(), (uint32_t)free * SectorSize), 0);
    ASSERT_EQ(DiscardFatFile('A', "0.1"), 0);
    HoldFatFiles(0);
    PrepareForDiskChange();
    EXPECT_EQ(Mdir().find("0        1"), std::string::npos) << Mdir();
    EXPECT_EQ(Mtype("KEEP.TXT"), Pattern(700, 3));
    EXPECT_EQ(Mtype("VAULTIX.EXE"), program);
    QueryFloppyFreeSpace(0, &space);
    EXPECT_EQ(space.availableClusters, free);
    ExpectFsckClean();
}

// With room past its bytes, a call moves the part of a sector that ends it
// in one piece with the sectors before it: a write takes the room's bytes
// as the tail past the file's end, a read fills the room; a file's bytes
// are never touched past its length.
TEST_F(OwnFiles, RoomPastTheBytesTakesTheLastSectorWhole) {
    MakeSmallVolume(0x5A);
    // The file's sectors begin at 33, three before track 2 begins at 36.
    struct {
        uint32_t position, length;
        uint8_t tail;
    } cases[] = {{0, 1500, 0xEE},   {0, 3 * SectorSize, 0}, {1024, 9000, 0xEE},
                 {0, 1, 0},         {512, 700, 0xEE},       {0, 3 * SectorSize + 100, 0},
                 {1500, 300, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        SCOPED_TRACE(c.length);
        Bytes data = Pattern(c.position + c.length, 3);
        Bytes room(c.length + SectorSize, 0xEE);
        memcpy(room.data(), data.data() + c.position, c.length);
        ASSERT_EQ(CreateFatFile('A', "ROOM.BIN"), 0);
        if (c.position > 0)
            ASSERT_EQ(WriteFatFile(0, data.data(), c.position), 0);
        ASSERT_EQ(WriteFatFileInRoom(c.position, room.data(), c.length, (uint32_t)room.size()), 0);
        ASSERT_EQ(CloseFatFile(), 0);
        PrepareForDiskChange();
        EXPECT_EQ(Mtype("ROOM.BIN"), data);
        ExpectFsckClean();
        // The tail of the last sector: the room's bytes where the last part
        // went with whole sectors before it on its track, zeros where it
        // went alone.
        Bytes image = ReadImage();
        size_t end = StubDataFirst * SectorSize + data.size();
        for (size_t at = end; at % SectorSize != 0; ++at)
            ASSERT_EQ(image[at], c.tail) << at;
        Bytes back(c.length + SectorSize, 0);
        ASSERT_EQ(OpenFatFile('A', "ROOM.BIN", 0), 0);
        EXPECT_EQ(ReadFatFileInRoom(c.position, back.data(), c.length + 5, (uint32_t)back.size()),
                  c.length);
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + c.length, data.begin() + c.position));
        ASSERT_EQ(DeleteFatFile('A', "ROOM.BIN"), 0);
        PrepareForDiskChange();
    }
}

TEST_F(OwnFiles, ReadsAndReplacesFilesMadeByMtools) {
    Format();
    Bytes first = Pattern(5000, 3), second = Pattern(1025, 4);
    Mcopy("FIRST.BIN", first);
    Mcopy("VAULTIX.EXE", second);
    EXPECT_EQ(ReadFile("FIRST.BIN"), first);
    EXPECT_EQ(ReadFile("VAULTIX.EXE"), second);
    EXPECT_NE(OpenFatFile('A', "MISSING.TXT", 0), 0);
    // A partial read from the middle.
    ASSERT_EQ(OpenFatFile('A', "FIRST.BIN", 0), 0);
    uint8_t part[700];
    ASSERT_EQ(ReadFatFile(1000, part, sizeof part), sizeof part);
    EXPECT_EQ(memcmp(part, first.data() + 1000, sizeof part), 0);
    EXPECT_EQ(ReadFatFile(4900, part, sizeof part), 100u);
    // Creating a file of an existing name replaces it.
    Bytes shorter = Pattern(600, 5);
    WriteFile("FIRST.BIN", shorter, 7);
    EXPECT_EQ(Mtype("FIRST.BIN"), shorter);
    EXPECT_EQ(Mtype("VAULTIX.EXE"), second);
    ExpectFsckClean();
}

TEST_F(OwnFiles, ALoopingChainUnderAHugeSizeEndsTheRead) {
    // A damaged floppy: FIRST.BIN's chain leads back to its start and its
    // entry claims nearly 4 GB. The read must end, in failure, rather than
    // walk the loop for ever.
    Format();
    Mcopy("FIRST.BIN", Pattern(5000, 3));
    Bytes bytes = ReadImage();
    uint8_t* entry = nullptr;
    for (size_t at = 19 * SectorSize; at < 33 * SectorSize; at += 32)
        if (memcmp(&bytes[at], "FIRST   BIN", 11) == 0)
            entry = &bytes[at];
    ASSERT_NE(entry, nullptr);
    uint16_t first = EntryFirstCluster(entry);
    WriteDword(entry + 28, 0xFFFFFFF0u);
    for (int copy = 0; copy < 2; ++copy) {
        uint8_t* fat = &bytes[(1 + copy * 9) * SectorSize];
        uint16_t last = first;
        while (FatEntry(fat, last) < 0xFF8)
            last = FatEntry(fat, last);
        SetFatEntry(fat, last, first);
    }
    WriteImage(bytes);
    ASSERT_EQ(OpenFatFile('A', "FIRST.BIN", 0), 0);
    Bytes data(1 << 20);
    uint32_t got = 1;
    for (uint32_t at = 0; got != 0 && at < 0xFFFFFFF0u - data.size(); at += (uint32_t)data.size())
        got = ReadFatFile(at, data.data(), (uint32_t)data.size());
    EXPECT_EQ(got, 0u);
}

}  // namespace
