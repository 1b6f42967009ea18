// Other programs that hold a floppy: every process's open files (as fuser
// finds them, through /proc/PID/fd) and the kernel's table of file locks
// (/proc/locks: flock, POSIX and open-file-description locks). An emulator
// with the image as its drive, or a tool with the device open, would go on
// writing through its own view of the disk while this program rewrites it.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/hosted/hosted.h"

// The file a descriptor names, as the holders are matched against it: an
// image by its device and inode, a block device by its device number
// (whichever node in /dev was opened).
static int SameFloppy(const struct stat* floppy, const struct stat* other) {
    if (S_ISBLK(floppy->st_mode))
        return (S_ISBLK(other->st_mode) && other->st_rdev == floppy->st_rdev) ||
               (other->st_dev == floppy->st_dev && other->st_ino == floppy->st_ino);
    return other->st_dev == floppy->st_dev && other->st_ino == floppy->st_ino;
}

// Reads a small file of /proc whole, zero-terminated; its length, or -1.
static ssize_t ReadSmallFile(const char* path, char* text, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t length = read(fd, text, size - 1);
    close(fd);
    if (length < 0)
        return -1;
    text[length] = 0;
    return length;
}

// The process's command name, for messages.
static void ProcessName(long pid, char* name, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    if (ReadSmallFile(path, name, size) <= 0) {
        snprintf(name, size, "?");
        return;
    }
    char* end = strchr(name, '\n');
    if (end != 0)
        *end = 0;
}

// Non-zero when the process's descriptor was opened for writing.
static int OpenForWriting(long pid, const char* fd) {
    char path[320], text[512];
    snprintf(path, sizeof path, "/proc/%ld/fdinfo/%s", pid, fd);
    if (ReadSmallFile(path, text, sizeof text) <= 0)
        return 1;  // gone or unreadable: counted as a writer, to be safe
    const char* flags = strstr(text, "flags:");
    if (flags == 0)
        return 1;
    unsigned long value = strtoul(flags + 6, 0, 8);
    return (value & O_ACCMODE) != O_RDONLY;
}

// A kernel thread has no command line and no open files of its own.
static int IsKernelThread(long pid) {
    char path[64], text[8];
    snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    return ReadSmallFile(path, text, sizeof text) == 0;
}

static const char* HolderText(long pid, const char* what) {
    static char text[160];
    char name[64];
    if (pid > 0) {
        ProcessName(pid, name, sizeof name);
        snprintf(text, sizeof text, "in use by another program (%s, pid %ld): close it first.",
                 name, pid);
    } else {
        snprintf(text, sizeof text, "in use by another program (%s): close it first.", what);
    }
    return text;
}

// The first other process with a descriptor on the floppy (only one open
// for writing where writersOnly), or 0; unseen counts the processes whose
// open files this user may not see.
static long FindDescriptorHolder(const struct stat* floppy, int writersOnly, unsigned* unseen) {
    DIR* processes = opendir("/proc");
    if (processes == 0) {
        ++*unseen;
        return 0;
    }
    long self = (long)getpid();
    long found = 0;
    while (found == 0) {
        struct dirent* entry = readdir(processes);
        if (entry == 0)
            break;
        if (!isdigit((unsigned char)entry->d_name[0]))
            continue;
        long pid = strtol(entry->d_name, 0, 10);
        if (pid == self)
            continue;
        char where[64];
        snprintf(where, sizeof where, "/proc/%ld/fd", pid);
        DIR* descriptors = opendir(where);
        if (descriptors == 0) {
            if ((errno == EACCES || errno == EPERM) && !IsKernelThread(pid))
                ++*unseen;
            continue;
        }
        int directory = dirfd(descriptors);
        for (;;) {
            struct dirent* fd = readdir(descriptors);
            if (fd == 0)
                break;
            if (!isdigit((unsigned char)fd->d_name[0]))
                continue;
            struct stat info;
            // Follows the link to the open file itself. Whether a process's
            // links may be followed is the same for all of them: one
            // refused, the rest would be.
            if (fstatat(directory, fd->d_name, &info, 0) != 0) {
                if (errno == EACCES || errno == EPERM)
                    break;
                continue;
            }
            if (!SameFloppy(floppy, &info))
                continue;
            if (writersOnly && !OpenForWriting(pid, fd->d_name))
                continue;
            found = pid;
            break;
        }
        closedir(descriptors);
    }
    closedir(processes);
    return found;
}

// The kernel's lock table (/proc/locks), where the file's own locks cannot
// be asked for. Reading the table takes the lock table's write side, which
// waits for the processors to pass a grace period: milliseconds.
int FindFloppyLockInTable(const struct stat* floppy, int writersOnly, long* pid) {
    FILE* locks = fopen("/proc/locks", "re");
    if (locks == 0)
        return 0;
    long self = (long)getpid();
    unsigned major = major(floppy->st_dev), minor = minor(floppy->st_dev);
    unsigned long inode = (unsigned long)floppy->st_ino;
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof line, locks) != 0) {
        // "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's
        // line has "->" after the number and holds nothing yet.
        char kind[16], mode[16], access[16];
        long holder;
        unsigned lockMajor, lockMinor;
        unsigned long lockInode;
        const char* fields = strchr(line, ':');
        if (fields == 0 || strstr(fields, "->") != 0)
            continue;
        if (sscanf(fields + 1, "%15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &holder,
                   &lockMajor, &lockMinor, &lockInode) != 7)
            continue;
        if (lockMajor != major || lockMinor != minor || lockInode != inode)
            continue;
        if (holder == self || (writersOnly && strcmp(access, "WRITE") != 0))
            continue;
        *pid = holder;
        found = 1;
    }
    fclose(locks);
    return found;
}

// The file's own record and open-file-description locks, asked of the
// kernel for the file that fd has open: a write lock over the whole file
// meets every other lock, a read lock only write locks. This run's own
// hold is a flock, which other flocks meet (ClaimFloppy takes it first)
// and these locks do not.
int FindFloppyLock(int fd, int writersOnly, long* pid) {
    struct flock lock = {};
    lock.l_type = writersOnly ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) {
        struct stat floppy;
        return fstat(fd, &floppy) == 0 && FindFloppyLockInTable(&floppy, writersOnly, pid);
    }
    if (lock.l_type == F_UNLCK)
        return 0;
    *pid = lock.l_pid;
    return 1;
}

// The whole look: every process's open files, then the file's locks.
static const char* LookEverywhere(int fd, const struct stat* floppy, int writersOnly,
                                  unsigned* unseen) {
    long pid = FindDescriptorHolder(floppy, writersOnly, unseen);
    if (pid != 0)
        return HolderText(pid, 0);
    if (FindFloppyLock(fd, writersOnly, &pid))
        return HolderText(pid, "a lock on it");
    return 0;
}

// Non-zero when the kernel tells that no other open file of the image
// exists, in any process, under any of its names, mapped or not: it grants
// a write lease on a file only then. The lease is given back at once; were
// another program to open the file meanwhile, its open waits that long, and
// the kernel tells this process with SIGURG, which does nothing, instead of
// SIGIO, which would end it. A block device takes no lease, nor a file of
// another owner: for those, and whenever the file is open elsewhere, the
// processes are looked at one by one.
static int NoOtherOpenFile(int fd, const struct stat* floppy) {
    if (!S_ISREG(floppy->st_mode))
        return 0;
    if (fcntl(fd, F_SETSIG, SIGURG) != 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
        return 0;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return 1;
}

const char* FindFloppyHolder(int fd, int writersOnly, unsigned* unseen) {
    *unseen = 0;
    struct stat floppy;
    if (fstat(fd, &floppy) != 0)
        return 0;
    // No other open file, so no other lock: a lock lives on an open file.
    if (NoOtherOpenFile(fd, &floppy))
        return 0;
    return LookEverywhere(fd, &floppy, writersOnly, unseen);
}

const char* UnseenHoldersNote(const char* floppy, unsigned unseen) {
    static char note[PATH_MAX + 200];
    if (unseen == 0)
        return 0;
    snprintf(note, sizeof note,
             "vaultix: %s: could not look at the open files of %u processes of other users"
             " (only root may): if one of them holds it, close it first.",
             floppy, unseen);
    return note;
}
