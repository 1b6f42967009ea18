// The FAT12 reading helpers (entry kinds and names, long names, chains) on
// volumes that mtools made and on broken ones, and the recovery report's
// walk over volumes of garbage.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fat/fat12.h"
#include "floppy_image.h"
#include "recover/recover.h"

namespace {

typedef std::vector<uint8_t> Bytes;

std::string Utf8(const uint16_t* units, uint16_t length) {
    std::string out;
    for (uint16_t i = 0; i < length; ++i) {
        uint32_t c = units[i];
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | c >> 6);
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xE0 | c >> 12);
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The root directory's names as the helpers read them: short name -> long
// name ("" where there is none), and the label.
std::map<std::string, std::string> RootNames(const Bytes& image, std::string* label) {
    FloppyVolume volume;
    EXPECT_EQ(ParseFloppyBootSector(image.data(), &volume), 0);
    std::map<std::string, std::string> names;
    LongNameAssembly name;
    StartLongName(&name);
    for (unsigned n = 0; n < volume.rootEntries; ++n) {
        const uint8_t* entry = &image[volume.rootFirst * SectorSize + n * DirEntrySize];
        int kind = ClassifyDirEntry(entry);
        if (kind == DirEntryEnd)
            break;
        if (kind == DirEntryLongNamePart) {
            AddLongNamePart(&name, entry);
            continue;
        }
        if (kind == DirEntryLabel) {
            char text[LabelTextSize];
            LabelText(entry, text);
            *label = text;
        }
        if (kind != DirEntryFile && kind != DirEntrySubdirectory) {
            StartLongName(&name);
            continue;
        }
        uint16_t length = FinishLongName(&name, entry);
        char text[ShortNameTextSize];
        EntryShortNameText(entry, text);
        names[text] = Utf8(name.units, length);
    }
    return names;
}

Bytes ReadImage(const std::string& path) {
    Bytes image(DiskSectors * SectorSize);
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        EXPECT_EQ(fread(image.data(), 1, image.size(), f), image.size());
        fclose(f);
    }
    return image;
}

class Fat12Reading : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vaultix-fat12-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        image = dir + "/f.img";
    }
    void TearDown() override { floppy::Shell("rm -rf '" + dir + "'"); }
    std::string Make(const std::vector<std::string>& names) {
        std::string command = "mkfs.fat -C -n 'OLD BOX 7' " + image + " 1440 >/dev/null";
        for (const std::string& name : names)
            // Long names even where another test of the process asked
            // mtools for none.
            command += " && printf x > '" + dir + "/" + name + "' && env -u MTOOLS_NO_VFAT "
                       "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " '" + dir + "/" +
                       name + "' ::";
        int status = 0;
        std::string output = floppy::Shell(command, &status);
        EXPECT_EQ(status, 0) << output;
        return output;
    }
    std::string dir, image;
};

TEST_F(Fat12Reading, NamesAndLabelAsMtoolsWroteThem) {
    // 39 characters: three pieces; one piece exactly full; a short name.
    Make({"A letter to the editor, March 1991.text", "Thirteen.text", "README.TXT",
          "Zürich café.doc"});
    std::string label;
    std::map<std::string, std::string> names = RootNames(ReadImage(image), &label);
    EXPECT_EQ(label, "OLD BOX 7");
    std::map<std::string, std::string> want = {
        {"ALETTE~1.TEX", "A letter to the editor, March 1991.text"},
        {"THIRTE~1.TEX", "Thirteen.text"},
        {"README.TXT", ""}};
    for (const auto& w : want) {
        ASSERT_EQ(names.count(w.first), 1u) << w.first;
        EXPECT_EQ(names[w.first], w.second) << w.first;
    }
    int cafe = 0;
    for (const auto& n : names)
        cafe += n.second == "Zürich café.doc";
    EXPECT_EQ(cafe, 1);
}

TEST_F(Fat12Reading, BrokenLongNamesGiveNone) {
    Make({"A letter to the editor, March 1991.text"});
    Bytes clean = ReadImage(image);
    FloppyVolume volume;
    ASSERT_EQ(ParseFloppyBootSector(clean.data(), &volume), 0);
    // Entries: the label, three pieces (3|0x40, 2, 1), the short entry.
    size_t root = volume.rootFirst * SectorSize;
    ASSERT_EQ(clean[root + 32], 0x43);
    struct Case {
        const char* what;
        size_t at;      // byte offset from the root's start
        uint8_t value;
    } cases[] = {
        {"the middle piece's number", 64 + 0, 0x01},
        {"the last piece's checksum", 96 + 13, 0x00},
        {"the middle piece deleted", 64 + 0, 0xE5},
        {"the short name changed", 128 + 0, 'B'},
        {"a piece numbered 0", 96 + 0, 0x20},
        {"a first piece numbered 0", 32 + 0, 0x40},
        {"a first piece numbered past 20", 32 + 0, 0x40 | 21},
    };
    for (const Case& c : cases) {
        Bytes image = clean;
        image[root + c.at] = c.value;
        std::string label;
        std::map<std::string, std::string> names = RootNames(image, &label);
        for (const auto& n : names)
            EXPECT_EQ(n.second, "") << c.what << ": " << n.first;
    }
}

TEST(Fat12Chains, EndsOfChains) {
    // A FAT of 20 clusters (2 to 21) laid out per case.
    struct Case {
        const char* what;
        std::vector<std::pair<uint16_t, uint16_t>> links;
        uint16_t first;
        std::vector<uint16_t> clusters;
        int end;
    } cases[] = {
        {"a chain", {{2, 3}, {3, 7}, {7, 0xFFF}}, 2, {2, 3, 7}, ChainEnded},
        {"any end value", {{4, 0xFF8}}, 4, {4}, ChainEnded},
        {"no clusters", {}, 0, {}, ChainEmpty},
        {"first cluster 1", {}, 1, {}, ChainOutOfRange},
        {"first cluster past the volume", {}, 22, {}, ChainOutOfRange},
        {"a loop", {{2, 3}, {3, 4}, {4, 2}}, 2, {2, 3, 4}, ChainTooLong},
        {"a cluster that points to itself", {{5, 5}}, 5, {5}, ChainTooLong},
        {"a free entry", {{2, 3}, {3, 0}}, 2, {2, 3}, ChainFreeEntry},
        {"a bad cluster", {{2, 0xFF7}}, 2, {2}, ChainBadCluster},
        {"a reserved value", {{2, 0xFF0}}, 2, {2}, ChainOutOfRange},
        {"a link past the volume", {{2, 22}}, 2, {2}, ChainOutOfRange},
    };
    for (const Case& c : cases) {
        uint8_t fat[64] = {0xF0, 0xFF, 0xFF};
        for (const auto& link : c.links) {
            uint16_t at = FatEntryOffset(link.first);
            uint16_t pair = ReadWord(fat + at);
            pair = (link.first & 1) ? (uint16_t)((pair & 0x000F) | link.second << 4)
                                    : (uint16_t)((pair & 0xF000) | link.second);
            WriteWord(fat + at, pair);
        }
        FatChainWalk walk;
        StartFatChain(&walk, fat, 20, c.first);
        std::vector<uint16_t> got;
        for (uint16_t cluster; (cluster = NextChainCluster(&walk)) != 0 && got.size() < 100;)
            got.push_back(cluster);
        if (c.end == ChainTooLong) {
            // The walk goes round until it has taken more steps than there
            // are clusters, then ends.
            ASSERT_EQ(got.size(), 20u) << c.what;
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i], c.clusters[i % c.clusters.size()]) << c.what;
        } else {
            EXPECT_EQ(got, c.clusters) << c.what;
        }
        EXPECT_EQ(walk.end, c.end) << c.what;
        EXPECT_EQ(NextChainCluster(&walk), 0) << c.what;
    }
    // Every cluster in one chain is not a loop.
    uint8_t fat[64] = {0xF0, 0xFF, 0xFF};
    for (uint16_t c = 2; c < 22; ++c) {
        uint16_t at = FatEntryOffset(c), pair = ReadWord(fat + at);
        uint16_t next = c == 21 ? 0xFFF : (uint16_t)(c + 1);
        pair = (c & 1) ? (uint16_t)((pair & 0x000F) | next << 4)
                       : (uint16_t)((pair & 0xF000) | next);
        WriteWord(fat + at, pair);
    }
    FatChainWalk walk;
    StartFatChain(&walk, fat, 20, 2);
    unsigned count = 0;
    while (NextChainCluster(&walk) != 0)
        ++count;
    EXPECT_EQ(count, 20u);
    EXPECT_EQ(walk.end, ChainEnded);
}

// The standard 1.44MB boot sector's fields.
void PutStandardBootSector(uint8_t* sector) {
    memset(sector, 0, SectorSize);
    WriteWord(sector + BootBytesPerSector, SectorSize);
    sector[BootSectorsPerCluster] = 1;
    WriteWord(sector + BootReservedSectors, 1);
    sector[BootFatCount] = 2;
    WriteWord(sector + BootRootEntries, 224);
    WriteWord(sector + BootTotalSectors, DiskSectors);
    sector[BootMediaDescriptor] = 0xF0;
    WriteWord(sector + BootFatSectors, 9);
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

TEST(RecoverReportWalk, GarbageVolumesNeverCrashAndEveryDoubtfulSectorHasOneLine) {
    // Volumes of noise shaped to provoke the walk: entries mostly
    // subdirectories and files with clusters inside the volume, FAT links
    // that loop and cross, directories that hold their parents, doubt
    // scattered at random. Under the sanitizers.
    static RecoveryResult result;
    uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        return (uint32_t)(state >> 8);
    };
    for (int round = 0; round < 24; ++round) {
        for (size_t i = 0; i < sizeof RecoveredImage; ++i)
            RecoveredImage[i] = (uint8_t)next();
        PutStandardBootSector(RecoveredImage);
        for (unsigned e = 0; e < (unsigned)(DiskSectors - 19) * 16; ++e) {
            uint8_t* entry = RecoveredImage + 19 * SectorSize + e * 32;
            uint32_t r = next();
            if (r % 8 < 3)
                entry[EntryAttributes] = AttributeDirectory;
            else if (r % 8 < 5)
                entry[EntryAttributes] = AttributeArchive;
            else if (r % 8 == 5)
                entry[EntryAttributes] = AttributeLongName;
            if (entry[0] == 0 && round % 2 == 0)
                entry[0] = 'A';
            WriteWord(entry + EntryCluster, (uint16_t)(2 + next() % (round < 12 ? 40 : 2847)));
        }
        // Most clusters begin as directories do, so that the walk goes in.
        for (unsigned sector = 33; sector < DiskSectors; ++sector) {
            uint8_t* at = RecoveredImage + sector * SectorSize;
            if (next() % 4 == 0)
                continue;
            memcpy(at, ".          ", 11);
            memcpy(at + 32, "..         ", 11);
            at[EntryAttributes] = at[32 + EntryAttributes] = AttributeDirectory;
        }
        for (uint16_t c = 2; c < 2849; ++c) {
            uint16_t link = (uint16_t)(round % 3 == 0 ? 2 + next() % 40 : next() % 4096);
            for (unsigned fat = 1; fat <= 10; fat += 9) {
                uint8_t* at = RecoveredImage + fat * SectorSize + FatEntryOffset(c);
                uint16_t pair = ReadWord(at);
                pair = (c & 1) ? (uint16_t)((pair & 0x000F) | link << 4)
                               : (uint16_t)((pair & 0xF000) | (link & 0xFFF));
                WriteWord(at, pair);
            }
        }
        memset(&result, 0, sizeof result);
        result.fileSystemFound = 1;
        std::set<unsigned> doubtful;
        for (unsigned s = CapturedFirst; s <= CapturedLast; ++s) {
            if (next() % 5 == 0) {
                result.doubt[s] = SectorKeyUndecided;
                result.undecided[s] = (uint16_t)(1 + next() % 512);
                doubtful.insert(s);
            }
        }
        result.certainSectors = (uint16_t)(CapturedSectors - doubtful.size());
        char* text = nullptr;
        size_t length = 0;
        FILE* out = open_memstream(&text, &length);
        ASSERT_NE(out, nullptr);
        WriteRecoveryReport(out, "noise", &result, 1);
        fclose(out);
        std::string report(text, length);
        free(text);
        // One line per doubtful sector, in the form of the sector lines.
        size_t lines = report.find("Doubtful sectors, one a line:\n");
        ASSERT_NE(lines, std::string::npos) << round;
        std::set<unsigned> named;
        size_t at = lines;
        while ((at = report.find("\n ", at)) != std::string::npos) {
            ++at;
            unsigned sector = 0;
            int used = 0;
            ASSERT_EQ(sscanf(report.c_str() + at, " %u: %n", &sector, &used), 1) << round;
            size_t end = report.find('\n', at);
            std::string line = report.substr(at, end - at);
            EXPECT_NE(line.find(": " + std::to_string(result.undecided[sector]) +
                                " of its key bytes undecided"),
                      std::string::npos)
                << line;
            EXPECT_TRUE(named.insert(sector).second) << line;
        }
        EXPECT_EQ(named, doubtful) << round;
        EXPECT_NE(report.find(" directories certain"), std::string::npos) << round;
    }
}

}  // namespace
