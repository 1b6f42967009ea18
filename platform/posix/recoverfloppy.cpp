// --recover's floppy, opened the way the Linux programs open a floppy: a
// path, or the drive A: or B: by its path, read-only under a shared lock,
// and refused while something else holds it; the run itself is recovery's
// (recover/run.cpp).
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/layout.h"
#include "platform/hosted/hosted.h"
#include "recover/recover.h"

// The floppy as a status report opens it: read-only, under a shared lock,
// so that no run that writes it can run beside.
static int OpenFloppyToRead(const char* path, const char* name, struct stat* info)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return RecoveryFailure(name, "cannot open", errno), -1;
    uint64_t size = 0;
    unsigned unseen = 0;
    const char* holder = 0;
    if (fstat(fd, info) != 0) {
        RecoveryFailure(name, "cannot examine", errno);
    } else if (S_ISBLK(info->st_mode) ? ioctl(fd, BLKGETSIZE64, &size) != 0
                                      : !S_ISREG(info->st_mode)) {
        RecoveryFailure(name, "neither a floppy image nor a block device", 0);
    } else if ((S_ISREG(info->st_mode) ? (uint64_t)info->st_size : size) != FloppyBytes) {
        RecoveryFailure(name, "not a 1.44MB floppy (not 1,474,560 bytes)", 0);
    } else if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        RecoveryFailure(name, errno == EWOULDBLOCK ? "in use by another run" : "cannot lock",
                        errno);
    } else if ((holder = FindFloppyHolder(fd, 1, &unseen)) != 0) {
        RecoveryFailure(name, holder, 0);
    } else {
        if (UnseenHoldersNote(name, unseen) != 0)
            fprintf(stderr, "%s\n", UnseenHoldersNote(name, unseen));
        return fd;
    }
    close(fd);
    return -1;
}

int RecoverFloppy(const char* floppy, const char* output, const char* report)
{
    const char* path = floppy;
    if (((floppy[0] | 0x20) == 'a' || (floppy[0] | 0x20) == 'b') && floppy[1] == ':' &&
        floppy[2] == 0)
        path = FloppyPath((uint8_t)((floppy[0] | 0x20) - 'a'), 0);
    struct stat info;
    // A drive is named as the other runs name it: "drive A: /dev/fd0".
    int fd = OpenFloppyToRead(
        path, path == floppy ? floppy : DriveLabel((uint8_t)((floppy[0] | 0x20) - 'a')), &info);
    if (fd < 0)
        return 1;
    return RecoverOpenFloppy(fd, floppy, output, report);
}
