// The mode flag reader, the drive operand and the drive-letter paths of the
// Linux file services.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "frame/frame.h"
#include "platform/platform.h"

namespace {

std::string MakeTempDir() {
    char pattern[] = "/tmp/vaultix-unit-XXXXXX";
    return mkdtemp(pattern);
}

void WriteFileOfSize(const std::string& path, size_t size, int flagByte) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (size_t i = 0; i < size; ++i)
        fputc(i == VAULTIX_MODE_FLAG_OFFSET && flagByte >= 0 ? flagByte : 0x90, f);
    fclose(f);
}

TEST(ModeFlag, ReadsTheByteAtTheOffsetOrTellsWhyNot) {
    std::string dir = MakeTempDir();
    struct Case {
        size_t size;
        int flag;
        int expected;
    } cases[] = {
        {VAULTIX_MODE_FLAG_OFFSET + 1, 'j', 'j'},
        {VAULTIX_MODE_FLAG_OFFSET + 500, 'J', 'J'},
        {VAULTIX_MODE_FLAG_OFFSET + 1, 0xFF, 0xFF},  // not mistaken for the end
        {VAULTIX_MODE_FLAG_OFFSET, -1, -2},          // ends just before the flag
        {0, -1, -2},
    };
    for (const Case& c : cases) {
        std::string path = dir + "/prog";
        WriteFileOfSize(path, c.size, c.flag);
        EXPECT_EQ(ReadModeFlag(path.c_str()), c.expected) << "size " << c.size;
    }
    EXPECT_EQ(ReadModeFlag((dir + "/missing").c_str()), -1);
    unlink((dir + "/prog").c_str());
    rmdir(dir.c_str());
}

// The one reading of the drive operand: the frame takes A: and B: (only two
// characters count) and the Linux command line any letter and colon alone.
TEST(DriveOperand, ReadsTheLetterTheDriveAndTheColon) {
    struct Case {
        const char* operand;
        uint8_t drive, isLetter, colon, bare;
    } cases[] = {
        {"A:", 0, 1, 1, 1},   {"a:", 0, 1, 1, 1},      {"b:", 1, 1, 1, 1},
        {"B:\\x", 1, 1, 1, 0}, {"B", 1, 1, 0, 0},       {"b;", 1, 1, 0, 0},
        {"C:", NoDrive, 1, 1, 1}, {"z:", NoDrive, 1, 1, 1}, {"1:", NoDrive, 0, 1, 1},
        {"@:", NoDrive, 0, 1, 1}, {"", NoDrive, 0, 0, 0},  {":", NoDrive, 0, 0, 0},
    };
    for (const Case& c : cases) {
        DriveOperand parsed;
        ParseDriveOperand(c.operand, &parsed);
        EXPECT_EQ(parsed.letter, c.operand[0]) << c.operand;
        EXPECT_EQ(parsed.drive, c.drive) << c.operand;
        EXPECT_EQ(parsed.isLetter, c.isLetter) << c.operand;
        EXPECT_EQ(parsed.colon, c.colon) << c.operand;
        EXPECT_EQ(parsed.bare, c.bare) << c.operand;
    }
}

TEST(DriveC, NamesFilesInItsDirectoryOnly) {
    std::string dir = MakeTempDir();
    std::string driveC = dir + "/state/vaultix";
    setenv("VAULTIX_C", driveC.c_str(), 1);

    // The directory is made on first use, for its owner only.
    FileStream* file = OpenStream("C:\\TMP1.$$$", "wbx");
    ASSERT_NE(file, nullptr);
    struct stat info;
    ASSERT_EQ(stat(driveC.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(WriteStream(file, "abc", 3), 3u);
    EXPECT_EQ(SyncStream(file), 0);
    EXPECT_EQ(CloseStream(file), 0);
    ASSERT_EQ(stat((driveC + "/TMP1.$$$").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 3);
    EXPECT_TRUE(FileExists("c:\\TMP1.$$$"));
    EXPECT_EQ(std::string(HostPathOf("C:\\TMP1.$$$")), driveC + "/TMP1.$$$");

    // Exclusive creation never goes through an existing file or link.
    EXPECT_EQ(OpenStream("C:\\TMP1.$$$", "wbx"), nullptr);
    ASSERT_EQ(symlink((dir + "/target").c_str(), (driveC + "/TMP2.$$$").c_str()), 0);
    EXPECT_TRUE(FileExists("C:\\TMP2.$$$"));
    EXPECT_EQ(OpenStream("C:\\TMP2.$$$", "wbx"), nullptr);
    EXPECT_NE(access((dir + "/target").c_str(), F_OK), 0);

    // Names that would leave the directory, and drives that do not exist.
    for (const char* path : {"C:\\", "C:\\..", "C:\\sub\\x", "C:\\../x", "C:x", "D:\\X"})
        EXPECT_EQ(OpenStream(path, "wb"), nullptr) << path;

    EXPECT_EQ(DeleteFile("C:\\TMP1.$$$"), 0);
    EXPECT_FALSE(FileExists("C:\\TMP1.$$$"));
    EXPECT_NE(DeleteFile("C:\\TMP1.$$$"), 0);
    unlink((driveC + "/TMP2.$$$").c_str());
    rmdir(driveC.c_str());
    rmdir((dir + "/state").c_str());
    rmdir(dir.c_str());
    unsetenv("VAULTIX_C");
}

TEST(Streams, CloseAllClosesEveryOpenStream) {
    std::string dir = MakeTempDir();
    std::string path = dir + "/f";
    FileStream* a = OpenStream(path.c_str(), "wb");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(WriteStreamByte(a, 'x'), 0);
    FileStream* b = OpenStream(path.c_str(), "rb");
    ASSERT_NE(b, nullptr);
    CloseAllStreams();
    // The write reached the file, and both slots are free again.
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 1);
    FileStream* streams[8];
    for (FileStream*& s : streams) {
        s = OpenStream(path.c_str(), "rb");
        ASSERT_NE(s, nullptr);
    }
    CloseAllStreams();
    unlink(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace
