// The FAT12 layer (fat/) on Linux, checked against mkfs.fat, mtools and
// fsck.fat: files written through the floppy-file interface read back with
// mtools on every layout, files made by mtools read here, malformed volumes
// are refused without a write, and damaged chains never lead outside the
// volume. Linux keeps the floppy's files through the program's own.
#include <string.h>

#include "fat/fat12.h"
#include "fat/floppyfiles.h"
#include "fat/ownfiles.h"
#include "floppy_image.h"
#include "platform/platform.h"
#include "state/state.h"

using floppy::Bytes;
using floppy::Pattern;

namespace {

class FatLayer : public floppy::FloppyTest {
protected:
    const FloppyFileServices* files = FloppyFiles();

    // Creates the file and writes data in chunks of the given size; 0 when
    // every write and the close succeeded.
    int WriteThrough(const char* name, const Bytes& data, size_t chunk) {
        if (files->create('A', name) != 0)
            return -1;
        for (size_t at = 0; at < data.size(); at += chunk) {
            size_t part = std::min(chunk, data.size() - at);
            uint32_t length = (uint32_t)part;
            if (files->write((uint32_t)at, data.data() + at, length, length) != 0) {
                files->close();
                return -1;
            }
        }
        return files->close();
    }

    Bytes ReadThrough(const char* name, size_t chunk = 1000) {
        Bytes data;
        EXPECT_EQ(files->open('A', name, 0), 0) << name;
        Bytes part(chunk);
        for (;;) {
            uint32_t length = (uint32_t)chunk;
            uint32_t got = files->read((uint32_t)data.size(), part.data(), length, length);
            data.insert(data.end(), part.begin(), part.begin() + got);
            if (got < chunk)
                break;
        }
        EXPECT_EQ(files->close(), 0);
        return data;
    }

    uint32_t FreeBytes() {
        DiskFreeSpace space;
        QueryFloppyFreeSpace(0, &space);
        return (uint32_t)space.availableClusters * space.sectorsPerCluster * space.bytesPerSector;
    }

    // The small volume a secured floppy shows: 115 sectors, its empty FATs
    // and root directory, and beyond it sectors that must never change.
    void MakeSecuredVolume() {
        Format();
        Bytes bytes = ReadImage();
        floppy::Put16(bytes, BootTotalSectors, SecuredTotalSectors);
        floppy::PutSmallSystemArea(bytes);
        memset(&bytes[StubDataFirst * SectorSize], 0x5A, StubDataBytes);
        Bytes outside = Pattern((DiskSectors - StubSectors) * SectorSize, 7);
        memcpy(&bytes[StubSectors * SectorSize], outside.data(), outside.size());
        WriteImage(bytes);
    }
};

TEST_F(FatLayer, LinuxKeepsTheFloppysFilesItself) {
    EXPECT_EQ(FloppyFiles(), &OwnFloppyFiles);
    // The host's streams name no file on the floppy.
    Format();
    Mcopy("PROG.EXE", Pattern(100, 1));
    EXPECT_EQ(OpenStream("A:\\PROG.EXE", "rb"), nullptr);
    EXPECT_FALSE(FileExists("A:\\PROG.EXE"));
    EXPECT_TRUE(files->exists('A', "PROG.EXE"));
    EXPECT_TRUE(files->exists('a', "PROG.EXE"));
}

TEST_F(FatLayer, FilesWrittenReadBackWithMtoolsOnEveryLayout) {
    struct Layout {
        const char* options;
        int kilobytes;
        uint32_t clusterSectors;
    } layouts[] = {
        {"", 1440, 1},            // the standard floppy
        {"-s 2", 1440, 2},        // two sectors a cluster
        {"-f 1 -r 16", 1440, 1},  // one FAT, a one-sector root directory
        {"-s 4", 720, 4},         // a volume smaller than the disk
    };
    struct File {
        const char* name;
        size_t length;
        size_t chunk;
    } written[] = {
        {"EMPTY", 0, 1},     {"ONE.BIN", 1, 1},         {"SECTOR.DAT", 512, 512},
        {"ODD.TXT", 513, 7}, {"BIG.EXE", 40000, 16384}, {"0.1", 20000, 1},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.options);
        Format(layout.options, layout.kilobytes);
        uint32_t freeBefore = FreeBytes();
        EXPECT_EQ(MdirFreeBytes(), (long)freeBefore);
        uint32_t used = 0;
        for (const File& f : written) {
            ASSERT_EQ(WriteThrough(f.name, Pattern(f.length, (uint32_t)f.length), f.chunk), 0)
                << f.name;
            uint32_t cluster = SectorSize * layout.clusterSectors;
            used += (uint32_t)((f.length + cluster - 1) / cluster) * cluster;
        }
        for (const File& f : written) {
            EXPECT_EQ(Mtype(f.name), Pattern(f.length, (uint32_t)f.length)) << f.name;
            EXPECT_EQ(ReadThrough(f.name, 333), Pattern(f.length, (uint32_t)f.length)) << f.name;
        }
        EXPECT_EQ(FreeBytes(), freeBefore - used);
        EXPECT_EQ(MdirFreeBytes(), (long)FreeBytes());
        EXPECT_NE(Mdir().find("BIG      EXE     40000"), std::string::npos) << Mdir();
        ExpectFsckClean();
    }
}

TEST_F(FatLayer, ReadsAndUpdatesFilesMadeByMtools) {
    Format();
    Bytes program = Pattern(40000, 3);
    Mcopy("PROG.EXE", program);
    Mcopy("OTHER.TXT", Pattern(3000, 4));
    EXPECT_EQ(ReadThrough("PROG.EXE"), program);
    EXPECT_FALSE(files->exists('A', "PROG.EX"));
    uint32_t freeBefore = FreeBytes();
    Bytes before = ReadImage();

    // An update in place changes the one byte, allocates nothing and leaves
    // the directory entry as it was.
    ASSERT_EQ(files->open('A', "PROG.EXE", 1), 0);
    const uint8_t flag = 'J';
    EXPECT_EQ(files->write(32684, &flag, 1, 1), 0);
    uint8_t around[3];
    EXPECT_EQ(files->read(32683, around, 3, 3), 3u);
    EXPECT_EQ(around[1], 'J');
    EXPECT_EQ(files->read(39999, around, 3, 3), 1u);
    EXPECT_EQ(files->read(40000, around, 3, 3), 0u);
    EXPECT_EQ(files->close(), 0);
    program[32684] = 'J';
    EXPECT_EQ(Mtype("PROG.EXE"), program);
    EXPECT_EQ(Mtype("OTHER.TXT"), Pattern(3000, 4));
    EXPECT_EQ(FreeBytes(), freeBefore);
    Bytes after = ReadImage();
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + StubDataFirst * SectorSize,
                           before.begin()));
    ExpectFsckClean();
}

TEST_F(FatLayer, CreatingOverAFileGivesBackItsClusters) {
    Format();
    Mcopy("FIRST.BIN", Pattern(5000, 1));
    uint32_t freeBefore = FreeBytes();
    // The wipe's pattern: fill, then fill the same bytes again from the start.
    ASSERT_EQ(files->create('A', "0.1"), 0);
    Bytes pass(41984);
    for (uint8_t fill : {0x30, 0x31, 0xF6}) {
        memset(pass.data(), fill, pass.size());
        EXPECT_EQ(files->write(0, pass.data(), 32256, 32256), 0);
        EXPECT_EQ(files->write(32256, pass.data(), 41984 - 32256, 41984 - 32256), 0);
    }
    EXPECT_EQ(files->close(), 0);
    EXPECT_EQ(Mtype("0.1"), pass);
    EXPECT_EQ(FreeBytes(), freeBefore - 41984);

    ASSERT_EQ(WriteThrough("0.1", Pattern(100, 2), 100), 0);
    EXPECT_EQ(Mtype("0.1"), Pattern(100, 2));
    EXPECT_EQ(FreeBytes(), freeBefore - 512);
    EXPECT_EQ(Mtype("FIRST.BIN"), Pattern(5000, 1));
    ExpectFsckClean();
}

TEST_F(FatLayer, DeletedFilesAreGoneForMtools) {
    Format();
    uint32_t freeBefore = FreeBytes();
    Mcopy("KEEP.TXT", Pattern(700, 5));
    Mcopy("GONE.TXT", Pattern(9000, 6));
    EXPECT_EQ(files->remove('A', "GONE.TXT"), 0);
    EXPECT_EQ(Mdir().find("GONE"), std::string::npos) << Mdir();
    EXPECT_FALSE(files->exists('A', "GONE.TXT"));
    EXPECT_NE(files->remove('A', "GONE.TXT"), 0);
    EXPECT_EQ(Mtype("KEEP.TXT"), Pattern(700, 5));
    EXPECT_EQ(FreeBytes(), freeBefore - 1024);
    // A directory, a read-only file and the volume's label are no files to
    // replace or delete; the read-only file still opens.
    ASSERT_EQ(Mtools("mmd -i " + image + " ::SUB").find("rror"), std::string::npos);
    Mcopy("RO.TXT", Pattern(10, 7));
    ASSERT_EQ(Mtools("mattrib -i " + image + " +r ::RO.TXT").find("rror"), std::string::npos);
    ASSERT_EQ(Mtools("mlabel -i " + image + " ::LABEL").find("rror"), std::string::npos);
    Bytes before = ReadImage();
    EXPECT_NE(files->remove('A', "SUB"), 0);
    EXPECT_NE(files->create('A', "SUB"), 0);
    EXPECT_NE(files->open('A', "SUB", 0), 0);
    EXPECT_NE(files->remove('A', "RO.TXT"), 0);
    EXPECT_NE(files->create('A', "RO.TXT"), 0);
    EXPECT_FALSE(files->exists('A', "LABEL"));
    EXPECT_EQ(ReadImage(), before);
    EXPECT_EQ(ReadThrough("RO.TXT"), Pattern(10, 7));
    ExpectFsckClean();
}

TEST_F(FatLayer, AFullDiskFailsTheWriteAndKeepsWhatFitted) {
    Format("-r 16");
    uint32_t room = FreeBytes();
    Mcopy("FILL.BIN", Pattern(room - 3000, 1));
    EXPECT_EQ(FreeBytes(), 2560u);
    Bytes data = Pattern(10000, 2);
    ASSERT_EQ(files->create('A', "MORE.BIN"), 0);
    EXPECT_NE(files->write(0, data.data(), (uint32_t)data.size(), (uint32_t)data.size()), 0);
    EXPECT_EQ(files->close(), 0);
    data.resize(2560);
    EXPECT_EQ(Mtype("MORE.BIN"), data);
    EXPECT_EQ(MdirFreeBytes(), 0);
    EXPECT_EQ(Mtype("FILL.BIN"), Pattern(room - 3000, 1));
    ExpectFsckClean();

    // A full root directory refuses a new name but still takes an old one.
    Format("-r 16");
    for (int i = 0; i < 16; ++i)
        Mcopy("F" + std::to_string(i), Pattern(1, i));
    EXPECT_NE(files->create('A', "MORE.BIN"), 0);
    ASSERT_EQ(WriteThrough("F3", Pattern(600, 3), 600), 0);
    EXPECT_EQ(Mtype("F3"), Pattern(600, 3));
    ExpectFsckClean();
}

TEST_F(FatLayer, WorksWithinTheSecuredVolumeAndNeverBeyond) {
    MakeSecuredVolume();
    Bytes before = ReadImage();
    DiskFreeSpace space;
    QueryFloppyFreeSpace(0, &space);
    EXPECT_EQ(space.totalClusters, StubDataClusters);
    EXPECT_EQ(FreeBytes(), (uint32_t)StubDataBytes);
    // The wipe fills exactly the volume; one byte more does not fit.
    Bytes wipe(StubDataBytes + 1, 0xF6);
    EXPECT_NE(WriteThrough("0.1", wipe, 32256), 0);
    EXPECT_EQ(FreeBytes(), 0u);
    EXPECT_EQ(files->remove('A', "0.1"), 0);
    Bytes program = Pattern(38000, 11);
    EXPECT_EQ(WriteThrough("VAULTIX.EXE", program, 16384), 0);
    Bytes after = ReadImage();
    EXPECT_TRUE(std::equal(after.begin() + StubSectors * SectorSize, after.end(),
                           before.begin() + StubSectors * SectorSize));
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + SectorSize, before.begin()));
    // Past the copy the disk holds the wipe's last pattern; the tail of the
    // copy's last sector is zeros.
    uint32_t copyEnd = StubDataFirst * SectorSize + 38000;
    uint32_t lastSectorEnd = (copyEnd + SectorSize - 1) / SectorSize * SectorSize;
    for (uint32_t at = copyEnd; at < StubSectors * SectorSize; ++at)
        ASSERT_EQ(after[at], at < lastSectorEnd ? 0 : 0xF6) << at;
    EXPECT_EQ(Mtype("VAULTIX.EXE"), program);
    EXPECT_NE(Mdir().find("VAULTIX  EXE     38000"), std::string::npos) << Mdir();
    EXPECT_EQ(MdirFreeBytes(), (long)(StubDataBytes - 75 * SectorSize));
    ExpectFsckClean();
    floppy::ExpectBadClustersKept(after);
    // Read with the whole disk's geometry, as a driver that kept it from
    // before the floppy was secured, the volume has no more room.
    Bytes stale = after;
    floppy::Put16(stale, BootTotalSectors, RestoredTotalSectors);
    WriteImage(stale);
    EXPECT_EQ(MdirFreeBytes(), (long)(StubDataBytes - 75 * SectorSize));
    EXPECT_EQ(FreeBytes(), (uint32_t)(StubDataBytes - 75 * SectorSize));
}

// A secured floppy is finished once the wipe's file is gone and the copy
// says restoring at the flag of its kind: the DOS program's at 32, or at
// 1024 of the Linux program that earlier Linux builds left.
TEST_F(FatLayer, SecuredAndFinishedTakesEitherKindOfCopy) {
    auto program = [](const char* head, size_t length, std::vector<std::pair<size_t, char>> at) {
        Bytes bytes = Pattern(length, 5);
        memcpy(bytes.data(), head, strlen(head));
        for (auto& [offset, value] : at)
            bytes[offset] = (uint8_t)value;
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes copy;  // empty: no copy
        bool wipeLeft;
        FloppyState state;
        int finished;
    } cases[] = {
        {"DOS copy", program("MZ", 24048, {{32, 'J'}}), false, FloppySecured, 1},
        {"DOS copy, flag unset", program("MZ", 24048, {{32, 'j'}}), false, FloppySecured, 0},
        {"DOS copy, flag at the ELF offset", program("MZ", 24048, {{32, 'j'}, {1024, 'J'}}),
         false, FloppySecured, 0},
        {"DOS copy cut before its flag", program("MZ", 32, {}), false, FloppySecured, 0},
        {"ELF copy", program("\x7f" "ELF", 30000, {{32, 'J'}, {1024, 'J'}}), false,
         FloppySecured, 1},
        {"ELF copy, flag at the DOS offset", program("\x7f" "ELF", 30000, {{32, 'J'}, {1024, 'j'}}),
         false, FloppySecured, 0},
        {"neither", program("#!", 30000, {{32, 'J'}, {1024, 'J'}}), false, FloppySecured, 0},
        {"no copy", Bytes(), false, FloppySecured, 0},
        {"wipe file left", program("MZ", 24048, {{32, 'J'}}), true, FloppySecured, 0},
        {"another password", program("MZ", 24048, {{32, 'J'}}), false,
         FloppySecuredOtherPassword, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeSecuredVolume();
        if (c.wipeLeft)
            ASSERT_EQ(WriteThrough("0.1", Bytes(SectorSize, 0xF6), SectorSize), 0);
        if (!c.copy.empty())
            ASSERT_EQ(WriteThrough("VAULTIX.EXE", c.copy, 16384), 0);
        Bytes before = ReadImage();
        // What the reading of the state leaves: the small volume stated,
        // its image's foot opening under the password or not.
        FloppyEvidence evidence;
        StartEvidence(&evidence);
        evidence.total = SecuredTotalSectors;
        evidence.fatHeadsOpen = c.state == FloppySecured;
        FloppyStatus status;
        DecideFloppy(&evidence, &status);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(SecuredAndFinished(&status, 'A'), c.finished);
        EXPECT_EQ(SecuredAndFinished(&status, 'a'), c.finished);
        EXPECT_EQ(ReadImage(), before);
    }
}

// Nothing of a volume is kept between calls: a disk changed behind the
// program's back is read as it now is. Held, the files keep the volume
// they read first until they are released.
TEST_F(FatLayer, EveryCallReadsTheVolumeAfreshUnlessHeld) {
    Format();
    Mcopy("NEW.TXT", Pattern(700, 2));
    Bytes changed = ReadImage();
    Format();
    Mcopy("OLD.TXT", Pattern(900, 1));
    Bytes old = ReadImage();
    EXPECT_TRUE(files->exists('A', "OLD.TXT"));
    WriteImage(changed, false);
    EXPECT_TRUE(files->exists('A', "NEW.TXT"));
    EXPECT_FALSE(files->exists('A', "OLD.TXT"));

    WriteImage(old, false);
    files->hold(1);
    EXPECT_TRUE(files->exists('A', "OLD.TXT"));
    WriteImage(changed, false);
    EXPECT_TRUE(files->exists('A', "OLD.TXT"));
    EXPECT_FALSE(files->exists('A', "NEW.TXT"));
    files->hold(0);
    EXPECT_TRUE(files->exists('A', "NEW.TXT"));
    // Held, files written and deleted leave the disk as unheld ones do.
    Format();
    Bytes empty = ReadImage(), expected;
    for (int held : {0, 1}) {
        SCOPED_TRACE(held);
        WriteImage(empty);
        files->hold(held);
        ASSERT_EQ(WriteThrough("0.1", Pattern(3000, 1), 1000), 0);
        ASSERT_EQ(files->remove('A', "0.1"), 0);
        ASSERT_EQ(WriteThrough("VAULTIX.EXE", Pattern(20000, 2), 16384), 0);
        files->hold(0);
        Bytes image = ReadImage();
        // The entry's time stamp apart.
        memset(&image[RootDirFirst * SectorSize + EntryTime], 0, 4);
        if (held)
            EXPECT_TRUE(image == expected);
        expected = image;
    }
    EXPECT_EQ(Mtype("VAULTIX.EXE"), Pattern(20000, 2));
    ExpectFsckClean();
}

TEST_F(FatLayer, BootSectorsThatMakeNoSenseAreRefusedWithoutAWrite) {
    struct Case {
        const char* what;
        size_t offset;
        int width;
        uint32_t value;
    } cases[] = {
        {"zero bytes per sector", BootBytesPerSector, 2, 0},
        {"256 bytes per sector", BootBytesPerSector, 2, 256},
        {"zero sectors per cluster", BootSectorsPerCluster, 1, 0},
        {"three sectors per cluster", BootSectorsPerCluster, 1, 3},
        {"no reserved sector", BootReservedSectors, 2, 0},
        {"no FAT", BootFatCount, 1, 0},
        {"five FATs", BootFatCount, 1, 5},
        {"no root directory", BootRootEntries, 2, 0},
        {"root directory of part of a sector", BootRootEntries, 2, 17},
        {"FATs of zero sectors", BootFatSectors, 2, 0},
        {"FAT too small for the clusters", BootFatSectors, 2, 1},
        {"FATs beyond the disk", BootFatSectors, 2, 3000},
        {"reserved sectors beyond the disk", BootReservedSectors, 2, 60000},
        {"more sectors than the disk", BootTotalSectors, 2, 5760},
        {"volume ends in its root directory", BootTotalSectors, 2, 30},
        {"zero total and no large total", BootTotalSectors, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Format();
        Mcopy("FILE.TXT", Pattern(2000, 1));
        Bytes bytes = ReadImage();
        if (c.width == 1)
            bytes[c.offset] = (uint8_t)c.value;
        else
            floppy::Put16(bytes, c.offset, (uint16_t)c.value);
        WriteImage(bytes);
        FloppyVolume volume;
        EXPECT_NE(ParseFloppyBootSector(bytes.data(), &volume), 0);
        DiskFreeSpace space;
        QueryFloppyFreeSpace(0, &space);
        EXPECT_EQ(space.sectorsPerCluster, 0xFFFF);
        EXPECT_NE(files->open('A', "FILE.TXT", 0), 0);
        EXPECT_NE(files->create('A', "NEW.TXT"), 0);
        EXPECT_NE(files->remove('A', "FILE.TXT"), 0);
        EXPECT_FALSE(files->exists('A', "FILE.TXT"));
        EXPECT_EQ(ReadImage(), bytes);
    }
}

TEST_F(FatLayer, DamagedChainsFailReadsAndStayInTheVolume) {
    // FILE.TXT takes clusters 2 to 5; its second entry is damaged.
    struct Case {
        const char* what;
        uint16_t second;
        bool loops;  // reads go round clusters of the file's own
    } cases[] = {
        {"loops to itself", 3, true}, {"points back to the start", 2, true},
        {"points at cluster 1", 1, false}, {"points past the volume", 2849, false},
        {"is free", 0, false}, {"ends early", 0xFFF, false}, {"is a bad cluster", 0xFF7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Format();
        Mcopy("FILE.TXT", Pattern(2000, 1));
        Bytes bytes = ReadImage();
        for (int copy = 0; copy < 2; ++copy)
            SetFatEntry(&bytes[(FirstFatFirst + copy * StandardFatSectors) * SectorSize], 3,
                        c.second);
        WriteImage(bytes);
        ASSERT_EQ(files->open('A', "FILE.TXT", 0), 0);
        Bytes read(2000);
        EXPECT_EQ(files->read(0, read.data(), 2000, 2000), c.loops ? 2000u : 0u);
        files->close();
        // Deleting frees what can be followed and never runs away.
        EXPECT_EQ(files->remove('A', "FILE.TXT"), 0);
        Bytes after = ReadImage();
        size_t dataStart = StubDataFirst * SectorSize;
        EXPECT_TRUE(std::equal(after.begin() + dataStart, after.end(), bytes.begin() + dataStart));
    }
}

// The chain helpers on a FAT of 10 clusters: what freeing leaves of chains
// damaged every way, and allocation from the lowest free cluster.
TEST(FatChains, FreeingStopsAtTheDamageAndAllocationTakesTheLowest) {
    enum { Clusters = 10 };
    struct Case {
        const char* what;
        std::vector<uint16_t> entries;  // clusters 2 to 11
        uint16_t first;
        std::vector<uint16_t> left;
    } cases[] = {
        {"a whole chain", {3, 4, 0xFFF, 0, 9, 0, 0, 0, 0, 0}, 2, {0, 0, 0, 0, 9, 0, 0, 0, 0, 0}},
        {"a loop", {3, 4, 2, 0xFFF, 0, 0, 0, 0, 0, 0}, 2, {0, 0, 0, 0xFFF, 0, 0, 0, 0, 0, 0}},
        {"into a free cluster", {3, 0, 0xFFF, 0, 0, 0, 0, 0, 0, 0}, 2, {0, 0, 0xFFF, 0, 0, 0, 0, 0, 0, 0}},
        {"into a bad cluster", {0xFF7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"past the volume", {12, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"into another chain", {5, 0, 5, 6, 0xFFF, 0, 0, 0, 0, 0}, 2, {0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
        {"no chain", {3, 0xFFF, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {3, 0xFFF, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t fat[SectorSize];
        memset(fat, 0xAB, sizeof fat);
        SetFatEntry(fat, 0, 0xFF0);
        SetFatEntry(fat, 1, 0xFFF);
        for (uint16_t i = 0; i < Clusters; ++i)
            SetFatEntry(fat, (uint16_t)(FirstCluster + i), c.entries[i]);
        FreeChain(fat, Clusters, c.first);
        for (uint16_t i = 0; i < Clusters; ++i)
            EXPECT_EQ(FatEntry(fat, (uint16_t)(FirstCluster + i)), c.left[i]) << i + 2;
        EXPECT_EQ(FatEntry(fat, 0), 0xFF0);
        EXPECT_EQ(FatEntry(fat, Clusters + FirstCluster), 0xBAB) << "beyond the volume";
    }
    uint8_t fat[SectorSize] = {};
    SetFatEntry(fat, 2, 0xFFF);
    SetFatEntry(fat, 4, 0xFF7);
    EXPECT_EQ(CountFreeClusters(fat, 4), 2);
    EXPECT_EQ(AllocateCluster(fat, 4, 0), 3);
    EXPECT_EQ(AllocateCluster(fat, 4, 3), 5);
    EXPECT_EQ(FatEntry(fat, 3), 5);
    EXPECT_EQ(FatEntry(fat, 5), FatEndOfChain);
    EXPECT_EQ(AllocateCluster(fat, 4, 5), 0);
    EXPECT_EQ(FatEntry(fat, 5), FatEndOfChain);
}

}  // namespace
