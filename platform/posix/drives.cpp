// The floppy drives on Linux: which image file or block device stands for
// A: and B:, and the refusals that keep a mounted, shared, read-only or
// wrong-sized floppy untouched.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/hosted/hosted.h"

static int Descriptors[2] = {-1, -1};
static uint8_t FloppyIsImage[2];
static char DriveLabels[2][PATH_MAX + 16];

const char HelpFloppyForms[] =
    "FLOPPY: A: or B: (either case), or the path of a 1,474,560-byte floppy\n"
    "image or block device (floppy.img, ./a.img, /dev/sdb).\n";
const char HelpEnvironment[] =
    "Environment: VAULTIX_A, VAULTIX_B (the floppy of A:, B:; else a drive a:\n"
    "or b: line of MTOOLSRC, ~/.mtoolsrc or /etc/mtools.conf), VAULTIX_C (the\n"
    "temporary copy's folder), NO_COLOR, TERM.\n";
const char PathSeparator = '/';

// The floppy behind a drive letter that neither the command line nor a
// variable names: the user's mtools configuration, then the system's
// floppy drives.
const char* HostFloppyPath(uint8_t drive, const char** source) {
    static char configured[2][PATH_MAX];
    const char* file = MtoolsDrivePath(drive, configured[drive], sizeof configured[drive]);
    if (file != 0) {
        if (source != 0)
            *source = file;
        return configured[drive];
    }
    static char found[2][PATH_MAX];
    static const char* foundFrom[2];
    static int listed;
    if (!listed) {
        listed = 1;
        int count = SystemFloppyDrives("/sys", "/dev", found, foundFrom, 2);
        for (int i = count; i < 2; ++i) {
            snprintf(found[i], sizeof found[i], "/dev/fd%d", i);
            foundFrom[i] = "default: no floppy drive found";
        }
    }
    if (source != 0)
        *source = foundFrom[drive];
    return found[drive];
}

// The order of block devices as the kernel names them: sdb before sdaa.
static int BlockNameBefore(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    return la != lb ? la < lb : strcmp(a, b) < 0;
}

// The first line of a small file of sysfs, or "" when there is none.
static void ReadAttribute(const char* path, char* text, size_t size) {
    text[0] = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t length = read(fd, text, size - 1);
    close(fd);
    text[length > 0 ? length : 0] = 0;
    char* end = strchr(text, '\n');
    if (end != 0)
        *end = 0;
}

// Non-zero when the block device's USB interface is a floppy drive: mass
// storage (class 08), UFI command set (subclass 04).
static int IsUsbFloppy(const char* sysRoot, const char* name) {
    char link[PATH_MAX], device[PATH_MAX];
    snprintf(link, sizeof link, "%s/block/%s", sysRoot, name);
    if (realpath(link, device) == 0)
        return 0;
    char root[PATH_MAX];
    if (realpath(sysRoot, root) == 0)
        return 0;
    size_t rootLength = strlen(root);
    // Up from the block device to the interface it hangs off.
    for (;;) {
        char* slash = strrchr(device, '/');
        if (slash == 0 || (size_t)(slash - device) <= rootLength)
            return 0;
        *slash = 0;
        char attribute[PATH_MAX + 32], klass[16], subclass[16];
        snprintf(attribute, sizeof attribute, "%s/bInterfaceClass", device);
        ReadAttribute(attribute, klass, sizeof klass);
        if (klass[0] == 0)
            continue;
        snprintf(attribute, sizeof attribute, "%s/bInterfaceSubClass", device);
        ReadAttribute(attribute, subclass, sizeof subclass);
        return strcmp(klass, "08") == 0 && strcmp(subclass, "04") == 0;
    }
}

int SystemFloppyDrives(const char* sysRoot, const char* devRoot, char (*paths)[PATH_MAX],
                       const char** sources, int most) {
    int count = 0;
    for (int legacy = 0; legacy < 2 && count < most; ++legacy) {
        char path[PATH_MAX];
        snprintf(path, sizeof path, "%s/fd%d", devRoot, legacy);
        struct stat info;
        if (stat(path, &info) == 0 && S_ISBLK(info.st_mode)) {
            snprintf(paths[count], PATH_MAX, "%s", path);
            sources[count++] = "legacy floppy drive";
        }
    }
    char where[PATH_MAX];
    snprintf(where, sizeof where, "%s/block", sysRoot);
    DIR* blocks = opendir(where);
    if (blocks == 0)
        return count;
    // Each USB floppy drive in turn, in the kernel's order of names.
    char last[NAME_MAX + 1] = "";
    while (count < most) {
        char next[NAME_MAX + 1] = "";
        rewinddir(blocks);
        for (struct dirent* entry; (entry = readdir(blocks)) != 0;) {
            if (entry->d_name[0] == '.' || (last[0] != 0 && !BlockNameBefore(last, entry->d_name)))
                continue;
            if ((next[0] == 0 || BlockNameBefore(entry->d_name, next)) &&
                IsUsbFloppy(sysRoot, entry->d_name))
                snprintf(next, sizeof next, "%s", entry->d_name);
        }
        if (next[0] == 0)
            break;
        snprintf(paths[count], PATH_MAX, "%s/%s", devRoot, next);
        sources[count++] = "USB floppy drive";
        snprintf(last, sizeof last, "%s", next);
    }
    closedir(blocks);
    return count;
}

// A path as a POSIX shell takes it back: as it stands when it holds only
// characters that no shell reads specially, otherwise in single quotes
// (each quote in it written '\''). One that starts with '-' gets "./" in
// front, or the command would read it as an option.
const char* ShellWord(const char* path) {
    static char word[4 * PATH_MAX + 8];
    const char* plainCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789_./:@%+=,-";
    size_t at = 0;
    if (path[0] == '-') {
        memcpy(word, "./", 2);
        at = 2;
    }
    int plain = path[0] != 0 && path[strspn(path, plainCharacters)] == 0;
    if (!plain)
        word[at++] = '\'';
    for (const char* c = path; *c != 0 && at + 6 < sizeof word; ++c) {
        if (*c == '\'') {
            memcpy(word + at, "'\\''", 4);
            at += 4;
        } else {
            word[at++] = *c;
        }
    }
    if (!plain)
        word[at++] = '\'';
    word[at] = 0;
    return word;
}

const char* FloppyNameOf(char driveLetter) {
    static char name[] = "A:";
    if ((driveLetter == 'A' || driveLetter == 'a') && FloppyOperand != 0)
        return ShellWord(FloppyOperand);
    name[0] = driveLetter;
    return name;
}

// How messages name a drive: the path the user gave, or the letter and the
// path behind it.
const char* DriveLabel(uint8_t drive) {
    const char* path = FloppyPath(drive, 0);
    if (drive == 0 && FloppyOperand != 0)
        snprintf(DriveLabels[drive], sizeof DriveLabels[drive], "%s", path);
    else
        snprintf(DriveLabels[drive], sizeof DriveLabels[drive], "drive %c: %s", 'A' + drive,
                 path);
    return DriveLabels[drive];
}

static char RefusalText[sizeof DriveLabels[0] + 160];
// The processes whose open files the last check could not look at.
static unsigned Unseen;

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
        if (memcmp(entry->d_name, "loop", 4) != 0)
            continue;
        char where[PATH_MAX];
        snprintf(where, sizeof where, "/sys/block/%s/loop/backing_file", entry->d_name);
        int file = open(where, O_RDONLY | O_CLOEXEC);
        if (file < 0)
            continue;
        // One line: the path and its line end.
        char backing[PATH_MAX + 1];
        ssize_t length = read(file, backing, sizeof backing - 1);
        close(file);
        if (length > 0) {
            backing[length] = 0;
            char* end = strchr(backing, '\n');
            if (end != 0)
                *end = 0;
            struct stat info;
            if (stat(backing, &info) == 0 && info.st_dev == image->st_dev &&
                info.st_ino == image->st_ino)
                found = 1;
        }
    }
    closedir(devices);
    return found;
}

// Non-zero when the floppy cannot be written: a write-protected disk, a
// read-only device or an image without write permission (which counts even
// for root, as it does for the tools that ask before they overwrite one).
static int IsReadOnly(int fd, const struct stat* info) {
    if (S_ISBLK(info->st_mode)) {
        int readOnly = 0;
        return ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0;
    }
    return (info->st_mode & 0222) == 0;
}

static int IsReadable(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

// A status report and a restore into a new image only read the floppy.
static int OnlyReads() {
    return StatusWanted != 0 || OutputImage != 0;
}

// Why a floppy is refused: a text, and the system's reason where it has one.
static const char* CheckFloppy(int fd, int* error) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *error = errno;
        return "cannot examine";
    }
    off_t size = info.st_size;
    if (S_ISBLK(info.st_mode)) {
        uint64_t bytes = 0;
        size = ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? (off_t)bytes : -1;
    } else if (!S_ISREG(info.st_mode)) {
        *error = 0;
        return "neither a floppy image nor a block device";
    }
    *error = 0;
    // A USB stick given by mistake is refused before any of it is read.
    if (size != (off_t)DiskSectors * SectorSize) {
        static char wrongSize[80];
        snprintf(wrongSize, sizeof wrongSize, "not a 1.44MB floppy %s (%lld bytes, not %ld)",
                 S_ISBLK(info.st_mode) ? "disk" : "image", (long long)size,
                 (long)DiskSectors * SectorSize);
        return wrongSize;
    }
    if (S_ISREG(info.st_mode) && BacksLoopDevice(&info))
        return "backs a loop device and may be mounted";
    if (!OnlyReads() && IsReadOnly(fd, &info))
        return S_ISBLK(info.st_mode) ? "the floppy is write-protected" : "the file is read-only";
    // Two runs on one floppy would interleave their sector loops, and a
    // status report beside a run would read a disk that changes.
    if (flock(fd, (OnlyReads() ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        *error = errno;
        return *error == EWOULDBLOCK ? "in use by another run" : "cannot lock";
    }
    // An emulator or a tool with the floppy open would write through its
    // own view of the disk; one that only reads does no harm to a report.
    const char* holder = FindFloppyHolder(fd, OnlyReads(), &Unseen);
    if (holder != 0)
        return holder;
    return 0;
}

// Opens and checks the floppy; -1 with RefusalText set when it is refused.
// Nothing is read from it here.
static int OpenFloppy(uint8_t drive) {
    const char* path = FloppyPath(drive, 0);
    struct stat info;
    int isDevice = stat(path, &info) == 0 && S_ISBLK(info.st_mode);
    // On a block device O_EXCL fails while the device is mounted.
    // A status report only reads, and takes a write-protected floppy.
    // Opening a FIFO for reading would wait for a writer: nothing waits
    // before the file's type has been checked.
    int fd = open(path, (OnlyReads() ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                            (isDevice ? O_EXCL : 0));
    int error = errno;
    const char* reason;
    if (fd >= 0) {
        reason = CheckFloppy(fd, &error);
        int flags = fcntl(fd, F_GETFL);
        if (reason == 0 && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
            error = errno;
            reason = "cannot open";
        }
    } else if (isDevice && error == EBUSY) {
        reason = "mounted or in use";
    } else if (error == EROFS || ((error == EACCES || error == EPERM) && IsReadable(path))) {
        // Readable but not writable: the disk's tab or the file's mode.
        reason = isDevice ? "the floppy is write-protected" : "the file is read-only";
        error = 0;
    } else {
        reason = "cannot open";
    }
    if (reason == 0) {
        FloppyIsImage[drive] = !isDevice;
        const char* note = UnseenHoldersNote(DriveLabel(drive), Unseen);
        if (note != 0)
            PrintConsoleLine(note);
        if (OutputImage == 0)
            return fd;
        // Restoring into an image works on a copy of the floppy, a file.
        int copy = OpenImageCopy(fd, RefusalText, sizeof RefusalText);
        if (copy < 0)
            close(fd);
        else
            FloppyIsImage[drive] = 1;
        return copy;
    }
    if (fd >= 0)
        close(fd);
    if (error != 0)
        snprintf(RefusalText, sizeof RefusalText, "vaultix: %s: %s (%s)", DriveLabel(drive),
                 reason, strerror(error));
    else
        snprintf(RefusalText, sizeof RefusalText, "vaultix: %s: %s", DriveLabel(drive), reason);
    return -1;
}

// A drive that was refused stays refused for the run, and says so once.
static uint8_t Refused[2];

int FloppyDescriptor(uint8_t drive) {
    if (drive > 1)
        return -1;
    if (Descriptors[drive] < 0 && !Refused[drive]) {
        Descriptors[drive] = OpenFloppy(drive);
        if (Descriptors[drive] < 0) {
            Refused[drive] = 1;
            PrintConsoleLine(RefusalText);
        }
    }
    return Descriptors[drive];
}

static uint8_t ClaimedDrive;

char ClaimedDriveLetter() {
    return (char)('A' + ClaimedDrive);
}

const char* ClaimFloppy(uint8_t drive) {
    static char message[sizeof RefusalText + 8];
    if (drive > 1)
        return 0;
    ClaimedDrive = drive;
    if (Descriptors[drive] >= 0)
        return 0;
    Descriptors[drive] = OpenFloppy(drive);
    if (Descriptors[drive] >= 0)
        return 0;
    Refused[drive] = 1;
    snprintf(message, sizeof message, "\r\n %s\r\n", RefusalText);
    return message;
}

static void RefuseIfHeld(uint8_t drive, int toFloppy) {
    unsigned unseen;
    const char* holder = FindFloppyHolder(Descriptors[drive], StatusWanted != 0, &unseen);
    if (holder == 0)
        return;
    // Nothing reaches the floppy from here on, the exit's own writes
    // included.
    close(Descriptors[drive]);
    Descriptors[drive] = -1;
    Refused[drive] = 1;
    static char message[sizeof RefusalText + 64];
    snprintf(message, sizeof message, "\r\n vaultix: %s: %s Nothing was written%s.\r\n",
             DriveLabel(drive), holder, toFloppy ? " to it" : "");
    ExitWithMessage(message, 1);
}

void CheckHoldersBeforeWrite(uint8_t drive, int toFloppy) {
    static uint8_t Checked[2][2];
    if (drive > 1 || Checked[drive][toFloppy != 0] || Descriptors[drive] < 0)
        return;
    Checked[drive][toFloppy != 0] = 1;
    RefuseIfHeld(drive, toFloppy);
}

void CheckHoldersAfterAnswer() {
    if (FloppyWritten)
        return;
    for (uint8_t drive = 0; drive < 2; ++drive)
        if (Descriptors[drive] >= 0)
            RefuseIfHeld(drive, 0);
}

int FloppyIsImageFile(uint8_t drive) {
    return drive <= 1 && Descriptors[drive] >= 0 && FloppyIsImage[drive];
}
