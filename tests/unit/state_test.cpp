// The rules that tell a floppy's state, on floppies held in memory: a plain
// disk with the empty FAT and directory sectors a real one has, its secured
// form, and every state that securing's top-down placement and restoring's
// track loop leave when cut off between transfers or inside one.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/fat12.h"
#include "frame/frame.h"
#include "state/state.h"

namespace {

typedef std::vector<uint8_t> Disk;
const uint32_t S = SectorSize;

uint8_t* At(Disk& disk, uint32_t sector) { return disk.data() + sector * S; }

void Derive(const char* password) {
    memset(PasswordBuffer, 0, sizeof PasswordBuffer);
    memcpy(PasswordBuffer, password, strlen(password));
    DeriveKey(PasswordBuffer);
}

// A plain floppy: FATs whose tails and a root directory whose later sectors
// are empty, as on a real disk, and files of random bytes.
Disk PlainDisk(std::mt19937& random) {
    Disk disk(DiskSectors * S);
    for (uint8_t& byte : disk)
        byte = (uint8_t)random();
    for (uint32_t fat : {1u, 10u}) {
        memset(At(disk, fat), 0, 9 * S);
        memcpy(At(disk, fat), FatHead, sizeof FatHead);
        for (uint32_t i = 3; i < 600; ++i)
            At(disk, fat)[i] = (uint8_t)(i * 7);
    }
    memset(At(disk, 19), 0, 14 * S);
    memset(At(disk, 19), 'F', 96);
    return disk;
}

Disk Encrypted(const Disk& plain) {
    Disk image(plain.begin() + CapturedFirst * S, plain.begin() + (CapturedLast + 1) * S);
    StartStream();
    EncryptBuffer(image.data(), (uint32_t)image.size());
    return image;
}

// The secured form: the small volume with the program's copy and the wipe,
// and the image above it. Its boot sector states 2880 again, as restoring
// leaves it before its first sector write.
Disk SecuredDisk(const Disk& plain, const Disk& image, std::mt19937& random) {
    Disk disk = plain;
    memset(At(disk, 1), 0, 32 * S);
    for (uint32_t fat : {1u, 10u}) {
        memcpy(At(disk, fat), FatHead, sizeof FatHead);
        for (uint32_t i = 3; i < 110; ++i)
            At(disk, fat)[i] = (uint8_t)(i * 3);
    }
    memset(At(disk, 19), 'V', 32);
    for (uint32_t i = 33 * S; i < 100 * S; ++i)
        disk[i] = (uint8_t)random();
    memset(At(disk, 100), 0xF6, 15 * S);
    memcpy(At(disk, ImageFirst), image.data(), image.size());
    return disk;
}

// Writes sectors [first, first + count) of source into disk in ascending
// order, the first `written` of them whole and, with half, half of the next.
void Transfer(Disk& disk, const uint8_t* source, uint32_t first, uint32_t count,
              uint32_t written, bool half) {
    memcpy(At(disk, first), source, written * S);
    if (half && written < count)
        memcpy(At(disk, first + written), source + written * S, S / 2);
}

enum Reading { Unmarked, MarkedPlacing, MarkedRestoring };

FloppyStatus Decide(const Disk& disk, Reading reading = Unmarked) {
    Disk plain(disk.begin() + S, disk.begin() + (CapturedLast + 1) * S);
    StartStream();
    EncryptBuffer(plain.data(), (uint32_t)plain.size());
    ForwardScan scan;
    StartForwardScan(&scan);
    for (uint32_t s = CapturedFirst; s <= CapturedLast; ++s)
        NoteForwardSector(&scan, (uint16_t)s,
                          memcmp(plain.data() + (s - 1) * S, disk.data() + (s + ImageOffset) * S,
                                 S) == 0);
    FloppyEvidence evidence;
    StartEvidence(&evidence);
    evidence.mark = reading == MarkedRestoring ? BusyRestoring
                    : reading == MarkedPlacing ? BusyPlacing
                                               : NotBusy;
    evidence.total = reading == Unmarked ? (uint16_t)RestoredTotalSectors : (uint16_t)0;
    evidence.scan = scan;
    evidence.fatHeadsOpen = (uint8_t)FatHeadsOpen(disk.data() + ImageFirst * S);
    FloppyStatus status;
    DecideFloppy(&evidence, &status);
    return status;
}

// What restoring from the frontier gives in sectors 1 to 2764.
Disk RestoredFrom(Disk disk, uint32_t frontier) {
    Disk source(disk.begin() + (frontier + ImageFirst) * S, disk.begin() + (ImageLast + 1) * S);
    ResumeStream(frontier * S, frontier == 0 ? nullptr : At(disk, frontier + ImageOffset) + S - 1);
    if (!source.empty()) {
        DecryptBuffer(source.data(), (uint32_t)source.size());
        memcpy(At(disk, frontier + 1), source.data(), source.size());
    }
    return Disk(disk.begin() + S, disk.begin() + (CapturedLast + 1) * S);
}

struct Tear {
    uint32_t written;
    bool half;
};

std::vector<Tear> TearsOf(uint32_t count) {
    std::vector<Tear> tears = {{0, false}, {0, true}, {1, false}, {count / 2, true},
                               {count - 1, false}, {count - 1, true}};
    return tears;
}

class FloppyStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 random(1993);
        Derive("kettle and lamp");
        plain = PlainDisk(random);
        image = Encrypted(plain);
        secured = SecuredDisk(plain, image, random);
        original.assign(plain.begin() + S, plain.begin() + (CapturedLast + 1) * S);
    }

    // Whatever the rules accept, restoring from there gives the original.
    void ExpectRestorable(const Disk& disk, const FloppyStatus& status, const char* what) {
        ASSERT_NE(status.state, FloppyTornPlacement) << what;
        ASSERT_NE(status.state, FloppyPlain) << what;
        uint32_t frontier = status.state == FloppyImageWhole ? 0 : status.frontier;
        EXPECT_TRUE(RestoredFrom(disk, frontier) == original) << what << " from " << frontier;
    }

    Disk plain, image, secured, original;
};

// Restoring's transfers: the rest of track 0 from sector 1, whole tracks,
// and the last track up to sector 2764.
TEST_F(FloppyStateTest, EveryCutOfRestoringGoesOnFromItsFrontier) {
    Disk restored = RestoredFrom(secured, 0);
    ASSERT_TRUE(restored == original);
    Disk target = secured;
    memcpy(At(target, 1), original.data(), original.size());
    int cuts = 0;
    for (uint32_t first = CapturedFirst; first <= CapturedLast;) {
        uint32_t last = std::min<uint32_t>(first / SectorsPerTrack * SectorsPerTrack + 17,
                                           CapturedLast);
        uint32_t count = last - first + 1;
        Disk before = secured;
        memcpy(At(before, 1), original.data(), (first - 1) * S);
        for (const Tear& tear : TearsOf(count)) {
            Disk disk = before;
            Transfer(disk, At(target, first), first, count, tear.written, tear.half);
            FloppyStatus status = Decide(disk);
            char what[64];
            snprintf(what, sizeof what, "restore at %u, %u written%s", first, tear.written,
                     tear.half ? " and a half" : "");
            ExpectRestorable(disk, status, what);
            ++cuts;
        }
        first = last + 1;
    }
    Disk done = secured;
    memcpy(At(done, 1), original.data(), original.size());
    FloppyStatus status = Decide(done);
    EXPECT_EQ(status.state, FloppyRestored);
    EXPECT_EQ(status.frontier, CapturedLast);
    EXPECT_GT(cuts, 900);
}

// Restoring under its mark, with several writes in flight since the last
// durability point: any of them lost, the newest kept one half written.
// Sectors 40 to 45 of the original are empty, where the small volume holds
// the wipe's pattern: a lost one there leaves the chain right after it, and
// the sectors kept above it match.
TEST_F(FloppyStateTest, RestoringWindowsUnderTheMark) {
    memset(At(plain, 40), 0, 6 * S);
    memset(At(secured, 40), 0xF6, 6 * S);
    image = Encrypted(plain);
    memcpy(At(secured, ImageFirst), image.data(), image.size());
    original.assign(plain.begin() + S, plain.begin() + (CapturedLast + 1) * S);
    struct Row {
        uint32_t durable, first, last;  // sectors 1..durable durable, first..last in flight
        std::vector<uint32_t> lost;
        bool torn;                      // the newest kept sector half written
        uint32_t frontier;
    } rows[] = {
        {35, 36, 53, {40}, false, 39},
        {35, 36, 53, {41, 42}, true, 40},
        {0, 1, 17, {1}, false, 0},
        {107, 108, 114, {110}, false, 109},
        {114, 115, 125, {}, true, 124},
        {114, 115, 125, {115}, false, 114},
        {114, 115, 125, {117, 118}, false, 116},
        {125, 126, 233, {126}, false, 125},
        {125, 126, 233, {180, 230}, true, 179},
        {300, 301, 408, {}, false, 408},
        {300, 301, 408, {350}, false, 349},
        {300, 301, 408, {301, 302, 303, 400}, true, 300},
        {2700, 2701, 2764, {}, false, 2764},
    };
    for (const Row& row : rows) {
        Disk disk = secured;
        memcpy(At(disk, 1), original.data(), row.durable * S);
        uint32_t newest = 0;
        for (uint32_t s = row.first; s <= row.last; ++s)
            if (std::find(row.lost.begin(), row.lost.end(), s) == row.lost.end()) {
                memcpy(At(disk, s), original.data() + (s - 1) * S, S);
                newest = s;
            }
        if (row.torn && newest != 0)
            memset(At(disk, newest) + S / 2, 0x5A, S / 2);
        FloppyStatus status = Decide(disk, MarkedRestoring);
        char what[64];
        snprintf(what, sizeof what, "window %u to %u", row.first, row.last);
        EXPECT_EQ(row.frontier == 0 ? 0u : row.frontier, status.frontier) << what;
        ExpectRestorable(disk, status, what);
    }
}

// Placement from the top down, a track per transfer: between transfers the
// floppy is one restored up to the lowest placed sector less one; inside a
// transfer only securing, with its capture, may go on. A half-written first
// sector of the top track leaves a plain floppy (sector 2862 is not saved).
TEST_F(FloppyStateTest, PlacementCutsAreRestoredOrLeftToSecuring) {
    std::vector<std::pair<uint32_t, uint32_t>> transfers;
    for (uint32_t last = ImageLast; last >= ImageFirst;) {
        uint32_t first = std::max<uint32_t>(last / SectorsPerTrack * SectorsPerTrack, ImageFirst);
        transfers.push_back({first, last - first + 1});
        last = first - 1;
    }
    Disk disk = plain;
    int torn = 0;
    for (const auto& transfer : transfers) {
        uint32_t first = transfer.first, count = transfer.second;
        const uint8_t* source = image.data() + (first - ImageFirst) * S;
        for (const Tear& tear : TearsOf(count)) {
            Disk cut = disk;
            Transfer(cut, source, first, count, tear.written, tear.half);
            FloppyStatus status = Decide(cut);
            char what[64];
            snprintf(what, sizeof what, "placement at %u, %u written%s", first, tear.written,
                     tear.half ? " and a half" : "");
            bool top = first == transfers.front().first;
            if (tear.written == 0 && (!tear.half || top)) {
                // Between two transfers.
                if (top)
                    EXPECT_EQ(status.state, FloppyPlain) << what;
                else
                    ExpectRestorable(cut, status, what);
            } else if (first > CapturedLast) {
                // In a track above 2764: sectors 1 to 2764 are all as they
                // were, and the top track shows it, torn or whole.
                EXPECT_EQ(status.state, FloppyRestored) << what;
            } else {
                EXPECT_EQ(status.state, FloppyTornPlacement) << what;
                ++torn;
            }
        }
        Transfer(disk, source, first, count, count, false);
    }
    FloppyStatus placed = Decide(disk);
    EXPECT_EQ(placed.state, FloppyRestoring);
    EXPECT_EQ(placed.frontier, StubDataLast);
    EXPECT_TRUE(placed.imageWhole);
    EXPECT_GT(torn, 500);
}

TEST_F(FloppyStateTest, WholeImagesPlainDisksAndOtherPasswords) {
    FloppyStatus status = Decide(secured);
    EXPECT_EQ(status.state, FloppyImageWhole);
    EXPECT_TRUE(status.imageWhole);
    EXPECT_EQ(Decide(plain).state, FloppyPlain);
    Disk stub = secured;
    stub[BootTotalSectors] = SecuredTotalSectors;
    stub[BootTotalSectors + 1] = 0;
    FloppyEvidence none;
    StartEvidence(&none);
    none.total = BootTotalOf(stub.data());
    none.fatHeadsOpen = (uint8_t)FatHeadsOpen(At(stub, ImageFirst));
    DecideFloppy(&none, &status);
    EXPECT_EQ(status.state, FloppySecured);
    // A floppy half restored under one password is nothing under another.
    Disk half = secured;
    memcpy(At(half, 1), original.data(), 1000 * S);
    Derive("another password");
    EXPECT_EQ(Decide(half).state, FloppyPlain);
    none.fatHeadsOpen = (uint8_t)FatHeadsOpen(At(stub, ImageFirst));
    DecideFloppy(&none, &status);
    EXPECT_EQ(status.state, FloppySecuredOtherPassword);
}

// One damaged byte anywhere in image sectors 115 to 124 still opens under the
// right password, and no damage opens under another; two faults at once,
// one to a head and one to the FAT copies' agreement, are beyond it.
TEST_F(FloppyStateTest, FatHeadsOpenWithOneDamagedByteAndNeverUnderAnotherPassword) {
    const uint32_t bytes = FatHeadSectors * S;
    Disk heads(At(secured, ImageFirst), At(secured, ImageFirst) + bytes);
    ASSERT_TRUE(FatHeadsOpen(heads.data()));
    Disk wrong = heads;
    for (uint32_t at = 0; at < bytes; ++at) {
        Disk damaged = heads;
        damaged[at] ^= 0x5A;
        ASSERT_TRUE(FatHeadsOpen(damaged.data())) << "damaged at " << at;
    }
    const uint32_t second = (SecondFatFirst - CapturedFirst) * S;
    struct Case {
        const char* what;
        std::vector<uint32_t> damage;
        bool opens;
    } cases[] = {
        {"both heads", {1, second + 1}, false},
        {"head 1 and sector 10 beyond its head", {2, second + 100}, false},
        {"head 2 and sector 1 beyond its head", {second, 300}, false},
        {"sectors 1 and 10 beyond their heads", {200, second + 400}, true},
    };
    for (const Case& c : cases) {
        Disk damaged = heads;
        for (uint32_t at : c.damage)
            damaged[at] ^= 0xC3;
        EXPECT_EQ(FatHeadsOpen(damaged.data()) != 0, c.opens) << c.what;
    }
    // A disk whose own FAT copies differ opens while both heads do.
    Disk differing = plain;
    At(differing, SecondFatFirst)[40] ^= 1;
    Disk differingImage = Encrypted(differing);
    EXPECT_TRUE(FatHeadsOpen(differingImage.data()));
    differingImage[1] ^= 1;
    EXPECT_FALSE(FatHeadsOpen(differingImage.data()));
    for (const char* other : {"another password", "kettle and lamb", "kettle adn lamp"}) {
        Derive(other);
        EXPECT_FALSE(FatHeadsOpen(heads.data())) << other;
        for (uint32_t at : {0u, 1u, 2u, second - 1, second, second + 2}) {
            Disk damaged = heads;
            damaged[at] ^= 0x5A;
            EXPECT_FALSE(FatHeadsOpen(damaged.data())) << other << " damaged at " << at;
        }
    }
}

// Sector 0 of every state a floppy passes through is a FAT boot sector,
// and so is one of other parameters that FAT drivers take; one field
// beyond what they take, or stray bytes, is none.
TEST(BootSector, FatBootSectorsAndStrayBytes) {
    uint8_t boot[SectorSize];
    BuildStandardBootSector(boot);
    struct Case {
        const char* what;
        uint8_t offset;
        uint8_t value;
        bool fat;
    } cases[] = {
        {"standard", BootTotalSectors, DiskSectors & 0xFF, true},
        {"secured total", BootTotalSectors, SecuredTotalSectors, true},
        {"112 root entries", BootRootEntries, 112, true},
        {"two sectors a cluster", BootSectorsPerCluster, 2, true},
        {"media F9", BootMediaDescriptor, 0xF9, true},
        {"sector size 0", BootBytesPerSector + 1, 0, false},
        {"three sectors a cluster", BootSectorsPerCluster, 3, false},
        {"no reserved sector", BootReservedSectors, 0, false},
        {"no FAT", BootFatCount, 0, false},
        {"three FATs", BootFatCount, 3, false},
        {"no root entries", BootRootEntries, 0, false},
        {"FATs of no sectors", BootFatSectors, 0, false},
        {"media 00", BootMediaDescriptor, 0, false},
    };
    for (const Case& c : cases) {
        uint8_t sector[SectorSize];
        memcpy(sector, boot, sizeof sector);
        sector[c.offset] = c.value;
        if (c.offset == BootTotalSectors)
            sector[BootTotalSectors + 1] = c.value == SecuredTotalSectors ? 0 : DiskSectors >> 8;
        EXPECT_EQ(IsFatBootSector(sector) != 0, c.fat) << c.what;
    }
    std::mt19937 random(7);
    for (int i = 0; i < 1000; ++i) {
        for (uint8_t& byte : boot)
            byte = (uint8_t)random();
        EXPECT_FALSE(IsFatBootSector(boot));
    }
}

}  // namespace

namespace {

// The busy mark's rows: what bytes 18 and 22 say, on a sector that keeps
// the standard fields, and on one that does not.
TEST(BusyMarkTest, RowsOfTheMark) {
    uint8_t boot[SectorSize] = {};
    // Bytes 11 to 23 of a 1.44MB floppy's boot sector, bytes 18 and 22 left
    // to each row.
    const uint8_t fields[] = {0x00, 0x02, 0x01, 0x01, 0x00, 0x02, 0xE0, 0x00,
                              0x40, 0x0B, 0xF0, 0x09, 0x00};
    struct Row {
        uint8_t number, mark;
        bool standard;
        BusyMark busy;
        uint8_t capture;
    } rows[] = {
        {0x00, 0x09, true, NotBusy, 0},       {0x00, 0x00, true, BusyRestoring, 0},
        {0x03, 0x00, true, BusyPlacing, 1},   {0x03, 0x09, true, BusyPlacing, 1},
        {0xFD, 0x00, true, BusyPlacing, 126}, {0xFF, 0x00, true, BusyPlacing, 127},
        {0x01, 0x00, true, ForeignMark, 0},   {0x04, 0x00, true, BusyRebuilding, 2},
        {0xFE, 0x00, true, BusyRebuilding, 127}, {0x04, 0x09, true, ForeignMark, 0},
        {0x04, 0x00, false, ForeignMark, 0},
        {0x00, 0x03, true, ForeignMark, 0},   {0x03, 0x01, true, ForeignMark, 0},
        {0x00, 0x00, false, ForeignMark, 0},  {0x03, 0x00, false, ForeignMark, 0},
        {0x00, 0x09, false, NotBusy, 0},
    };
    for (const Row& row : rows) {
        memset(boot, 0, sizeof boot);
        if (row.standard)
            memcpy(boot + BootBytesPerSector, fields, sizeof fields);
        boot[BusyNumberByte] = row.number;
        boot[BusyMarkByte] = row.mark;
        uint8_t number = 99;
        EXPECT_EQ(BusyMarkOf(boot, &number), row.busy) << (int)row.number << " " << (int)row.mark;
        EXPECT_EQ(number, row.capture) << (int)row.number << " " << (int)row.mark;
    }
    // SetBusyMark gives back what BusyMarkOf reads.
    memcpy(boot + BootBytesPerSector, fields, sizeof fields);
    for (uint8_t n : {1, 2, 126, 127}) {
        SetBusyMark(boot, BusyPlacing, n);
        uint8_t number = 0;
        EXPECT_EQ(BusyMarkOf(boot, &number), BusyPlacing);
        EXPECT_EQ(number, n);
    }
    for (uint8_t n : {1, 126, 127}) {
        SetBusyMark(boot, BusyRebuilding, n);
        uint8_t number = 0;
        EXPECT_EQ(BusyMarkOf(boot, &number), BusyRebuilding);
        EXPECT_EQ(number, n);
        // With the FAT size back the sector is the small volume's, still
        // naming the capture where it states 115 sectors.
        boot[BusyMarkByte] = NotBusyMarkValue;
        EXPECT_EQ(BusyMarkOf(boot, &number), ForeignMark);
        EXPECT_EQ(WrittenSystemAreaCapture(boot), 0);
        boot[BootTotalSectors] = 115;
        boot[BootTotalSectors + 1] = 0;
        EXPECT_EQ(WrittenSystemAreaCapture(boot), n);
        memcpy(boot + BootBytesPerSector, fields, sizeof fields);
    }
    SetBusyMark(boot, BusyRestoring, 0);
    uint8_t number;
    EXPECT_EQ(BusyMarkOf(boot, &number), BusyRestoring);
    EXPECT_EQ(WrittenSystemAreaCapture(boot), 0);
    SetBusyMark(boot, NotBusy, 0);
    EXPECT_EQ(memcmp(boot + BootBytesPerSector, fields, sizeof fields), 0);
}

// A placement torn inside a track, under the busy mark: the images of the
// torn track's sectors lie in the durable tracks above it, so restoring
// from the frontier that the rules give puts back the original, with no
// capture; a tear in the top track placed nothing below sector 2765.
TEST_F(FloppyStateTest, TornPlacementsAreRestoredFromTheFloppyAlone) {
    Disk disk = plain;
    int torn = 0;
    for (uint32_t last = ImageLast; last >= ImageFirst;) {
        uint32_t first = PlacementTransferFirst((uint16_t)last);
        uint32_t count = last - first + 1;
        const uint8_t* source = image.data() + (first - ImageFirst) * S;
        for (const Tear& tear : TearsOf(count)) {
            Disk cut = disk;
            Transfer(cut, source, first, count, tear.written, tear.half);
            if (Decide(cut).state != FloppyTornPlacement)
                continue;
            FloppyStatus status = Decide(cut, MarkedPlacing);
            EXPECT_TRUE(RestoredFrom(cut, status.frontier) == original)
                << "placement at " << first << ", " << tear.written << " written, frontier "
                << status.frontier << " state " << status.state;
            ++torn;
        }
        Transfer(disk, source, first, count, count, false);
        last = first - 1;
    }
    EXPECT_GT(torn, 500);
}

// Placement's own transfers and durability points, under the placing mark
// and without the capture: of the transfers since the last point, some
// lost, the newest kept one torn in a sector, whose bytes may XOR to the
// original's (the chain right again after it). Whatever the rule gives,
// restoring from there must give the original back; where the newest kept
// transfer is whole or torn past its first sector, that is the sector below
// it.
TEST_F(FloppyStateTest, PlacementWindowsUnderTheMark) {
    struct Transfer {
        uint32_t first, count;
    };
    std::vector<std::vector<Transfer>> windows(1);
    uint8_t unsynced = 0;
    for (uint16_t last = ImageLast; last >= ImageFirst;) {
        uint16_t first = PlacementTransferFirst(last);
        windows.back().push_back({first, (uint32_t)(last - first + 1)});
        if (PlacementSyncsAfter(first, last, &unsynced))
            windows.emplace_back();
        last = (uint16_t)(first - 1);
    }
    windows.pop_back();
    ASSERT_EQ(windows.size(), 33u);
    enum Tear { Whole, FirstSector, FirstSectorChainRight, ThirdSector };
    Disk disk = plain;
    int states = 0;
    for (const auto& window : windows) {
        size_t k = window.size();
        std::vector<std::vector<bool>> masks = {std::vector<bool>(k, true),
                                                std::vector<bool>(k, false)};
        for (size_t lost = 0; lost < k; ++lost) {
            masks.push_back(std::vector<bool>(k, true));
            masks.back()[lost] = false;
        }
        masks.push_back(std::vector<bool>(k, false));
        masks.back()[0] = true;
        for (const auto& kept : masks) {
            for (Tear tear : {Whole, FirstSector, FirstSectorChainRight, ThirdSector}) {
                Disk cut = disk;
                size_t newest = k;
                for (size_t i = 0; i < k; ++i)
                    if (kept[i])
                        newest = i;
                if (tear != Whole && newest == k)
                    continue;
                uint32_t lowestWhole = 0;
                for (size_t i = 0; i < k; ++i) {
                    if (!kept[i])
                        continue;
                    uint32_t first = window[i].first, count = window[i].count;
                    uint32_t whole = count;
                    if (i == newest && tear != Whole)
                        whole = tear == ThirdSector ? std::min<uint32_t>(2, count - 1) : 0;
                    memcpy(At(cut, first), image.data() + (first - ImageFirst) * S, whole * S);
                    if (whole < count) {
                        uint8_t* torn = At(cut, first + whole);
                        if (tear == FirstSectorChainRight) {
                            torn[7] ^= 0x5A;
                            torn[300] ^= 0x5A;
                        } else {
                            memcpy(torn, image.data() + (first + whole - ImageFirst) * S, S / 2);
                        }
                    }
                    if (whole != 0)
                        lowestWhole = first;
                }
                FloppyStatus status = Decide(cut, MarkedPlacing);
                char what[96];
                snprintf(what, sizeof what, "window %u to %u, newest kept %u, tear %d",
                         window.back().first, window.front().first + window.front().count - 1,
                         newest == k ? 0u : window[newest].first, (int)tear);
                // The top track torn in its first sector, or lost: nothing
                // opens, and only the capture proves the password.
                if (&window == &windows.front() && status.state == FloppyPlain)
                    continue;
                ASSERT_NE(status.state, FloppyPlain) << what;
                EXPECT_TRUE(RestoredFrom(cut, status.frontier) == original)
                    << what << " from " << status.frontier;
                bool tornFirst = tear == FirstSector || tear == FirstSectorChainRight;
                if (lowestWhole != 0 && lowestWhole <= CapturedLast && !tornFirst)
                    EXPECT_EQ(status.frontier, lowestWhole - 1) << what;
                ++states;
            }
        }
        for (const Transfer& transfer : window)
            memcpy(At(disk, transfer.first), image.data() + (transfer.first - ImageFirst) * S,
                   transfer.count * S);
    }
    EXPECT_GT(states, 800);
}

}  // namespace
