// The holder check: each kind of lock another holder could take on a floppy
// image, asked of the file and read from the kernel's lock table, found or
// passed over as the run's mode asks; and a holder that opened the image
// under another name, found for as long as it holds it.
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

// Opens the path in a child, with a lock of the kind unless F_UNLCK, that
// then waits for the pipe to close. The child lets go of the parent's
// descriptors of the image first: it holds only what it opened.
pid_t HoldInChild(const char* path, int kind, int* release, int inherited = -1) {
    int ready[2], wait[2];
    if (pipe(ready) != 0 || pipe(wait) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(wait[1]);
        if (inherited >= 0)
            close(inherited);
        int fd = open(path, kind == F_WRLCK ? O_RDWR : O_RDONLY);
        struct flock lock = {};
        lock.l_type = (short)kind;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || (kind != F_UNLCK && fcntl(fd, F_SETLK, &lock) != 0))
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

// The two ways to the image's locks: asked of the file, and read from the
// kernel's table.
struct LockLookup {
    const char* name;
    int (*find)(const TempImage& image, int writersOnly, long* pid);
};
const LockLookup LockLookups[] = {
    {"file", [](const TempImage& image, int writersOnly, long* pid) {
         return FindFloppyLock(image.fd, writersOnly, pid);
     }},
    {"table", [](const TempImage& image, int writersOnly, long* pid) {
         return FindFloppyLockInTable(&image.info, writersOnly, pid);
     }},
};

}  // namespace

TEST(Holders, OpenFileDescriptionLocksAreFoundWithoutAProcess) {
    for (const LockLookup& lookup : LockLookups) {
        TempImage image;
        long pid = 0;
        EXPECT_EQ(lookup.find(image, 0, &pid), 0) << lookup.name;
        for (short kind : {F_RDLCK, F_WRLCK}) {
            int fd = open(image.path, O_RDWR);
            ASSERT_GE(fd, 0);
            struct flock lock = {};
            lock.l_type = kind;
            lock.l_whence = SEEK_SET;
            ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
            pid = 0;
            EXPECT_EQ(lookup.find(image, 0, &pid), 1) << lookup.name << kind;
            EXPECT_EQ(pid, -1) << lookup.name;
            // A report passes over a read lock and stops at a write lock.
            EXPECT_EQ(lookup.find(image, 1, &pid), kind == F_WRLCK) << lookup.name << kind;
            close(fd);
            EXPECT_EQ(lookup.find(image, 0, &pid), 0) << lookup.name << kind;
        }
    }
}

TEST(Holders, AnotherProcessesLocksNameItAndThisProcessesDoNot) {
    for (const LockLookup& lookup : LockLookups) {
        TempImage image;
        long pid = 0;
        // This process's own flock is its own hold.
        ASSERT_EQ(flock(image.fd, LOCK_EX), 0);
        EXPECT_EQ(lookup.find(image, 0, &pid), 0) << lookup.name;
        flock(image.fd, LOCK_UN);
        for (int kind : {F_RDLCK, F_WRLCK}) {
            int release;
            pid_t child = HoldInChild(image.path, kind, &release);
            ASSERT_GT(child, 0);
            pid = 0;
            EXPECT_EQ(lookup.find(image, 0, &pid), 1) << lookup.name;
            EXPECT_EQ(pid, (long)child) << lookup.name;
            EXPECT_EQ(lookup.find(image, 1, &pid), kind == F_WRLCK) << lookup.name;
            // Another file on the same file system is not held.
            TempImage other;
            EXPECT_EQ(lookup.find(other, 0, &pid), 0) << lookup.name;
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
}

TEST(Holders, AHolderUnderAnotherNameIsFoundUntilItHasGone) {
    // (how the holder opens the image through another name, a report's
    // look, found): the kernel's word that nothing else has the file open
    // is taken only while it holds.
    const struct {
        int kind;
        int writersOnly;
        bool found;
    } cases[] = {{F_UNLCK, 0, true}, {F_RDLCK, 0, true}, {F_WRLCK, 0, true},
                 {F_WRLCK, 1, true}, {F_UNLCK, 1, false}};
    for (const auto& c : cases) {
        TempImage image;
        char other[80];
        snprintf(other, sizeof other, "%s-other-name", image.path);
        ASSERT_EQ(link(image.path, other), 0);
        unsigned unseen = 9;
        EXPECT_EQ(FindFloppyHolder(image.fd, c.writersOnly, &unseen), nullptr);
        EXPECT_EQ(unseen, 0u);
        int release;
        pid_t child = HoldInChild(other, c.kind, &release, image.fd);
        ASSERT_GT(child, 0);
        const char* text = FindFloppyHolder(image.fd, c.writersOnly, &unseen);
        EXPECT_EQ(text != nullptr, c.found) << c.kind << " " << c.writersOnly;
        if (text != nullptr) {
            char expected[96];
            snprintf(expected, sizeof expected, ", pid %ld): close it first.", (long)child);
            EXPECT_NE(strstr(text, expected), nullptr) << text;
        }
        Release(child, release);
        EXPECT_EQ(FindFloppyHolder(image.fd, c.writersOnly, &unseen), nullptr);
        unlink(other);
    }
}
