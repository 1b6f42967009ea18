// The kernel's lock table as the holder check reads it: each kind of lock
// another holder could take on a floppy image, found or passed over as the
// run's mode asks.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/hosted/hosted.h"

namespace {

struct TempImage {
    char path[64] = "/tmp/vaultix-holders-XXXXXX";
    int fd;
    struct stat info;
    TempImage() {
        fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, 1474560), 0);
        EXPECT_EQ(fstat(fd, &info), 0);
    }
    ~TempImage() {
        close(fd);
        unlink(path);
    }
};

// Takes a lock of the kind in a child that then waits for the pipe to close.
pid_t HoldInChild(const char* path, int kind, int* release) {
    int ready[2], wait[2];
    if (pipe(ready) != 0 || pipe(wait) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(wait[1]);
        int fd = open(path, kind == F_RDLCK ? O_RDONLY : O_RDWR);
        struct flock lock = {};
        lock.l_type = (short)kind;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0)
            _exit(1);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        // Until the parent closes its end.
        (void)read(wait[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);
    close(wait[0]);
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    *release = wait[1];
    return child;
}

void Release(pid_t child, int release) {
    close(release);
    int status;
    waitpid(child, &status, 0);
}

}  // namespace

TEST(Holders, OpenFileDescriptionLocksAreFoundWithoutAProcess) {
    TempImage image;
    long pid = 0;
    EXPECT_EQ(FindFloppyLock(&image.info, 0, &pid), 0);
    for (short kind : {F_RDLCK, F_WRLCK}) {
        int fd = open(image.path, O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock lock = {};
        lock.l_type = kind;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
        pid = 0;
        EXPECT_EQ(FindFloppyLock(&image.info, 0, &pid), 1) << kind;
        EXPECT_EQ(pid, -1);
        // A report passes over a read lock and stops at a write lock.
        EXPECT_EQ(FindFloppyLock(&image.info, 1, &pid), kind == F_WRLCK) << kind;
        close(fd);
        EXPECT_EQ(FindFloppyLock(&image.info, 0, &pid), 0) << kind;
    }
}

TEST(Holders, AnotherProcessesLocksNameItAndThisProcessesDoNot) {
    TempImage image;
    long pid = 0;
    // This process's own flock is its own hold.
    ASSERT_EQ(flock(image.fd, LOCK_EX), 0);
    EXPECT_EQ(FindFloppyLock(&image.info, 0, &pid), 0);
    flock(image.fd, LOCK_UN);
    for (int kind : {F_RDLCK, F_WRLCK}) {
        int release;
        pid_t child = HoldInChild(image.path, kind, &release);
        ASSERT_GT(child, 0);
        pid = 0;
        EXPECT_EQ(FindFloppyLock(&image.info, 0, &pid), 1);
        EXPECT_EQ(pid, (long)child);
        EXPECT_EQ(FindFloppyLock(&image.info, 1, &pid), kind == F_WRLCK);
        // Another file on the same file system is not held.
        TempImage other;
        EXPECT_EQ(FindFloppyLock(&other.info, 0, &pid), 0);
        unsigned unseen = 9;
        const char* text = FindFloppyHolder(image.fd, 0, &unseen);
        ASSERT_NE(text, nullptr);
        char expected[96];
        snprintf(expected, sizeof expected, ", pid %ld): close it first.", (long)child);
        EXPECT_NE(strstr(text, expected), nullptr) << text;
        EXPECT_EQ(unseen, 0u);
        Release(child, release);
        EXPECT_EQ(FindFloppyHolder(image.fd, 0, &unseen), nullptr);
    }
}
