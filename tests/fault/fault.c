/* Fault injection underneath an unchanged executable: loaded with LD_PRELOAD,
 * it makes real disk and file I/O fail on purpose. Test-only; never linked
 * into the program.
 *
 * Controlled by environment variables:
 *   VAULTIX_FAULT_DISK=PATH      the floppy image the disk rules apply to; a
 *                                descriptor is the disk when it refers to the
 *                                same file (device and inode).
 *   VAULTIX_FAULT_SECTORS=LIST   comma-separated rules "FIRST-LAST:N:K[:r|w|h]":
 *                                the Nth transfer (pread or pwrite, or only
 *                                reads with r, only writes with w; counted
 *                                from 1) that touches any sector from FIRST to
 *                                LAST fails with EIO, and so do the K-1 such
 *                                transfers after it. With h the Nth to
 *                                (N+K-1)th such reads are hollow instead: they
 *                                report success without transferring a byte,
 *                                as a system without direct disk access does.
 *   VAULTIX_FAULT_FSYNC=N:K      the Nth fsync (or fdatasync) of the disk and
 *                                the K-1 after it fail with EIO, so that a
 *                                drive reset fails.
 *   VAULTIX_FAULT_FILE=SUB:N     writes (fwrite or write) to a file whose path
 *                                contains SUB fail with ENOSPC once N bytes
 *                                have gone to that file in all; the write that
 *                                crosses the boundary is cut short there.
 *   VAULTIX_FAULT_READ=SUB:N     reads (fread or read) from a file whose path
 *                                contains SUB fail with EIO once N bytes have
 *                                come from that file in all; the read that
 *                                crosses the boundary is cut short there.
 *   VAULTIX_FAULT_BUFFER=SUB     setvbuf on a stream of a file whose path
 *                                contains SUB fails, as when its buffer cannot
 *                                be had.
 *   VAULTIX_FAULT_KILL=N         the process gets SIGKILL just before its Nth
 *                                pwrite to the disk, as a power cut stops it.
 *   VAULTIX_FAULT_TEAR=N:K[:B]   the Nth pwrite to the disk is torn: only its
 *                                first K sectors reach the disk (and, with B,
 *                                the first B bytes of the sector after them),
 *                                then the process gets SIGKILL. K at or above
 *                                the transfer's length writes all of it first.
 *                                KILL and TEAR count the same pwrites.
 *   VAULTIX_FAULT_SIGNAL=N:S     signal S goes to the process just before its
 *                                Nth pwrite to the disk, which then goes on:
 *                                a user's break at a known point of a run.
 *                                Counted with KILL and TEAR.
 *   VAULTIX_FAULT_POWER=N:MASK[:K[:B]]
 *                                the power fails during the Nth pwrite to the
 *                                disk. Its window is the pwrites to the disk
 *                                since the last fsync or fdatasync of the disk
 *                                (or since the start), the Nth the newest.
 *                                MASK has one letter per write of the window,
 *                                oldest first: k the write reached the disk, l
 *                                it was lost and left the bytes that were
 *                                there before it. With K (and B), the newest
 *                                kept write is torn: only its first K sectors
 *                                (and the first B bytes of the next) reach
 *                                the disk. Then the process gets SIGKILL. A
 *                                mask whose length is not the window's ends
 *                                the process with exit code 97 instead, the
 *                                disk untouched by the cut.
 *                                The files under drive C:'s folder (the one
 *                                VAULTIX_C names, or else the program's
 *                                default, XDG_STATE_HOME/vaultix or
 *                                HOME/.local/state/vaultix) lose the power
 *                                too: each one this process wrote (write or
 *                                fwrite) goes back to what it held at its
 *                                last fsync or fdatasync, or when the process
 *                                first wrote it (a file created and never
 *                                synced comes back empty).
 *   VAULTIX_FAULT_FILECUT=N:WHAT the Nth write (write or fwrite, counted from
 *                                1) to a file under drive C:'s folder (as for
 *                                POWER) is cut: WHAT "kill", the process gets
 *                                SIGKILL just before it; "power", the power
 *                                fails just before it, as for POWER with the
 *                                whole window lost (the disk's writes since
 *                                its last sync, and the files under drive C:
 *                                back to their last sync), then SIGKILL; a
 *                                number, that signal goes to the process
 *                                just before it, which then goes on.
 *   VAULTIX_FAULT_NOSYNC=1       every fsync and fdatasync returns success
 *                                without doing anything, and is no durability
 *                                point for POWER: the program as if built
 *                                without its syncs. With "files" only those of
 *                                files other than the disk are no-ops, as if
 *                                built without the syncs of its files in C:;
 *                                with "disk" only those of the disk.
 *   VAULTIX_FAULT_LOG=PATH       appends one line per disk transfer, "r FIRST
 *                                COUNT" or "w FIRST COUNT" in sectors, whether
 *                                it fails or not, "sync" per fsync, "power N
 *                                window W" at a power cut, and "c N" for the
 *                                Nth write to a file under drive C:.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { SectorBytes = 512, MaxRules = 16, MaxFiles = 16 };

struct SectorRule {
    long first, last;
    long nth, times;
    char kind; /* 'r', 'w' or 0 for both */
    long seen;
};

static struct SectorRule Rules[MaxRules];
static int RuleCount;
static const char* DiskPath;
static long FsyncNth, FsyncTimes, FsyncSeen;
static const char* FileSubstring;
static long FileLimit = -1;
static const char* ReadSubstring;
static long ReadLimit = -1;
static const char* BufferSubstring;
static long KillAt, DiskWrites;
static long TearAt, TearSectors, TearBytes;
static long SignalAt, SignalNumber;
static const char* LogPath;
static long PowerAt, PowerSectors = -1, PowerBytes;
/* A cut at a write to a file under drive C: the write's number, and what
 * happens there (FileCutKill, FileCutPower or a signal number). */
enum { FileCutKill = -1, FileCutPower = -2 };
static long FileCutAt, FileCutWhat, FileWrites;
/* Whether writes to the disk and to drive C: are held for a power cut. */
static int PowerModel;
static char PowerMask[4096];
enum { NoSyncDisk = 1, NoSyncFiles = 2 };
static int NoSync;

/* A file under drive C: that this process wrote: where it is, and what it
 * held at its last durability point (or before the first write). */
struct HeldFile {
    dev_t dev;
    ino_t ino;
    char path[PATH_MAX];
    unsigned char* durable;
    size_t length;
    int written;
};
static struct HeldFile HeldFiles[MaxFiles];
/* Drive C:'s folder as the program names it (VAULTIX_C, or else the state
 * folder under XDG_STATE_HOME or HOME), and the same resolved once it
 * exists: the run makes it when it first needs it. */
static char DriveCNamed[PATH_MAX];
static char DriveC[PATH_MAX];

/* A write to the disk since the last durability point: where it went, the
 * bytes there before it and the bytes it wrote. */
struct PendingWrite {
    int fd;
    off_t offset;
    size_t length;
    unsigned char* before;
    unsigned char* after;
};
static struct PendingWrite* Pending;
static size_t PendingCount, PendingRoom;

struct FileCount {
    dev_t dev;
    ino_t ino;
    long written;
};
static struct FileCount Files[MaxFiles];
static struct FileCount ReadFiles[MaxFiles];

static ssize_t (*RealPread)(int, void*, size_t, off_t);
static ssize_t (*RealPwrite)(int, const void*, size_t, off_t);
static ssize_t (*RealWrite)(int, const void*, size_t);
static ssize_t (*RealRead)(int, void*, size_t);
static size_t (*RealFread)(void*, size_t, size_t, FILE*);
static int (*RealSetvbuf)(FILE*, char*, int, size_t);
static size_t (*RealFwrite)(const void*, size_t, size_t, FILE*);
static int (*RealFsync)(int);
static int (*RealFdatasync)(int);

static void ParseRules(const char* text) {
    while (text != NULL && *text != 0 && RuleCount < MaxRules) {
        struct SectorRule* rule = &Rules[RuleCount];
        char kind = 0;
        int used = 0;
        if (sscanf(text, "%ld-%ld:%ld:%ld%n", &rule->first, &rule->last, &rule->nth, &rule->times,
                   &used) >= 4) {
            text += used;
            if (text[0] == ':' && (text[1] == 'r' || text[1] == 'w' || text[1] == 'h')) {
                kind = text[1];
                text += 2;
            }
            rule->kind = kind;
            ++RuleCount;
        }
        text = strchr(text, ',');
        if (text != NULL)
            ++text;
    }
}

/* A rule "SUB:N": the substring goes to storage, N to limit. */
static void ParseFileRule(const char* rule, char* storage, const char** substring, long* limit) {
    if (rule == NULL)
        return;
    const char* colon = strrchr(rule, ':');
    if (colon == NULL || colon == rule)
        return;
    size_t length = (size_t)(colon - rule);
    if (length >= PATH_MAX)
        return;
    memcpy(storage, rule, length);
    storage[length] = 0;
    *substring = storage;
    *limit = atol(colon + 1);
}

/* The folder that stands for drive C:, chosen as the program chooses it. */
static void NameDriveC(void) {
    const char* chosen = getenv("VAULTIX_C");
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    int written = -1;
    if (chosen != NULL && chosen[0] != 0)
        written = snprintf(DriveCNamed, sizeof DriveCNamed, "%s", chosen);
    else if (state != NULL && state[0] == '/')
        written = snprintf(DriveCNamed, sizeof DriveCNamed, "%s/vaultix", state);
    else if (home != NULL && home[0] != 0)
        written = snprintf(DriveCNamed, sizeof DriveCNamed, "%s/.local/state/vaultix", home);
    if (written <= 0 || (size_t)written >= sizeof DriveCNamed)
        DriveCNamed[0] = 0;
}

/* Drive C:'s resolved path, or "" while it is not named or not made yet. */
static const char* DriveCFolder(void) {
    if (DriveC[0] == 0 && DriveCNamed[0] != 0 && realpath(DriveCNamed, DriveC) == NULL)
        DriveC[0] = 0;
    return DriveC;
}

__attribute__((constructor)) static void StartFaults(void) {
    RealPread = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    RealPwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    RealWrite = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    RealRead = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    RealFread = (size_t(*)(void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fread");
    RealSetvbuf = (int (*)(FILE*, char*, int, size_t))dlsym(RTLD_NEXT, "setvbuf");
    RealFwrite = (size_t(*)(const void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fwrite");
    RealFsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    RealFdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    DiskPath = getenv("VAULTIX_FAULT_DISK");
    ParseRules(getenv("VAULTIX_FAULT_SECTORS"));
    const char* fsyncRule = getenv("VAULTIX_FAULT_FSYNC");
    if (fsyncRule != NULL)
        sscanf(fsyncRule, "%ld:%ld", &FsyncNth, &FsyncTimes);
    static char fileSubstring[PATH_MAX], readSubstring[PATH_MAX];
    ParseFileRule(getenv("VAULTIX_FAULT_FILE"), fileSubstring, &FileSubstring, &FileLimit);
    ParseFileRule(getenv("VAULTIX_FAULT_READ"), readSubstring, &ReadSubstring, &ReadLimit);
    BufferSubstring = getenv("VAULTIX_FAULT_BUFFER");
    if (BufferSubstring != NULL && *BufferSubstring == 0)
        BufferSubstring = NULL;
    const char* kill = getenv("VAULTIX_FAULT_KILL");
    if (kill != NULL)
        KillAt = atol(kill);
    const char* tear = getenv("VAULTIX_FAULT_TEAR");
    if (tear != NULL && sscanf(tear, "%ld:%ld:%ld", &TearAt, &TearSectors, &TearBytes) < 2)
        TearAt = 0;
    if (TearSectors < 0 || TearBytes < 0 || TearBytes >= SectorBytes)
        TearAt = 0;
    const char* signalRule = getenv("VAULTIX_FAULT_SIGNAL");
    if (signalRule != NULL && sscanf(signalRule, "%ld:%ld", &SignalAt, &SignalNumber) != 2)
        SignalAt = 0;
    LogPath = getenv("VAULTIX_FAULT_LOG");
    const char* power = getenv("VAULTIX_FAULT_POWER");
    if (power != NULL) {
        long sectors = -1, bytes = 0;
        int fields = sscanf(power, "%ld:%4095[kl]:%ld:%ld", &PowerAt, PowerMask, &sectors, &bytes);
        if (fields < 2 || PowerAt <= 0 || (fields >= 3 && sectors < 0) || bytes < 0 ||
            bytes >= SectorBytes)
            PowerAt = 0;
        if (fields >= 3) {
            PowerSectors = sectors;
            PowerBytes = bytes;
        }
    }
    const char* nosync = getenv("VAULTIX_FAULT_NOSYNC");
    if (nosync != NULL)
        NoSync = strcmp(nosync, "1") == 0       ? NoSyncDisk | NoSyncFiles
                 : strcmp(nosync, "files") == 0 ? NoSyncFiles
                 : strcmp(nosync, "disk") == 0  ? NoSyncDisk
                                                : 0;
    const char* fileCut = getenv("VAULTIX_FAULT_FILECUT");
    char what[16] = "";
    if (fileCut != NULL && sscanf(fileCut, "%ld:%15s", &FileCutAt, what) == 2 && FileCutAt > 0) {
        FileCutWhat = strcmp(what, "kill") == 0    ? FileCutKill
                      : strcmp(what, "power") == 0 ? FileCutPower
                                                   : atol(what);
        if (FileCutWhat == 0)
            FileCutAt = 0;
    } else {
        FileCutAt = 0;
    }
    PowerModel = PowerAt > 0 || (FileCutAt > 0 && FileCutWhat == FileCutPower);
    if (PowerModel || FileCutAt > 0 || LogPath != NULL)
        NameDriveC();
}

static int IsDisk(int fd) {
    struct stat disk, file;
    if (DiskPath == NULL || stat(DiskPath, &disk) != 0 || fstat(fd, &file) != 0)
        return 0;
    return disk.st_dev == file.st_dev && disk.st_ino == file.st_ino;
}

static void LogLine(const char* line) {
    if (LogPath == NULL)
        return;
    int fd = open(LogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    RealWrite(fd, line, strlen(line));
    close(fd);
}

enum { TransferFails = 1, TransferHollow = 2 };

/* TransferFails when this disk transfer is to fail, TransferHollow when a
 * read is to report success without transferring, 0 otherwise. */
static int DiskTransferFails(char kind, size_t length, off_t offset) {
    long first = (long)(offset / SectorBytes);
    long last = length == 0 ? first : (long)((offset + (off_t)length - 1) / SectorBytes);
    char line[64];
    snprintf(line, sizeof line, "%c %ld %ld\n", kind, first, last - first + 1);
    LogLine(line);
    int fails = 0;
    for (int i = 0; i < RuleCount; ++i) {
        struct SectorRule* rule = &Rules[i];
        char matches = rule->kind == 'h' ? 'r' : rule->kind;
        if ((matches != 0 && matches != kind) || last < rule->first || first > rule->last)
            continue;
        long number = ++rule->seen;
        if (number >= rule->nth && number < rule->nth + rule->times)
            fails |= rule->kind == 'h' ? TransferHollow : TransferFails;
    }
    return fails;
}

static ssize_t FaultPread(int fd, void* buffer, size_t length, off_t offset) {
    if (IsDisk(fd)) {
        int fails = DiskTransferFails('r', length, offset);
        if (fails & TransferFails) {
            errno = EIO;
            return -1;
        }
        if (fails & TransferHollow)
            return (ssize_t)length;
    }
    return RealPread(fd, buffer, length, offset);
}

/* Reads (writing 0) or writes (writing 1) length bytes at offset with the
 * real pread or pwrite, retrying short transfers, until one fails: the
 * count moved. */
static size_t TransferAll(int writing, int fd, unsigned char* bytes, size_t length,
                          off_t offset) {
    size_t done = 0;
    while (done < length) {
        unsigned char* at = bytes + done;
        off_t where = offset + (off_t)done;
        ssize_t moved = writing ? RealPwrite(fd, at, length - done, where)
                                : RealPread(fd, at, length - done, where);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            break;
        done += (size_t)moved;
    }
    return done;
}

/* Writes the leading part of a torn transfer, all of it or fail, then
 * ends the process as a power cut would. */
static void TearAndKill(int fd, const void* buffer, size_t length, off_t offset) {
    size_t part = (size_t)TearSectors * SectorBytes + (size_t)TearBytes;
    if (part > length)
        part = length;
    TransferAll(1, fd, (unsigned char*)buffer, part, offset);
    raise(SIGKILL);
}

static void ForgetPending(void) {
    for (size_t i = 0; i < PendingCount; ++i) {
        free(Pending[i].before);
        free(Pending[i].after);
    }
    PendingCount = 0;
}

/* Remembers a write that is about to go to the disk, with the bytes it
 * replaces. A write that cannot be remembered ends the process, since the
 * cut would not be the one asked for. */
static void RememberWrite(int fd, const void* buffer, size_t length, off_t offset) {
    if (PendingCount == PendingRoom) {
        size_t room = PendingRoom == 0 ? 64 : PendingRoom * 2;
        struct PendingWrite* grown = realloc(Pending, room * sizeof *grown);
        if (grown == NULL)
            _exit(98);
        Pending = grown;
        PendingRoom = room;
    }
    struct PendingWrite* write = &Pending[PendingCount];
    write->fd = fd;
    write->offset = offset;
    write->length = length;
    write->before = calloc(length == 0 ? 1 : length, 1);
    write->after = malloc(length == 0 ? 1 : length);
    if (write->before == NULL || write->after == NULL)
        _exit(98);
    memcpy(write->after, buffer, length);
    TransferAll(0, fd, write->before, length, offset);
    ++PendingCount;
}

/* The file behind fd when it lies under drive C:, its path in path. */
static int UnderDriveC(int fd, char* path) {
    char link[64];
    const char* driveC = DriveCFolder();
    if (driveC[0] == 0 || fd < 0)
        return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t got = readlink(link, path, PATH_MAX - 1);
    if (got <= 0)
        return 0;
    path[got] = 0;
    size_t length = strlen(driveC);
    return strncmp(path, driveC, length) == 0 && path[length] == '/';
}

/* What the file at path holds now, in a buffer of its own (length in
 * *length), or NULL when it cannot be read. */
static unsigned char* ReadWhole(const char* path, size_t* length) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    struct stat info;
    unsigned char* bytes = NULL;
    if (fstat(fd, &info) == 0 && (bytes = malloc((size_t)info.st_size + 1)) != NULL) {
        *length = TransferAll(0, fd, bytes, (size_t)info.st_size, 0);
    }
    close(fd);
    return bytes;
}

/* The entry of a file under drive C: (made on first sight, holding what
 * the file holds then), or NULL for any other file. */
static struct HeldFile* HeldFileOf(int fd) {
    char path[PATH_MAX];
    struct stat info;
    if (!PowerModel || !UnderDriveC(fd, path) || fstat(fd, &info) != 0)
        return NULL;
    for (int i = 0; i < MaxFiles; ++i) {
        if (HeldFiles[i].ino == info.st_ino && HeldFiles[i].dev == info.st_dev)
            return &HeldFiles[i];
    }
    for (int i = 0; i < MaxFiles; ++i) {
        struct HeldFile* held = &HeldFiles[i];
        if (held->ino != 0)
            continue;
        held->dev = info.st_dev;
        held->ino = info.st_ino;
        snprintf(held->path, sizeof held->path, "%s", path);
        held->durable = ReadWhole(path, &held->length);
        if (held->durable == NULL)
            _exit(98);
        return held;
    }
    return NULL;
}

static void LoseHeldFiles(void);

/* A write to fd is about to be made: a file under drive C: has lost its
 * durability, and a cut at it comes now. */
static void NoteFileWrite(int fd) {
    char path[PATH_MAX];
    if (!UnderDriveC(fd, path))
        return;
    struct HeldFile* held = HeldFileOf(fd);
    if (held != NULL)
        held->written = 1;
    ++FileWrites;
    char line[64];
    snprintf(line, sizeof line, "c %ld\n", FileWrites);
    LogLine(line);
    if (FileCutAt <= 0 || FileWrites != FileCutAt)
        return;
    if (FileCutWhat == FileCutKill)
        raise(SIGKILL);
    if (FileCutWhat == FileCutPower) {
        /* Every write of the disk's window is lost, newest first. */
        for (size_t i = PendingCount; i-- > 0;)
            TransferAll(1, Pending[i].fd, Pending[i].before, Pending[i].length, Pending[i].offset);
        snprintf(line, sizeof line, "power at c %ld window %zu\n", FileWrites, PendingCount);
        LogLine(line);
        LoseHeldFiles();
        raise(SIGKILL);
    }
    raise((int)FileCutWhat);
}

/* fd was made durable: what its file holds now survives a power cut. */
static void NoteFileSync(int fd) {
    struct HeldFile* held = HeldFileOf(fd);
    if (held == NULL)
        return;
    size_t length = 0;
    unsigned char* now = ReadWhole(held->path, &length);
    if (now == NULL)
        return;
    free(held->durable);
    held->durable = now;
    held->length = length;
    held->written = 0;
}

/* The power fails: every file under drive C: written since its last
 * durability point goes back to what it held then, where it still is. */
static void LoseHeldFiles(void) {
    for (int i = 0; i < MaxFiles; ++i) {
        struct HeldFile* held = &HeldFiles[i];
        struct stat info;
        if (held->ino == 0 || !held->written || stat(held->path, &info) != 0 ||
            info.st_ino != held->ino || info.st_dev != held->dev)
            continue;
        int fd = open(held->path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        TransferAll(1, fd, held->durable, held->length, 0);
        if (ftruncate(fd, (off_t)held->length) != 0)
            _exit(98);
        close(fd);
        char line[PATH_MAX + 64];
        snprintf(line, sizeof line, "lost %s back to %zu bytes\n", held->path, held->length);
        LogLine(line);
    }
}

/* The power fails: every write of the window is undone, newest first, then
 * the kept ones are put back in their order, the newest kept one perhaps
 * only in part, and the process ends. */
static void CutPower(int fd) {
    char line[64];
    snprintf(line, sizeof line, "power %ld window %zu\n", DiskWrites, PendingCount);
    LogLine(line);
    if (strlen(PowerMask) != PendingCount) {
        fprintf(stderr, "fault: power cut at write %ld: the window holds %zu writes, the mask %zu\n",
                DiskWrites, PendingCount, strlen(PowerMask));
        _exit(97);
    }
    /* The newest of the window was never written. */
    for (size_t i = PendingCount - 1; i-- > 0;)
        TransferAll(1, fd, Pending[i].before, Pending[i].length, Pending[i].offset);
    size_t newest = PendingCount;
    for (size_t i = 0; i < PendingCount; ++i) {
        if (PowerMask[i] == 'k')
            newest = i;
    }
    for (size_t i = 0; i < PendingCount; ++i) {
        if (PowerMask[i] != 'k')
            continue;
        size_t length = Pending[i].length;
        if (i == newest && PowerSectors >= 0) {
            size_t part = (size_t)PowerSectors * SectorBytes + (size_t)PowerBytes;
            length = part < length ? part : length;
        }
        TransferAll(1, fd, Pending[i].after, length, Pending[i].offset);
    }
    LoseHeldFiles();
    raise(SIGKILL);
}

static ssize_t FaultPwrite(int fd, const void* buffer, size_t length, off_t offset) {
    if (IsDisk(fd)) {
        ++DiskWrites;
        if (PowerModel) {
            RememberWrite(fd, buffer, length, offset);
            if (DiskWrites == PowerAt)
                CutPower(fd);
        }
        if (KillAt > 0 && DiskWrites == KillAt)
            raise(SIGKILL);
        if (SignalAt > 0 && DiskWrites == SignalAt)
            raise((int)SignalNumber);
        if (TearAt > 0 && DiskWrites == TearAt) {
            DiskTransferFails('w', length, offset);
            TearAndKill(fd, buffer, length, offset);
        }
        if (DiskTransferFails('w', length, offset)) {
            errno = EIO;
            return -1;
        }
    }
    return RealPwrite(fd, buffer, length, offset);
}

ssize_t pread(int fd, void* buffer, size_t length, off_t offset) {
    return FaultPread(fd, buffer, length, offset);
}

ssize_t pread64(int fd, void* buffer, size_t length, off_t offset) {
    return FaultPread(fd, buffer, length, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) {
    return FaultPwrite(fd, buffer, length, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t length, off_t offset) {
    return FaultPwrite(fd, buffer, length, offset);
}

static int FaultSync(int fd, int (*real)(int)) {
    int disk = IsDisk(fd);
    if (disk) {
        LogLine("sync\n");
        long number = ++FsyncSeen;
        if (FsyncNth > 0 && number >= FsyncNth && number < FsyncNth + FsyncTimes) {
            errno = EIO;
            return -1;
        }
    }
    if (NoSync & (disk ? NoSyncDisk : NoSyncFiles))
        return 0;
    int result = real(fd);
    if (disk && result == 0)
        ForgetPending();
    else if (result == 0)
        NoteFileSync(fd);
    return result;
}

int fsync(int fd) {
    return FaultSync(fd, RealFsync);
}

int fdatasync(int fd) {
    return FaultSync(fd, RealFdatasync);
}

/* Whether the path of the file behind fd contains substring. */
static int PathContains(int fd, const char* substring) {
    char link[64], path[PATH_MAX];
    if (substring == NULL || fd < 0)
        return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t got = readlink(link, path, sizeof path - 1);
    if (got <= 0)
        return 0;
    path[got] = 0;
    return strstr(path, substring) != NULL;
}

/* How many of length bytes may still move to or from the file behind fd
 * under a rule of substring and limit, counted in Files; the count of the
 * file is advanced by that much. */
static size_t Allowance(int fd, size_t length, const char* substring, long limit,
                        struct FileCount* counts) {
    if (limit < 0 || !PathContains(fd, substring))
        return length;
    struct stat info;
    if (fstat(fd, &info) != 0)
        return length;
    struct FileCount* count = NULL;
    for (int i = 0; i < MaxFiles && count == NULL; ++i) {
        if (counts[i].ino != 0 && counts[i].dev == info.st_dev && counts[i].ino == info.st_ino)
            count = &counts[i];
    }
    for (int i = 0; i < MaxFiles && count == NULL; ++i) {
        if (counts[i].ino == 0) {
            count = &counts[i];
            count->dev = info.st_dev;
            count->ino = info.st_ino;
            count->written = 0;
        }
    }
    if (count == NULL)
        return length;
    size_t left = count->written >= limit ? 0 : (size_t)(limit - count->written);
    size_t allowed = length < left ? length : left;
    count->written += (long)allowed;
    return allowed;
}

static size_t FileAllowance(int fd, size_t length) {
    return Allowance(fd, length, FileSubstring, FileLimit, Files);
}

/* A transfer of the bytes the fault allows; none at all fails as a
   failing disk (reading) or a full one (writing) does. */
static ssize_t FileTransfer(int writing, int fd, void* buffer, size_t length, size_t allowed) {
    if (allowed == 0 && length != 0) {
        errno = writing ? ENOSPC : EIO;
        return -1;
    }
    return writing ? RealWrite(fd, buffer, allowed) : RealRead(fd, buffer, allowed);
}

ssize_t read(int fd, void* buffer, size_t length) {
    return FileTransfer(0, fd, buffer, length,
                        Allowance(fd, length, ReadSubstring, ReadLimit, ReadFiles));
}

/* A stream's transfer of the items the fault allows: all of them, or the
   whole ones that fit with the stream's error indicator set, as a failing
   disk (reading) or a full one (writing) would leave it. */
static size_t StreamTransfer(int writing, void* buffer, size_t size, size_t count,
                             FILE* stream, size_t allowed) {
    size_t items = allowed == size * count ? count : allowed / size;
    size_t done = 0;
    if (items != 0)
        done = writing ? RealFwrite(buffer, size, items, stream)
                       : RealFread(buffer, size, items, stream);
    if (items == count)
        return done;
#ifdef __GLIBC__
    stream->_flags |= 0x0020;
#endif
    errno = writing ? ENOSPC : EIO;
    return done;
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
    if (size == 0 || count == 0)
        return RealFread(buffer, size, count, stream);
    return StreamTransfer(0, buffer, size, count, stream,
                          Allowance(fileno(stream), size * count, ReadSubstring, ReadLimit,
                                    ReadFiles));
}

int setvbuf(FILE* stream, char* buffer, int mode, size_t size) {
    if (BufferSubstring != NULL && PathContains(fileno(stream), BufferSubstring)) {
        errno = ENOMEM;
        return -1;
    }
    return RealSetvbuf(stream, buffer, mode, size);
}

ssize_t write(int fd, const void* buffer, size_t length) {
    NoteFileWrite(fd);
    return FileTransfer(1, fd, (void*)buffer, length, FileAllowance(fd, length));
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
    if (size == 0 || count == 0)
        return RealFwrite(buffer, size, count, stream);
    NoteFileWrite(fileno(stream));
    return StreamTransfer(1, (void*)buffer, size, count, stream,
                          FileAllowance(fileno(stream), size * count));
}
