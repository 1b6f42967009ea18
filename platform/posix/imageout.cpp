// Restoring into a new image (vaultix-restore FLOPPY --output IMAGE): the
// floppy is opened read-only under a shared lock, as a status report opens
// it, and copied once into a new file beside IMAGE. Restoring then runs on
// that copy exactly as it runs on a floppy, and the copy takes IMAGE's name
// only once restoring has read it back and found it right. Neither the
// floppy nor the captures in C: are written; a run that ends otherwise
// leaves no file.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/layout.h"
#include "platform/platform.h"
#include "platform/hosted/hosted.h"

const char* OutputImage;

// The floppy, kept open for its shared lock until the run ends, and the
// copy that restoring writes.
static int FloppyKept = -1;
static int CopyFd = -1;
static char Temporary[PATH_MAX];
static uint8_t Moved;
// The floppy's sectors that could not be read: reading one from the copy
// fails, as reading it from the floppy would, until restoring writes it.
static uint8_t Unreadable[DiskSectors];

const char* RestoreImageName() {
    return OutputImage;
}

// The directory part of a path, for the fsync that makes a rename last.
static void DirectoryOf(const char* path, char* directory, size_t size) {
    const char* slash = strrchr(path, '/');
    if (slash == 0)
        snprintf(directory, size, ".");
    else if (slash == path)
        snprintf(directory, size, "/");
    else
        snprintf(directory, size, "%.*s", (int)(slash - path), path);
}

const char* CheckOutputImageName(const char* floppyPath) {
    static char refusal[PATH_MAX + 120];
    struct stat image, floppy;
    if (lstat(OutputImage, &image) != 0) {
        if (errno == ENOENT)
            return 0;
        snprintf(refusal, sizeof refusal, "%s: cannot examine (%s)", OutputImage,
                 strerror(errno));
        return refusal;
    }
    // The image is a new file: a name in use may hold something of value,
    // and the floppy itself is never written.
    if (stat(floppyPath, &floppy) == 0 && stat(OutputImage, &image) == 0 &&
        ((image.st_dev == floppy.st_dev && image.st_ino == floppy.st_ino) ||
         (S_ISBLK(image.st_mode) && S_ISBLK(floppy.st_mode) &&
          image.st_rdev == floppy.st_rdev)))
        snprintf(refusal, sizeof refusal,
                 "%s: is the floppy itself: restoring into an image never writes the floppy",
                 OutputImage);
    else
        snprintf(refusal, sizeof refusal,
                 "%s: exists: restoring into an image writes a new file only", OutputImage);
    return refusal;
}

// The whole of length at offset written (write 1) or read (write 0).
static int TransferAllAt(int write, int fd, uint8_t* data, size_t length, off_t offset) {
    while (length != 0) {
        ssize_t moved = write ? pwrite(fd, data, length, offset) : pread(fd, data, length, offset);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            return -1;
        data += moved;
        offset += moved;
        length -= (size_t)moved;
    }
    return 0;
}

// Copies the floppy a track at a time, sector by sector where a track
// fails; a sector that cannot be read is zeros in the copy and noted.
static int CopyFloppy(int floppy, int copy) {
    static uint8_t track[SectorsPerTrack * SectorSize];
    for (uint32_t first = 0; first < DiskSectors; first += SectorsPerTrack) {
        off_t offset = (off_t)first * SectorSize;
        if (TransferAllAt(0, floppy, track, sizeof track, offset) != 0) {
            for (uint32_t s = 0; s < SectorsPerTrack; ++s) {
                uint8_t* sector = track + s * SectorSize;
                off_t at = offset + (off_t)s * SectorSize;
                if (TransferAllAt(0, floppy, sector, SectorSize, at) != 0) {
                    memset(sector, 0, SectorSize);
                    Unreadable[first + s] = 1;
                }
            }
        }
        if (TransferAllAt(1, copy, track, sizeof track, offset) != 0)
            return -1;
    }
    return 0;
}

int OpenImageCopy(int floppy, char* refusal, size_t size) {
    if (CopyFd >= 0) {
        snprintf(refusal, size, "vaultix: %s: takes the image of one floppy only", OutputImage);
        return -1;
    }
    if (snprintf(Temporary, sizeof Temporary, "%s.XXXXXX", OutputImage) >=
        (int)sizeof Temporary) {
        Temporary[0] = 0;
        snprintf(refusal, size, "vaultix: %s: name too long", OutputImage);
        return -1;
    }
    int copy = mkostemp(Temporary, O_CLOEXEC);
    if (copy < 0) {
        snprintf(refusal, size, "vaultix: %s: cannot create (%s)", OutputImage, strerror(errno));
        Temporary[0] = 0;
        return -1;
    }
    // As readable as the files the tools make.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(copy, 0666 & ~mask) != 0 || CopyFloppy(floppy, copy) != 0) {
        snprintf(refusal, size, "vaultix: %s: cannot write (%s)", OutputImage,
                 strerror(errno != 0 ? errno : EIO));
        close(copy);
        unlink(Temporary);
        Temporary[0] = 0;
        return -1;
    }
    FloppyKept = floppy;
    CopyFd = copy;
    return copy;
}

int ImageCopyUnreadable(uint32_t first, uint32_t count) {
    int unreadable = 0;
    for (uint32_t s = first; s < first + count && s < DiskSectors; ++s) {
        if (!Unreadable[s])
            continue;
        // Read from the floppy again, as a retry of the floppy itself
        // would read it.
        uint8_t sector[SectorSize];
        off_t offset = (off_t)s * SectorSize;
        if (TransferAllAt(0, FloppyKept, sector, SectorSize, offset) == 0 &&
            TransferAllAt(1, CopyFd, sector, SectorSize, offset) == 0)
            Unreadable[s] = 0;
        else
            unreadable = 1;
    }
    return unreadable;
}

void NoteImageCopyWritten(uint32_t first, uint32_t count) {
    for (uint32_t s = first; s < first + count && s < DiskSectors; ++s)
        Unreadable[s] = 0;
}

// Renames, never over a file of the new name: where the file system cannot
// rename so (an older kernel), a link and the old name's removal do it.
static int MoveWithoutReplacing(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (link(from, to) != 0)
        return -1;
    unlink(from);
    return 0;
}

// The copy takes IMAGE's name whole and durable, never over a file that
// came to that name meanwhile, and the name is looked at again.
const char* KeepWrittenDisk(uint8_t) {
    if (OutputImage == 0)
        return 0;
    const char* what = "cannot write the image";
    int error = 0;
    struct stat copy, named;
    char directory[PATH_MAX];
    DirectoryOf(OutputImage, directory, sizeof directory);
    int folder = -1;
    if (CopyFd < 0 || fsync(CopyFd) != 0 || fstat(CopyFd, &copy) != 0) {
        error = CopyFd < 0 ? EBADF : errno;
    } else if (MoveWithoutReplacing(Temporary, OutputImage) != 0) {
        error = errno;
        if (error == EEXIST)
            what = "came to exist during the run: the image is not written over it";
    } else {
        Moved = 1;
        Temporary[0] = 0;
        folder = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || fsync(folder) != 0)
            error = errno;
        else if (stat(OutputImage, &named) != 0)
            error = errno;
        else if (named.st_dev != copy.st_dev || named.st_ino != copy.st_ino ||
                 named.st_size != (off_t)DiskSectors * SectorSize)
            what = "changed as it was written";
        else
            what = 0;
        if (folder >= 0)
            close(folder);
    }
    if (what == 0)
        return 0;
    return ImageNotKept(what, error != 0 ? strerror(error) : 0);
}

// At the run's end: a run that failed leaves no file of its own, and one
// that would end as done without its image moved into place fails.
uint8_t EndImageCopy(uint8_t code) {
    if (OutputImage == 0)
        return code;
    if (code == 0 && !Moved) {
        NoteImageNotWritten();
        code = 1;
    }
    if (CopyFd >= 0 && code != 0 && Moved) {
        // Only the file this run put there goes.
        struct stat copy, named;
        if (fstat(CopyFd, &copy) == 0 && stat(OutputImage, &named) == 0 &&
            copy.st_dev == named.st_dev && copy.st_ino == named.st_ino)
            unlink(OutputImage);
    }
    if (CopyFd >= 0)
        close(CopyFd);
    CopyFd = -1;
    if (Temporary[0] != 0)
        unlink(Temporary);
    Temporary[0] = 0;
    if (FloppyKept >= 0)
        close(FloppyKept);
    FloppyKept = -1;
    return code;
}
