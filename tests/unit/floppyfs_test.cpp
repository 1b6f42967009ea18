// The floppy's file system checked against mkfs.fat, mtools and fsck.fat:
// files written here read back with mtools, files made by mtools read here,
// and malformed volumes are refused without a write.
#include <string.h>

#include <functional>

#include "state/state.h"
#include "floppy_image.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

using floppy::Bytes;
using floppy::Pattern;

namespace {

class FloppyFs : public floppy::FloppyTest {
protected:
    // Writes data in chunks of the given size; the count written, and the
    // close's result in closed.
    uint32_t WriteThrough(const char* name, const Bytes& data, size_t chunk,
                          const char* mode = "wb", int* closed = nullptr) {
        FloppyFile* file = FloppyOpen(0, name, mode);
        EXPECT_NE(file, nullptr) << name;
        if (file == nullptr)
            return 0;
        // Empty data skips the loop and leaves a file of no bytes. The chunk must be at least 1,
        // as a chunk of 0 would never advance.
        uint32_t done = 0;
        while (done < data.size()) {
            uint32_t part = (uint32_t)std::min(chunk, data.size() - done);
            uint32_t wrote = FloppyWrite(file, data.data() + done, part);
            done += wrote;
            // A short write means the disk is full or the file has failed. The bytes that were
            // taken are already counted, so the caller gets the exact length stored.
            if (wrote != part)
                break;
        }
        // A caller that passes closed judges the result itself; for the others a close that fails
        // is a test failure.
        int result = FloppyClose(file);
        if (closed != nullptr)
            *closed = result;
        else
            EXPECT_EQ(result, 0);
        return done;
    }

    Bytes ReadThrough(const char* name, size_t chunk = 1000) {
        Bytes data;
        FloppyFile* file = FloppyOpen(0, name, "rb");
        EXPECT_NE(file, nullptr) << name;
        if (file == nullptr)
            return data;
        std::vector<uint8_t> part(chunk);
        for (;;) {
            uint32_t got = FloppyRead(file, part.data(), (uint32_t)chunk);
            data.insert(data.end(), part.begin(), part.begin() + got);
            // Only a short read ends the loop, so a file whose length is a multiple of the chunk
            // needs one more read that returns 0: 40000 bytes in chunks of 1000 take 41 reads. The
            // chunk must not be 0 here either, since no read could then be short.
            if (got < chunk)
                break;
        }
        EXPECT_EQ(FloppyClose(file), 0);
        return data;
    }

    uint32_t FreeBytes() {
        DiskFreeSpace space;
        GetDiskFreeSpace(1, &space);
        // Meaningful only for a volume that is accepted, because a refused one reports 0xFFFF
        // sectors per cluster. The cast keeps the product in 32 bits unsigned.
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

TEST_F(FloppyFs, FilesWrittenReadBackWithMtoolsOnEveryLayout) {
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
    } files[] = {
        {"EMPTY", 0, 1},       {"ONE.BIN", 1, 1},     {"SECTOR.DAT", 512, 512},
        {"ODD.TXT", 513, 7},   {"big.exe", 40000, 16384}, {"0.1", 20000, 1},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.options);
        Format(layout.options, layout.kilobytes);
        uint32_t freeBefore = FreeBytes();
        uint32_t used = 0;
        for (const File& f : files) {
            // The length doubles as the seed, so the read-back loop can rebuild the same bytes
            // without keeping them.
            Bytes data = Pattern(f.length, (uint32_t)f.length);
            ASSERT_EQ(WriteThrough(f.name, data, f.chunk), data.size()) << f.name;
            uint32_t cluster = SectorSize * layout.clusterSectors;
            // Rounds up to whole clusters: 513 bytes use 1024 on one-sector clusters and 2048 on
            // four-sector ones, while the empty file uses none.
            used += (uint32_t)((f.length + cluster - 1) / cluster) * cluster;
        }
        // Reading starts only after the last file is written, so a file that overwrote another's
        // clusters would be caught. Chunks of 333 bytes make reads straddle sector boundaries.
        for (const File& f : files) {
            EXPECT_EQ(Mtype(f.name), Pattern(f.length, (uint32_t)f.length)) << f.name;
            EXPECT_EQ(ReadThrough(f.name, 333), Pattern(f.length, (uint32_t)f.length)) << f.name;
        }
        // Directory entries cost nothing here, as the root directory lies outside the data area.
        EXPECT_EQ(FreeBytes(), freeBefore - used);
        EXPECT_EQ(MdirFreeBytes(), (long)FreeBytes());
        // Names are kept as DOS keeps them: upper-case 8.3.
        EXPECT_NE(Mdir().find("BIG      EXE     40000"), std::string::npos) << Mdir();
        ExpectFsckClean();
    }
}

TEST_F(FloppyFs, ReadsAndUpdatesFilesMadeByMtools) {
    Format();
    Bytes program = Pattern(40000, 3);
    Mcopy("PROG.EXE", program);
    Mcopy("OTHER.TXT", Pattern(3000, 4));
    EXPECT_EQ(ReadThrough("prog.exe"), program);
    EXPECT_TRUE(FloppyExists(0, "Prog.Exe"));
    // A shorter extension must not match as a prefix.
    EXPECT_FALSE(FloppyExists(0, "PROG.EX"));
    uint32_t freeBefore = FreeBytes();

    // An update in place changes the one byte and allocates nothing.
    FloppyFile* file = FloppyOpen(0, "PROG.EXE", "r+b");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(FloppySeek(file, 0, SeekFromEnd), 0);
    EXPECT_EQ(FloppyTell(file), 40000);
    // The write moves the position to 32685 and the seek of -2 takes it to 32683. The three bytes
    // read are then 32683 to 32685, with the changed one in the middle, and the read has to see it
    // before the file is closed.
    EXPECT_EQ(FloppySeek(file, 32684, SeekFromStart), 0);
    uint8_t flag = 'J';
    EXPECT_EQ(FloppyWrite(file, &flag, 1), 1u);
    EXPECT_EQ(FloppyTell(file), 32685);
    EXPECT_EQ(FloppySeek(file, -2, SeekFromCurrent), 0);
    uint8_t around[3];
    EXPECT_EQ(FloppyRead(file, around, 3), 3u);
    EXPECT_EQ(around[1], 'J');
    // A position before the start is refused.
    EXPECT_EQ(FloppySeek(file, -1, SeekFromStart), -1);
    EXPECT_EQ(FloppyClose(file), 0);
    program[32684] = 'J';
    EXPECT_EQ(Mtype("PROG.EXE"), program);
    EXPECT_EQ(Mtype("OTHER.TXT"), Pattern(3000, 4));
    EXPECT_EQ(FreeBytes(), freeBefore);

    // Only an existing file opens for reading or update.
    EXPECT_EQ(FloppyOpen(0, "NONE.EXE", "rb"), nullptr);
    EXPECT_EQ(FloppyOpen(0, "NONE.EXE", "r+b"), nullptr);
    // The file exists, so it is the unknown mode that is refused.
    EXPECT_EQ(FloppyOpen(0, "PROG.EXE", "wbx"), nullptr);
    ExpectFsckClean();
}

TEST_F(FloppyFs, RewritingAFileReusesItsClustersAndCreatingTruncates) {
    Format();
    Mcopy("FIRST.BIN", Pattern(5000, 1));
    uint32_t freeBefore = FreeBytes();
    // The wipe's pattern: fill, rewind, fill the same bytes again.
    FloppyFile* file = FloppyOpen(0, "0.1", "wb");
    ASSERT_NE(file, nullptr);
    // 41984 bytes are 82 sectors, the data area of the 115-sector secured volume.
    Bytes pass = Pattern(41984, 9);
    for (uint8_t fill : {0x30, 0x31, 0xF6}) {
        memset(pass.data(), fill, 32500);
        // 32500 is no multiple of 512, so the second write begins 244 bytes into a sector and must
        // keep what the first one put there. Only the first part changes between passes.
        EXPECT_EQ(FloppyWrite(file, pass.data(), 32500), 32500u);
        EXPECT_EQ(FloppyWrite(file, pass.data() + 32500, 9484), 9484u);
        EXPECT_EQ(FloppySeek(file, 0, SeekFromStart), 0);
    }
    EXPECT_EQ(FloppyClose(file), 0);
    EXPECT_EQ(Mtype("0.1"), pass);
    // Three passes cost the space of one: rewinding and writing again stays on the clusters the
    // file already has.
    EXPECT_EQ(FreeBytes(), freeBefore - 41984);

    // Creating over it gives back every cluster it had.
    ASSERT_EQ(WriteThrough("0.1", Pattern(100, 2), 100), 100u);
    EXPECT_EQ(Mtype("0.1"), Pattern(100, 2));
    // The 82 clusters of the old contents come back and the 100 new bytes take one.
    EXPECT_EQ(FreeBytes(), freeBefore - 512);
    // A write beyond the end fills the gap with zeros.
    file = FloppyOpen(0, "0.1", "r+b");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(FloppySeek(file, 1000, SeekFromStart), 0);
    EXPECT_EQ(FloppyWrite(file, "Z", 1), 1u);
    EXPECT_EQ(FloppyClose(file), 0);
    Bytes expected = Pattern(100, 2);
    // Bytes 100 to 511 of the gap lie in a cluster the file already owns, where older data may
    // remain, so they have to be zeroed on the disk and not just counted in the length.
    expected.resize(1000, 0);
    expected.push_back('Z');
    EXPECT_EQ(Mtype("0.1"), expected);
    EXPECT_EQ(Mtype("FIRST.BIN"), Pattern(5000, 1));
    ExpectFsckClean();
}

TEST_F(FloppyFs, DeletedFilesAreGoneForMtools) {
    Format();
    uint32_t freeBefore = FreeBytes();
    Mcopy("KEEP.TXT", Pattern(700, 5));
    Mcopy("GONE.TXT", Pattern(9000, 6));
    EXPECT_EQ(FloppyDelete(0, "gone.txt"), 0);
    // The name has to be gone from the listing as well as the clusters from the count of used
    // space.
    EXPECT_EQ(Mdir().find("GONE"), std::string::npos) << Mdir();
    EXPECT_FALSE(FloppyExists(0, "GONE.TXT"));
    EXPECT_EQ(FloppyDelete(0, "GONE.TXT"), -1);
    EXPECT_EQ(Mtype("KEEP.TXT"), Pattern(700, 5));
    // What remains in use is the 700 bytes of KEEP.TXT, rounded up to two sectors.
    EXPECT_EQ(FreeBytes(), freeBefore - 1024);
    // A directory is no file to delete or open.
    ASSERT_EQ(Mtools("mmd -i " + image + " ::SUB").find("rror"), std::string::npos);
    EXPECT_EQ(FloppyDelete(0, "SUB"), -1);
    EXPECT_EQ(FloppyOpen(0, "SUB", "wb"), nullptr);
    EXPECT_EQ(FloppyOpen(0, "SUB", "rb"), nullptr);
    ExpectFsckClean();
}

TEST_F(FloppyFs, NamesOutsideEightDotThreeAreRefused) {
    Format();
    // Covers empty and dot-only names, parts that are too long, a second dot, blanks, wildcards,
    // path and drive separators, and an extension without a name.
    for (const char* name : {"", ".", "..", "NINECHARS.TXT", "A.LONG", "A.B.C", "A B", "A*B",
                             "A?", "A/B", "A:B", ".EXT"}) {
        EXPECT_EQ(FloppyOpen(0, name, "wb"), nullptr) << name;
        EXPECT_FALSE(FloppyExists(0, name)) << name;
    }
    // Opening with "wb" creates a file, so a name that slipped through would leave an entry in
    // this listing.
    EXPECT_NE(Mdir().find("No files"), std::string::npos) << Mdir();
}

TEST_F(FloppyFs, AFullDiskGivesAShortWrite) {
    Format("-r 16");
    uint32_t room = FreeBytes();
    Mcopy("FILL.BIN", Pattern(room - 3000, 1));
    uint32_t left = FreeBytes();
    // The room is a whole number of sectors and 3000 is five of them plus 440 bytes. FILL.BIN
    // rounds up into the sixth, which leaves 5 * 512 = 2560.
    EXPECT_EQ(left, 2560u);
    Bytes data = Pattern(10000, 2);
    int closed;
    // The first chunk of 4096 already exceeds the room, so 2560 bytes are taken and the loop
    // stops. The file keeps them, and closing it still succeeds.
    EXPECT_EQ(WriteThrough("MORE.BIN", data, 4096, "wb", &closed), left);
    EXPECT_EQ(closed, 0);
    data.resize(left);
    EXPECT_EQ(Mtype("MORE.BIN"), data);
    EXPECT_EQ(MdirFreeBytes(), 0);
    EXPECT_EQ(Mtype("FILL.BIN"), Pattern(room - 3000, 1));
    ExpectFsckClean();

    // A full root directory refuses a new name but still takes an old one.
    Format("-r 16");
    // One byte each, so that the 16 root entries run out long before the clusters do.
    for (int i = 0; i < 16; ++i)
        Mcopy("F" + std::to_string(i), Pattern(1, i));
    EXPECT_EQ(FloppyOpen(0, "MORE.BIN", "wb"), nullptr);
    EXPECT_EQ(WriteThrough("F3", Pattern(600, 3), 600), 600u);
    EXPECT_EQ(Mtype("F3"), Pattern(600, 3));
    ExpectFsckClean();
}

TEST_F(FloppyFs, WorksWithinTheSecuredVolumeAndNeverBeyond) {
    MakeSecuredVolume();
    Bytes before = ReadImage();
    DiskFreeSpace space;
    GetDiskFreeSpace(1, &space);
    EXPECT_EQ(space.totalClusters, StubDataClusters);
    EXPECT_EQ(FreeBytes(), (uint32_t)StubDataBytes);
    // The wipe fills exactly the volume; one byte more does not fit.
    Bytes wipe(StubDataBytes + 1, 0xF6);
    EXPECT_EQ(WriteThrough("0.1", wipe, 32500), (uint32_t)StubDataBytes);
    EXPECT_EQ(FreeBytes(), 0u);
    EXPECT_EQ(FloppyDelete(0, "0.1"), 0);
    Bytes program = Pattern(38000, 11);
    EXPECT_EQ(WriteThrough("VAULTIX.EXE", program, 16384), program.size());
    Bytes after = ReadImage();
    EXPECT_TRUE(std::equal(after.begin() + StubSectors * SectorSize, after.end(),
                           before.begin() + StubSectors * SectorSize));
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + SectorSize, before.begin()));
    // Past the copy, the tail of its last sector included, the disk holds
    // the wipe's last pattern, as under DOS.
    uint32_t copyEnd = StubDataFirst * SectorSize + 38000;
    for (uint32_t at = copyEnd; at < StubSectors * SectorSize; ++at)
        ASSERT_EQ(after[at], 0xF6) << at;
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
TEST_F(FloppyFs, SecuredAndFinishedTakesEitherKindOfCopy) {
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
            ASSERT_EQ(WriteThrough("0.1", Bytes(SectorSize, 0xF6), SectorSize), SectorSize);
        if (!c.copy.empty())
            ASSERT_EQ(WriteThrough("VAULTIX.EXE", c.copy, 16384), c.copy.size());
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

// The volume is read once and kept across opens; a drive reset, the re-insert
// prompt and a write to the system area make it read afresh. Shown by
// changing the disk behind the program's back.
TEST_F(FloppyFs, TheVolumeIsKeptAcrossOpensUntilItIsReleased) {
    Format();
    Mcopy("NEW.TXT", Pattern(700, 2));
    // Taken before the loop, this is the disk with NEW.TXT that replaces the one with OLD.TXT. The
    // write cases send back sectors from it that the image already holds, so they alter nothing on
    // the disk and act only through the release.
    Bytes changed = ReadImage();
    struct Case {
        const char* what;
        std::function<void()> release;
        bool rereads;
    } cases[] = {
        {"drive reset", [] { EXPECT_EQ(BiosReset(0), 0); }, true},
        {"re-insert prompt", [] { PrepareForDiskChange(); }, true},
        {"write to sector 0", [&] { EXPECT_EQ(AbsoluteWrite(0, 1, 0, &changed[0]), 0); }, true},
        {"write to the root directory's last sector",
         [&] {
             EXPECT_EQ(AbsoluteWrite(0, 1, RootDirLast, &changed[RootDirLast * SectorSize]), 0);
         },
         true},
        {"BIOS write of sector 0",
         [&] { EXPECT_EQ(BiosWriteSectors(0, 0, 0, 1, 1, &changed[0]), 0); }, true},
        {"write to the data area",
         [&] {
             EXPECT_EQ(AbsoluteWrite(0, 1, StubDataFirst, &changed[StubDataFirst * SectorSize]), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Format();
        Mcopy("OLD.TXT", Pattern(900, 1));
        // Not just a check: this call makes the program read the volume, so there is something
        // held when the image is swapped.
        ASSERT_TRUE(FloppyExists(0, "OLD.TXT"));
        // Passing false withholds the notice of a disk change. The two checks that follow show the
        // old directory still being answered from memory.
        WriteImage(changed, false);
        EXPECT_TRUE(FloppyExists(0, "OLD.TXT"));
        EXPECT_FALSE(FloppyExists(0, "NEW.TXT"));
        c.release();
        // After a release the new directory shows; after the data-area write the old one still
        // does, since no system sector was touched.
        EXPECT_EQ(FloppyExists(0, "NEW.TXT"), c.rereads);
        EXPECT_EQ(FloppyExists(0, "OLD.TXT"), !c.rereads);
    }
}

// What is still held when the volume is released reaches the disk first; a
// file open across it fails from then on.
TEST_F(FloppyFs, AReleaseWritesWhatIsHeldAndEndsOpenFiles) {
    Format();
    FloppyFile* file = FloppyOpen(0, "OPEN.BIN", "wb");
    ASSERT_NE(file, nullptr);
    Bytes data = Pattern(20000, 3);
    ASSERT_EQ(FloppyWrite(file, data.data(), (uint32_t)data.size()), data.size());
    EXPECT_EQ(BiosReset(0), 0);
    // mtools finds all 20000 bytes though the file was never closed, so the release must have
    // written the length and the chain as well as the data.
    EXPECT_EQ(Mtype("OPEN.BIN"), data);
    ExpectFsckClean();
    EXPECT_EQ(FloppyWrite(file, data.data(), 10), 0u);
    // The close reports the failure, and the check after it shows that the ten refused bytes never
    // reached the file.
    EXPECT_EQ(FloppyClose(file), -1);
    EXPECT_EQ(Mtype("OPEN.BIN"), data);
}

TEST_F(FloppyFs, BootSectorsThatMakeNoSenseAreRefusedWithoutAWrite) {
    // Each case spoils one field of an otherwise valid boot sector. One FAT sector holds 341
    // entries of 12 bits, far fewer than the 2847 clusters need; 17 root entries take 544 bytes; a
    // total of 30 ends before the data area begins at sector 33.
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
        // Width 1 changes a single byte and leaves its neighbour alone; the other fields are 16
        // bits, low byte first.
        if (c.width == 1)
            bytes[c.offset] = (uint8_t)c.value;
        else
            floppy::Put16(bytes, c.offset, (uint16_t)c.value);
        WriteImage(bytes);
        DiskFreeSpace space;
        GetDiskFreeSpace(1, &space);
        EXPECT_EQ(space.sectorsPerCluster, 0xFFFF);
        // Reading, updating, creating and deleting are tried in turn, as each could reach the disk
        // by its own path. The image comparison at the end covers them all.
        EXPECT_EQ(FloppyOpen(0, "FILE.TXT", "rb"), nullptr);
        EXPECT_EQ(FloppyOpen(0, "FILE.TXT", "r+b"), nullptr);
        EXPECT_EQ(FloppyOpen(0, "NEW.TXT", "wb"), nullptr);
        EXPECT_EQ(FloppyDelete(0, "FILE.TXT"), -1);
        EXPECT_FALSE(FloppyExists(0, "FILE.TXT"));
        EXPECT_EQ(ReadImage(), bytes);
    }
}

TEST_F(FloppyFs, DamagedChainsEndReadsShortAndStayInTheVolume) {
    // FILE.TXT takes clusters 2 to 5; its second entry is damaged.
    struct Case {
        const char* what;
        uint16_t second;
    } cases[] = {
        {"loops to itself", 3}, {"points back to the start", 2}, {"points at cluster 1", 1},
        {"points past the volume", 2849}, {"is free", 0}, {"ends early", 0xFFF},
        {"is a bad cluster", 0xFF7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Format();
        Bytes original = Pattern(2000, 1);
        Mcopy("FILE.TXT", original);
        Bytes bytes = ReadImage();
        // Entry of cluster 3, odd: the high 12 bits of bytes 4 and 5 of each FAT.
        for (int copy = 0; copy < 2; ++copy) {
            size_t at = (FirstFatFirst + copy * StandardFatSectors) * SectorSize + 4;
            uint16_t pair = floppy::Get16(bytes, at);
            // The low four bits belong to the entry of cluster 2 and are kept. That entry is 3 and
            // the old one 4, so the pair starts as 0x0040 and the bad-cluster case makes it
            // 0xFF70. Both FATs get the same damage, so neither copy can supply the right value.
            floppy::Put16(bytes, at, (uint16_t)((pair & 0x000F) | (c.second << 4)));
        }
        WriteImage(bytes);
        Bytes read = ReadThrough("FILE.TXT");
        // In a loop the length in the directory entry ends the read, at 2000 bytes. In the other
        // cases the chain ends after clusters 2 and 3, which hold 1024 bytes.
        if (c.second == 2 || c.second == 3)
            EXPECT_EQ(read.size(), 2000u);  // the loop repeats clusters, never leaves them
        else
            EXPECT_EQ(read, Bytes(original.begin(), original.begin() + 1024));
        // Deleting frees what can be followed and never runs away.
        EXPECT_EQ(FloppyDelete(0, "FILE.TXT"), 0);
        Bytes after = ReadImage();
        size_t dataStart = 33 * SectorSize;
        // Sector 33 is the first of the data area. Deleting may change the FATs and the root
        // directory but nothing from there on.
        EXPECT_TRUE(std::equal(after.begin() + dataStart, after.end(), bytes.begin() + dataStart));
    }
}

}  // namespace
