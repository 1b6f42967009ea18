// Buffered file streams on Linux: drive-letter paths mapped to the directory
// that stands for drive C:. The floppy's files are the core's own (fat/):
// "A:\NAME" and "B:\NAME" name no file here.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/hosted/hosted.h"

struct FileStream {
    FILE* host;
    uint8_t full;   // a host write, sync or close found no room
    char path[PATH_MAX];  // a host file's path, for the failure note
};

// The program never holds more than a few files at once.
enum { StreamSlots = 8 };
static FileStream Streams[StreamSlots];
// Each stream's own buffer: the files of C: are a capture's 1.4 MB and its
// shred, written and read in blocks of a sector or a few, so a buffer of
// many blocks saves a system call for every few sectors.
enum { HostBufferSize = 64 * 1024 };
static char HostBuffers[StreamSlots][HostBufferSize];

// Set when a file is made, until a sync has made its directory durable.
static uint8_t NameUnsynced;

enum PathKind { PathInvalid, PathHost };

struct ResolvedPath {
    PathKind kind;
    char host[PATH_MAX];  // host path
};

// Creates each missing directory of the path with owner-only permissions.
static int MakeDirectories(const char* path) {
    char partial[PATH_MAX];
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof partial)
        return -1;
    memcpy(partial, path, length + 1);
    // Starting at 1 skips the leading slash of an absolute path, and running up to length lets the
    // terminator end the last component. For "/a/b" the cuts fall at 2 and 4, making "/a" and then
    // "/a/b".
    for (size_t i = 1; i <= length; ++i) {
        if (partial[i] != '/' && partial[i] != 0)
            continue;
        char kept = partial[i];
        partial[i] = 0;
        if (mkdir(partial, 0700) != 0 && errno != EEXIST)
            return -1;
        partial[i] = kept;
    }
    struct stat info;
    // EEXIST was accepted above even where the name belongs to a plain file, so the finished path
    // must still prove to be a directory.
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 0 : -1;
}

// The path of the directory that stands for the root of drive C:.
static const char* DriveCPath() {
    static char directory[PATH_MAX];
    const char* chosen = getenv("VAULTIX_C");
    int written;
    if (chosen != 0 && chosen[0] != 0) {
        written = snprintf(directory, sizeof directory, "%s", chosen);
    } else {
        const char* state = getenv("XDG_STATE_HOME");
        const char* home = getenv("HOME");
        if (state != 0 && state[0] == '/')
            written = snprintf(directory, sizeof directory, "%s/vaultix", state);
        else if (home != 0 && home[0] != 0)
            written = snprintf(directory, sizeof directory, "%s/.local/state/vaultix", home);
        else
            written = -1;
    }
    if (written <= 0 || (size_t)written >= sizeof directory) {
        NoteFailure("drive C:", "set VAULTIX_C");
        directory[0] = 0;
        return 0;
    }
    return directory;
}

// The directory, made when it is missing.
static const char* DriveCDirectory() {
    const char* directory = DriveCPath();
    if (directory == 0)
        return 0;
    struct stat info;
    if (stat(directory, &info) == 0 && S_ISDIR(info.st_mode))
        return directory;
    if (MakeDirectories(directory) != 0) {
        NoteFailure(directory, strerror(errno));
        return 0;
    }
    return directory;
}

// The free space of the capture folder, in its file system's blocks as
// clusters of 512-byte sectors; no room at all where it cannot be written.
// A folder not made yet is made at the capture, so until then its nearest
// existing parent stands for it: the checks before the password write
// nothing.
void GetCaptureFolderSpace(DiskFreeSpace* space) {
    const char* directory = DriveCPath();
    if (directory == 0)
        return;
    char existing[PATH_MAX];
    snprintf(existing, sizeof existing, "%s", directory);
    struct stat info;
    while (stat(existing, &info) != 0) {
        if (strcmp(existing, ".") == 0 || strcmp(existing, "/") == 0) {
            NoteFailure(directory, strerror(errno));
            return;
        }
        char* slash = strrchr(existing, '/');
        if (slash == 0)
            snprintf(existing, sizeof existing, ".");
        else if (slash == existing)
            existing[1] = 0;
        else
            *slash = 0;
    }
    struct statvfs figures;
    if (!S_ISDIR(info.st_mode)) {
        NoteFailure(directory, strerror(ENOTDIR));
        return;
    }
    if (statvfs(existing, &figures) != 0) {
        NoteFailure(directory, strerror(errno));
        return;
    }
    const char* writable = existing;
    unsigned long block = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
    unsigned long sectors = block / 512 != 0 ? block / 512 : 1;
    if (sectors > 0x8000)
        sectors = 0x8000;
    space->sectorsPerCluster = (uint16_t)sectors;
    space->bytesPerSector = 512;
    uint64_t available = access(writable, W_OK | X_OK) == 0 ? (uint64_t)figures.f_bavail : 0;
    // Scaled to the cluster size given when the blocks are smaller than a
    // sector.
    if (block < 512)
        available = available * block / 512;
    space->availableClusters = available > 0xFFFF ? 0xFFFF : (uint16_t)available;
    uint64_t total = figures.f_blocks;
    space->totalClusters = total > 0xFFFF ? 0xFFFF : (uint16_t)total;
}

// "C:\NAME" names a file in the root of drive C:: only simple names, which
// can never climb out of the directory that stands for it. The directory
// is made for a file to be written (making); a file only looked for or
// read is not there while the directory is missing.
static void ResolvePath(const char* path, ResolvedPath* out, int making = 0) {
    out->kind = PathInvalid;
    out->host[0] = 0;
    if (path[0] != 0 && path[1] == ':') {
        if (path[2] != '\\')
            return;
        const char* name = path + 3;
        if (name[0] == 0 || strchr(name, '\\') != 0 || strchr(name, '/') != 0 ||
            strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            return;
        char letter = path[0];
        if (letter != 'C' && letter != 'c')
            return;
        const char* directory = making ? DriveCDirectory() : DriveCPath();
        if (directory == 0)
            return;
        int written = snprintf(out->host, sizeof out->host, "%s/%s", directory, name);
        if (written > 0 && (size_t)written < sizeof out->host)
            out->kind = PathHost;
        return;
    }
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof out->host)
        return;
    memcpy(out->host, path, length + 1);
    out->kind = PathHost;
}

// A failed host operation leaves its path and reason for the last lines;
// a later success clears them.
static void NoteHostOutcome(FileStream* stream, int succeeded) {
    if (succeeded) {
        ClearFailureNote();
        return;
    }
    NoteFailure(stream->path, errno != 0 ? strerror(errno) : "write failed");
    if (errno == ENOSPC || errno == EDQUOT)
        stream->full = 1;
}

int StreamFull(FileStream* stream) {
    return stream->full;
}

static FileStream* FreeSlot() {
    for (FileStream& slot : Streams)
        if (slot.host == 0)
            return &slot;
    return 0;
}

// Opens by descriptor, because the creation permissions and the close-on-exec and no-follow flags
// are chosen here, then wraps it in a stream. A mode not listed gives null without a failure note.
static FILE* OpenHostFile(const char* path, const char* mode) {
    int flags;
    const char* streamMode = mode;
    mode_t permissions = 0666;
    if (strcmp(mode, "rb") == 0) {
        flags = O_RDONLY;
    } else if (strcmp(mode, "wb") == 0 || strcmp(mode, "w") == 0) {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else if (strcmp(mode, "r+b") == 0) {
        flags = O_RDWR;
    } else if (strcmp(mode, "wbx") == 0) {
        // Never through a file or link that is already there.
        flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        permissions = 0600;
        // The "x" has done its work in the open flags; fdopen gets a plain mode and does not
        // truncate.
        streamMode = "wb";
    } else {
        return 0;
    }
    int fd = open(path, flags | O_CLOEXEC, permissions);
    if (fd < 0) {
        // A name that is taken is no failure: the caller picks another.
        if (errno != EEXIST)
            NoteFailure(path, strerror(errno));
        return 0;
    }
    FILE* file = fdopen(fd, streamMode);
    if (file == 0)
        close(fd);
    return file;
}

void TakeFileSnapshot(const char* path, FileSnapshot* snapshot) {
    struct stat info;
    snapshot->exists = stat(path, &info) == 0;
    snapshot->device = snapshot->exists ? (uint64_t)info.st_dev : 0;
    snapshot->file = snapshot->exists ? (uint64_t)info.st_ino : 0;
    snapshot->changed = snapshot->exists ? (uint64_t)info.st_mtim.tv_sec * 1000000000u +
                                               (uint64_t)info.st_mtim.tv_nsec
                                         : 0;
}

// OpenStream knows this name by its address, so callers must pass this very array; a copy of the
// text would be resolved as an ordinary path.
const char EmbeddedDosProgramName[] = "VAULTIX.EXE (the DOS program built in)";

FileStream* OpenStream(const char* path, const char* mode) {
    FlushConsoleText();
    NoticeBreak();
    FileStream* slot = FreeSlot();
    if (slot == 0)
        return 0;
    if (path == EmbeddedDosProgramName) {
        if (strcmp(mode, "rb") != 0)
            return 0;
        slot->host = fmemopen((void*)EmbeddedDosProgram, EmbeddedDosProgramSize, "rb");
        if (slot->host == 0)
            return 0;
        snprintf(slot->path, sizeof slot->path, "%s", EmbeddedDosProgramName);
        return slot;
    }
    static ResolvedPath resolved;
    ResolvePath(path, &resolved, strcmp(mode, "rb") != 0);
    // The run's first file written (the capture of the floppy) is where
    // the floppy's holders are looked for again: nothing is written yet.
    if (resolved.kind == PathHost && strcmp(mode, "rb") != 0) {
        // A restore into a new image leaves every file in C: as it is.
        if (OutputImage != 0)
            return 0;
        CheckHoldersBeforeWrite(0, 0);
        CheckHoldersBeforeWrite(1, 0);
    }
    if (resolved.kind == PathHost)
        slot->host = OpenHostFile(resolved.host, mode);
    if (slot->host == 0)
        return 0;
    // Without it the stream keeps the C library's buffer of one block.
    setvbuf(slot->host, HostBuffers[slot - Streams], _IOFBF, HostBufferSize);
    slot->full = 0;
    if (strcmp(mode, "rb") != 0 && strcmp(mode, "r+b") != 0)
        NameUnsynced = 1;
    memcpy(slot->path, resolved.host, sizeof slot->path);
    ClearFailureNote();
    return slot;
}

// The streams that the core gives a buffer of its own move whole tracks,
// and move them at places apart (the capture read back 114 sectors behind
// where it is written): here each of those transfers goes to the file in
// one call, as it stands, where a buffer would split it and read ahead of
// it only to drop what it read at the next seek.
int SetStreamBuffer(FileStream* stream, uint8_t*, uint16_t) {
    if (stream->host != 0)
        return setvbuf(stream->host, 0, _IONBF, 0);
    return 0;
}

uint32_t ReadStream(FileStream* stream, void* buffer, uint32_t length) {
    FlushConsoleText();
    NoticeBreak();
    return (uint32_t)fread(buffer, 1, length, stream->host);
}

uint32_t WriteStream(FileStream* stream, const void* buffer, uint32_t length) {
    FlushConsoleText();
    NoticeBreak();
    errno = 0;
    uint32_t written = (uint32_t)fwrite(buffer, 1, length, stream->host);
    NoteHostOutcome(stream, written == length);
    return written;
}

int SeekStream(FileStream* stream, int32_t offset, int origin) {
    NoticeBreak();
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin < SeekFromStart || origin > SeekFromEnd)
        return -1;
    return fseeko(stream->host, offset, whence[origin]) == 0 ? 0 : -1;
}

int32_t StreamPosition32(FileStream* stream) {
    NoticeBreak();
    off_t position = ftello(stream->host);
    return position < 0 || position > INT32_MAX ? -1 : (int32_t)position;
}

void RewindStream(FileStream* stream) {
    NoticeBreak();
    rewind(stream->host);
}

// A file made by this run lasts a power cut only once its directory does:
// the directory's entry for it is made durable with the next sync of a file
// there (the files of C: share one directory), whichever stream makes it.
static int SyncDirectoryOf(const char* path) {
    char directory[PATH_MAX];
    const char* slash = strrchr(path, '/');
    size_t length = slash == 0 ? 0 : (size_t)(slash - path);
    if (length == 0) {
        directory[0] = slash == 0 ? '.' : '/';
        length = 1;
    } else {
        memcpy(directory, path, length);
    }
    directory[length] = 0;
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int result = fsync(fd);
    close(fd);
    return result;
}

int SyncStream(FileStream* stream) {
    FlushConsoleText();
    NoticeBreak();
    errno = 0;
    int result = fflush(stream->host) == 0 && !ferror(stream->host) &&
                         fdatasync(fileno(stream->host)) == 0
                     ? 0
                     : -1;
    if (result == 0 && NameUnsynced) {
        if (SyncDirectoryOf(stream->path) != 0)
            result = -1;
        else
            NameUnsynced = 0;
    }
    NoteHostOutcome(stream, result == 0);
    return result;
}

static int CloseSlot(FileStream* stream) {
    int result = fclose(stream->host) == 0 ? 0 : -1;
    stream->host = 0;
    return result;
}

int CloseStream(FileStream* stream) {
    FlushConsoleText();
    NoticeBreak();
    errno = 0;
    int result = CloseSlot(stream);
    NoteHostOutcome(stream, result == 0);
    return result;
}

void CloseAllStreams() {
    NoticeBreak();
    for (FileStream& slot : Streams)
        if (slot.host != 0)
            CloseSlot(&slot);
}

int DeleteFile(const char* path) {
    FlushConsoleText();
    NoticeBreak();
    static ResolvedPath resolved;
    ResolvePath(path, &resolved);
    if (resolved.kind == PathHost && OutputImage == 0)
        return unlink(resolved.host) == 0 ? 0 : -1;
    return -1;
}

int FileExists(const char* path) {
    NoticeBreak();
    static ResolvedPath resolved;
    ResolvePath(path, &resolved);
    // A dangling link counts: its name is taken all the same.
    struct stat info;
    return resolved.kind == PathHost && lstat(resolved.host, &info) == 0;
}

// A floppy or invalid path comes back as the caller's own pointer; a host path sits in a static
// buffer that the next call overwrites. Resolving a C: path also creates its directory if needed.
const char* HostPathOf(const char* path) {
    static ResolvedPath resolved;
    ResolvePath(path, &resolved);
    return resolved.kind == PathHost ? resolved.host : path;
}

const char* TypedHostPathOf(const char* path) {
    return ShellWord(HostPathOf(path));
}
