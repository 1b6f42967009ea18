// The floppy drives on Linux: which image file or block device stands for
// A: and B:, and the refusals that keep a mounted or shared floppy untouched.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/layout.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

static int Descriptors[2] = {-1, -1};

static const char* DrivePath(uint8_t drive) {
    const char* named = getenv(drive == 0 ? "VAULTIX_A" : "VAULTIX_B");
    if (named != 0 && named[0] != 0)
        return named;
    return drive == 0 ? "/dev/fd0" : "/dev/fd1";
}

static void Refuse(uint8_t drive, const char* path, const char* reason) {
    fprintf(stderr, "vaultix: drive %c: %s: %s\n", 'A' + drive, path, reason);
}

// Non-zero when a loop device of the kernel has this file as its backing
// file: writing to it underneath a mounted file system would corrupt both.
static int BacksLoopDevice(const struct stat* image) {
    DIR* devices = opendir("/sys/block");
    if (devices == 0)
        return 0;
    int found = 0;
    while (!found) {
        struct dirent* entry = readdir(devices);
        if (entry == 0)
            break;
        if (strncmp(entry->d_name, "loop", 4) != 0)
            continue;
        char where[PATH_MAX];
        snprintf(where, sizeof where, "/sys/block/%s/loop/backing_file", entry->d_name);
        FILE* file = fopen(where, "re");
        if (file == 0)
            continue;
        char backing[PATH_MAX];
        if (fgets(backing, sizeof backing, file) != 0) {
            backing[strcspn(backing, "\n")] = 0;
            struct stat info;
            if (stat(backing, &info) == 0 && info.st_dev == image->st_dev &&
                info.st_ino == image->st_ino)
                found = 1;
        }
        fclose(file);
    }
    closedir(devices);
    return found;
}

static int OpenFloppy(uint8_t drive) {
    const char* path = DrivePath(drive);
    char reason[PATH_MAX + 64];
    struct stat info;
    int isDevice = stat(path, &info) == 0 && S_ISBLK(info.st_mode);
    // On a block device O_EXCL fails while the device is mounted.
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | (isDevice ? O_EXCL : 0));
    if (fd < 0) {
        int error = errno;
        if (isDevice && error == EBUSY)
            snprintf(reason, sizeof reason, "mounted or in use (%s)", strerror(error));
        else
            snprintf(reason, sizeof reason, "cannot open (%s)", strerror(error));
        Refuse(drive, path, reason);
        return -1;
    }
    if (fstat(fd, &info) != 0) {
        snprintf(reason, sizeof reason, "cannot examine (%s)", strerror(errno));
        Refuse(drive, path, reason);
        close(fd);
        return -1;
    }
    if (S_ISREG(info.st_mode)) {
        if (info.st_size != (off_t)DiskSectors * SectorSize) {
            snprintf(reason, sizeof reason, "not a 1.44MB floppy image (%lld bytes, not %ld)",
                     (long long)info.st_size, (long)DiskSectors * SectorSize);
            Refuse(drive, path, reason);
            close(fd);
            return -1;
        }
        if (BacksLoopDevice(&info)) {
            Refuse(drive, path, "backs a loop device and may be mounted");
            close(fd);
            return -1;
        }
    } else if (!S_ISBLK(info.st_mode)) {
        Refuse(drive, path, "neither a floppy image nor a block device");
        close(fd);
        return -1;
    }
    // Two runs on one floppy would interleave their sector loops.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EWOULDBLOCK)
            snprintf(reason, sizeof reason, "in use by another run (%s)", strerror(error));
        else
            snprintf(reason, sizeof reason, "cannot lock (%s)", strerror(error));
        Refuse(drive, path, reason);
        close(fd);
        return -1;
    }
    return fd;
}

int FloppyDescriptor(uint8_t drive) {
    if (drive > 1)
        return -1;
    if (Descriptors[drive] < 0)
        Descriptors[drive] = OpenFloppy(drive);
    return Descriptors[drive];
}
