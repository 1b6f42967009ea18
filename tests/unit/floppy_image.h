// Floppy images for the unit tests of the disk layer: made with mkfs.fat and
// mtools, checked with mtools and fsck.fat, and always rewritten in place so
// that the drive's open descriptor keeps naming the same file. Every change
// made from outside the program counts as a disk change, which the platform
// is told of as at the re-insert prompt.
#ifndef VAULTIX_TESTS_FLOPPY_IMAGE_H
#define VAULTIX_TESTS_FLOPPY_IMAGE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fat/fat12.h"
#include "disk/layout.h"
#include "platform/platform.h"

namespace floppy {

typedef std::vector<uint8_t> Bytes;

inline std::string Shell(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, got);
    int result = pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

inline Bytes Pattern(size_t length, uint32_t seed) {
    Bytes bytes(length);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = (uint8_t)(state >> 16);
    }
    return bytes;
}

inline uint16_t Get16(const Bytes& image, size_t at) {
    return (uint16_t)(image[at] | (image[at + 1] << 8));
}

inline void Put16(Bytes& image, size_t at, uint16_t value) {
    image[at] = (uint8_t)value;
    image[at + 1] = (uint8_t)(value >> 8);
}

// The small volume's system area as the rebuild leaves it: both FATs its
// empty one (every cluster past it bad), the root directory empty.
inline void PutSmallSystemArea(Bytes& image) {
    memset(&image[SectorSize], 0, (RootDirLast + 1 - FirstFatFirst) * SectorSize);
    for (size_t fat : {FirstFatFirst, SecondFatFirst})
        for (uint16_t i = 0; i < StandardFatSectors * SectorSize; ++i)
            image[fat * SectorSize + i] = StubFatByte(i);
}

// Every entry from StubBadFirstCluster to StubBadLastCluster of both FATs
// still marks its cluster bad.
inline void ExpectBadClustersKept(const Bytes& image) {
    for (size_t fat : {FirstFatFirst, SecondFatFirst})
        for (uint16_t c = StubBadFirstCluster; c <= StubBadLastCluster; ++c)
            ASSERT_EQ(FatEntry(&image[fat * SectorSize], c), FatBadCluster) << fat << " " << c;
}

class FloppyTest : public ::testing::Test {
protected:
    static const std::string& Dir() {
        static std::string dir = [] {
            char pattern[] = "/tmp/vaultix-floppy-XXXXXX";
            return std::string(mkdtemp(pattern));
        }();
        return dir;
    }

    void SetUp() override {
        image = Dir() + "/a.img";
        setenv("VAULTIX_A", image.c_str(), 1);
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        setenv("MTOOLS_NO_VFAT", "1", 1);
    }

    // A fresh unlabelled volume of the given mkfs.fat options and size in
    // KiB, on a whole 1.44MB image.
    void Format(const std::string& options = "", int kilobytes = 1440) {
        std::string made = Dir() + "/made.img";
        unlink(made.c_str());
        int status;
        std::string output =
            Shell("mkfs.fat -C " + made + " " + std::to_string(kilobytes) + " " + options, &status);
        ASSERT_EQ(status, 0) << output;
        ASSERT_EQ(truncate(made.c_str(), (off_t)DiskSectors * SectorSize), 0);
        Bytes bytes(DiskSectors * SectorSize);
        FILE* file = fopen(made.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fread(bytes.data(), 1, bytes.size(), file), bytes.size());
        fclose(file);
        WriteImage(bytes);
    }

    Bytes ReadImage() {
        Bytes bytes(DiskSectors * SectorSize);
        int fd = open(image.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        close(fd);
        return bytes;
    }

    // With tell false the program is not told: as if the disk changed
    // behind its back.
    void WriteImage(const Bytes& bytes, bool tell = true) {
        int fd = open(image.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        close(fd);
        if (tell)
            PrepareForDiskChange();
    }

    // An mtools command that changes the image.
    std::string Mtools(const std::string& command, int* status = nullptr) {
        PrepareForDiskChange();
        std::string output = Shell(command, status);
        PrepareForDiskChange();
        return output;
    }

    void Mcopy(const std::string& name, const Bytes& data) {
        std::string local = Dir() + "/local";
        FILE* file = fopen(local.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        if (!data.empty())
            ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
        fclose(file);
        int status;
        std::string output = Mtools("mcopy -i " + image + " -o " + local + " ::" + name, &status);
        ASSERT_EQ(status, 0) << output;
    }

    Bytes Mtype(const std::string& name) {
        std::string local = Dir() + "/typed";
        unlink(local.c_str());
        int status;
        std::string output = Shell("mcopy -i " + image + " -n ::" + name + " " + local, &status);
        EXPECT_EQ(status, 0) << output;
        Bytes bytes;
        FILE* file = fopen(local.c_str(), "rb");
        if (file == nullptr)
            return bytes;
        int c;
        while ((c = fgetc(file)) != EOF)
            bytes.push_back((uint8_t)c);
        fclose(file);
        return bytes;
    }

    std::string Mdir() {
        return Shell("mdir -i " + image + " ::");
    }

    // The free bytes as mdir reports them.
    long MdirFreeBytes() {
        std::string listing = Mdir();
        size_t at = listing.find("bytes free");
        EXPECT_NE(at, std::string::npos) << listing;
        if (at == std::string::npos)
            return -1;
        size_t start = listing.rfind('\n', at);
        std::string digits;
        for (size_t i = start == std::string::npos ? 0 : start; i < at; ++i)
            if (listing[i] >= '0' && listing[i] <= '9')
                digits += listing[i];
        return atol(digits.c_str());
    }

    void ExpectFsckClean() {
        int status;
        std::string output = Shell("fsck.fat -n " + image, &status);
        EXPECT_EQ(status, 0) << output;
    }

    std::string image;
};

}  // namespace floppy

#endif
