// Buffered file streams on Windows: "C:\NAME" is a file in the folder that
// stands for drive C: (%LOCALAPPDATA%\vaultix, or VAULTIX_C), other paths
// are the system's own, and the floppy's files are the core's (the floppy's
// volume stays locked for the run).
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/win32/win32.h"

struct FileStream {
    FILE* host;
    // The DOS program carried inside, read where it lies in memory.
    const uint8_t* memory;
    uint32_t memorySize;
    uint32_t memoryAt;
    uint8_t full;  // a write, sync or close found no room
    char path[MAX_PATH * 4];
};

enum { StreamSlots = 8 };
static FileStream Streams[StreamSlots];

// ---------------------------------------------------------------- drive C:
static char CapturePathBuffer[MAX_PATH * 4];

// The folder that stands for the root of drive C:, or 0 (noted) when there
// is none to take.
static const char* DriveCPath() {
    const char* chosen = getenv("VAULTIX_C");
    int written = -1;
    if (chosen != 0 && chosen[0] != 0) {
        written = snprintf(CapturePathBuffer, sizeof CapturePathBuffer, "%s", chosen);
    } else {
        wchar_t local[MAX_PATH];
        DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
        char narrow[MAX_PATH * 4];
        if (length > 0 && length < MAX_PATH && NarrowText(local, narrow, sizeof narrow) == 0)
            written = snprintf(CapturePathBuffer, sizeof CapturePathBuffer, "%s\\vaultix",
                               narrow);
    }
    if (written <= 0 || (size_t)written >= sizeof CapturePathBuffer) {
        NoteFailure("drive C:", "set VAULTIX_C");
        CapturePathBuffer[0] = 0;
        return 0;
    }
    // Without a separator at its end, the names join it with one.
    size_t end = strlen(CapturePathBuffer);
    while (end > 1 && (CapturePathBuffer[end - 1] == '\\' || CapturePathBuffer[end - 1] == '/') &&
           CapturePathBuffer[end - 2] != ':')
        CapturePathBuffer[--end] = 0;
    return CapturePathBuffer;
}

static int IsSeparator(char c) {
    return c == '\\' || c == '/';
}

static int IsFolder(const wchar_t* path) {
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates each missing folder of the path.
static int MakeFolders(const char* path) {
    char partial[MAX_PATH * 4];
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof partial)
        return -1;
    memcpy(partial, path, length + 1);
    for (size_t i = 1; i <= length; ++i) {
        if (!IsSeparator(partial[i]) && partial[i] != 0)
            continue;
        // Not the drive's root, nor a part of a \\server\share prefix.
        if (i > 0 && partial[i - 1] == ':')
            continue;
        char kept = partial[i];
        partial[i] = 0;
        wchar_t wide[MAX_PATH];
        if (partial[0] != 0 && WidePath(partial, wide, MAX_PATH) == 0 && !IsFolder(wide) &&
            !CreateDirectoryW(wide, 0) && GetLastError() != ERROR_ALREADY_EXISTS &&
            !(partial[0] == '\\' && partial[1] == '\\'))
            return -1;
        partial[i] = kept;
    }
    wchar_t wide[MAX_PATH];
    return WidePath(path, wide, MAX_PATH) == 0 && IsFolder(wide) ? 0 : -1;
}

static const char* DriveCFolder() {
    const char* folder = DriveCPath();
    if (folder == 0)
        return 0;
    if (MakeFolders(folder) != 0) {
        NoteWindowsFailure(folder, GetLastError() != 0 ? GetLastError() : ERROR_PATH_NOT_FOUND);
        return 0;
    }
    return folder;
}

// The free space of the capture folder, in the clusters of its volume: no
// room at all where it cannot be written. A folder not made yet is made at
// the capture, so until then its nearest existing parent stands for it.
void GetCaptureFolderSpace(DiskFreeSpace* space) {
    const char* folder = DriveCPath();
    if (folder == 0)
        return;
    char existing[MAX_PATH * 4];
    snprintf(existing, sizeof existing, "%s", folder);
    wchar_t wide[MAX_PATH];
    for (;;) {
        if (WidePath(existing, wide, MAX_PATH) != 0) {
            NoteWindowsFailure(folder, ERROR_FILENAME_EXCED_RANGE);
            return;
        }
        if (IsFolder(wide))
            break;
        DWORD attributes = GetFileAttributesW(wide);
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            NoteWindowsFailure(folder, ERROR_DIRECTORY);
            return;
        }
        char* cut = 0;
        for (char* c = existing; *c != 0; ++c)
            if (IsSeparator(*c))
                cut = c;
        if (cut == 0) {
            snprintf(existing, sizeof existing, ".");
            continue;
        }
        if (cut == existing || cut[-1] == ':')
            cut[1] = 0;
        else
            *cut = 0;
        if (strcmp(existing, ".") == 0 && !IsFolder(L".")) {
            NoteWindowsFailure(folder, ERROR_PATH_NOT_FOUND);
            return;
        }
    }
    ULARGE_INTEGER available, total, free;
    if (!GetDiskFreeSpaceExW(wide, &available, &total, &free)) {
        NoteWindowsFailure(folder, GetLastError());
        return;
    }
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters, clusters;
    // The volume's cluster size where the system tells it (of the drive or
    // share the folder lies on), else 4 KB.
    uint64_t clusterBytes = 4096;
    wchar_t root[MAX_PATH];
    wchar_t full[MAX_PATH];
    if (GetFullPathNameW(wide, MAX_PATH, full, 0) != 0 &&
        GetVolumePathNameW(full, root, MAX_PATH) &&
        GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) &&
        sectorsPerCluster * bytesPerSector >= 512)
        clusterBytes = (uint64_t)sectorsPerCluster * bytesPerSector;
    uint64_t sectors = clusterBytes / 512;
    if (sectors > 0x8000)
        sectors = 0x8000;
    clusterBytes = sectors * 512;
    space->sectorsPerCluster = (uint16_t)sectors;
    space->bytesPerSector = 512;
    uint64_t room = available.QuadPart / clusterBytes;
    uint64_t all = total.QuadPart / clusterBytes;
    space->availableClusters = room > 0xFFFF ? 0xFFFF : (uint16_t)room;
    space->totalClusters = all > 0xFFFF ? 0xFFFF : (uint16_t)all;
}

// ---------------------------------------------------------------- paths
enum PathKind { PathInvalid, PathHost, PathFloppy, PathOwnProgram };

struct ResolvedPath {
    PathKind kind;
    char host[MAX_PATH * 4];
};

// "X:\NAME" names a file in the root of a drive: only simple names, which
// can never climb out of the folder that stands for it.
static void ResolvePath(const char* path, ResolvedPath* out) {
    out->kind = PathInvalid;
    out->host[0] = 0;
    if (strcmp(path, OwnProgramName) == 0) {
        out->kind = PathOwnProgram;
        snprintf(out->host, sizeof out->host, "%s", path);
        return;
    }
    char letter = (char)(path[0] | 0x20);
    if (path[0] != 0 && path[1] == ':' && path[2] == '\\' &&
        (letter == 'a' || letter == 'b' || letter == 'c')) {
        const char* name = path + 3;
        if (name[0] == 0 || strchr(name, '\\') != 0 || strchr(name, '/') != 0 ||
            strchr(name, ':') != 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            return;
        if (letter != 'c') {
            // The floppy's volume is locked: only the core's own files
            // reach what it holds.
            out->kind = PathFloppy;
            return;
        }
        const char* folder = DriveCFolder();
        if (folder == 0)
            return;
        int written = snprintf(out->host, sizeof out->host, "%s%s%s", folder,
                               IsSeparator(folder[strlen(folder) - 1]) ? "" : "\\", name);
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

static void NoteHostOutcome(FileStream* stream, int succeeded, DWORD error) {
    if (succeeded) {
        ClearFailureNote();
        return;
    }
    if (error == 0)
        error = errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
    NoteWindowsFailure(stream->path, error);
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || errno == ENOSPC)
        stream->full = 1;
}

int StreamFull(FileStream* stream) {
    return stream->full;
}

static FileStream* FreeSlot() {
    for (FileStream& slot : Streams)
        if (slot.host == 0 && slot.memory == 0)
            return &slot;
    return 0;
}

// The file through a Win32 handle, so that "wbx" never opens a file that is
// there already; the stream buffers it.
static FILE* OpenHostFile(const wchar_t* path, const char* notedPath, const char* mode) {
    DWORD access, disposition, attributes = FILE_ATTRIBUTE_NORMAL;
    const char* streamMode;
    int flags;
    if (strcmp(mode, "rb") == 0) {
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
        streamMode = "rb";
        flags = _O_RDONLY | _O_BINARY;
    } else if (strcmp(mode, "wb") == 0 || strcmp(mode, "w") == 0) {
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        streamMode = mode[1] == 'b' ? "wb" : "w";
        flags = mode[1] == 'b' ? _O_WRONLY | _O_BINARY : _O_WRONLY | _O_TEXT;
    } else if (strcmp(mode, "r+b") == 0) {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_EXISTING;
        streamMode = "r+b";
        flags = _O_RDWR | _O_BINARY;
    } else if (strcmp(mode, "wbx") == 0) {
        // Never through a file or link that is already there.
        access = GENERIC_WRITE;
        disposition = CREATE_NEW;
        streamMode = "wb";
        flags = _O_WRONLY | _O_BINARY;
    } else {
        return 0;
    }
    // Shared as files are on the other systems: the run reads its capture
    // through a second stream while the first still writes it, and cuts and
    // deletes files that it may still hold open.
    HANDLE handle = CreateFileW(path, access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0,
                                disposition,
                                attributes | (disposition == CREATE_NEW
                                                  ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                                0);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // A name that is taken is no failure: the caller picks another.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            NoteWindowsFailure(notedPath, error);
        return 0;
    }
    int fd = _open_osfhandle((intptr_t)handle, flags);
    if (fd < 0) {
        CloseHandle(handle);
        return 0;
    }
    FILE* file = _fdopen(fd, streamMode);
    if (file == 0)
        _close(fd);
    return file;
}

const char EmbeddedDosProgramName[] = "VAULTIX.EXE (the DOS program built in)";

FileStream* OpenStream(const char* path, const char* mode) {
    NoticeBreak();
    FileStream* slot = FreeSlot();
    if (slot == 0)
        return 0;
    slot->full = 0;
    if (path == EmbeddedDosProgramName) {
        if (strcmp(mode, "rb") != 0)
            return 0;
        slot->memory = EmbeddedDosProgram;
        slot->memorySize = EmbeddedDosProgramSize;
        slot->memoryAt = 0;
        snprintf(slot->path, sizeof slot->path, "%s", EmbeddedDosProgramName);
        return slot;
    }
    static ResolvedPath resolved;
    ResolvePath(path, &resolved);
    wchar_t wide[MAX_PATH * 2];
    if (resolved.kind == PathOwnProgram) {
        if (strcmp(mode, "rb") != 0 || OwnProgramPath(wide, MAX_PATH * 2) != 0)
            return 0;
        slot->host = OpenHostFile(wide, "the program's own file", mode);
    } else if (resolved.kind == PathHost) {
        // A restore into a new image leaves every file in C: as it is.
        if (OutputImage != 0 && strcmp(mode, "rb") != 0)
            return 0;
        if (WidePath(resolved.host, wide, MAX_PATH * 2) != 0) {
            NoteWindowsFailure(resolved.host, ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        slot->host = OpenHostFile(wide, resolved.host, mode);
    }
    if (slot->host == 0)
        return 0;
    snprintf(slot->path, sizeof slot->path, "%s", resolved.host);
    ClearFailureNote();
    return slot;
}

int SetStreamBuffer(FileStream* stream, uint8_t* buffer, uint16_t size) {
    if (stream->memory != 0)
        return 0;
    return setvbuf(stream->host, (char*)buffer, _IOFBF, size);
}

uint32_t ReadStream(FileStream* stream, void* buffer, uint32_t length) {
    NoticeBreak();
    if (stream->memory != 0) {
        uint32_t left = stream->memorySize - stream->memoryAt;
        uint32_t count = length < left ? length : left;
        memcpy(buffer, stream->memory + stream->memoryAt, count);
        stream->memoryAt += count;
        return count;
    }
    return (uint32_t)fread(buffer, 1, length, stream->host);
}

uint32_t WriteStream(FileStream* stream, const void* buffer, uint32_t length) {
    NoticeBreak();
    if (stream->memory != 0)
        return 0;
    errno = 0;
    SetLastError(0);
    uint32_t written = (uint32_t)fwrite(buffer, 1, length, stream->host);
    NoteHostOutcome(stream, written == length, GetLastError());
    return written;
}

int SeekStream(FileStream* stream, int32_t offset, int origin) {
    NoticeBreak();
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin < SeekFromStart || origin > SeekFromEnd)
        return -1;
    if (stream->memory != 0) {
        int64_t base = origin == SeekFromStart ? 0
                       : origin == SeekFromCurrent ? stream->memoryAt : stream->memorySize;
        int64_t at = base + offset;
        if (at < 0 || at > stream->memorySize)
            return -1;
        stream->memoryAt = (uint32_t)at;
        return 0;
    }
    return _fseeki64(stream->host, offset, whence[origin]) == 0 ? 0 : -1;
}

int32_t StreamPosition32(FileStream* stream) {
    NoticeBreak();
    if (stream->memory != 0)
        return (int32_t)stream->memoryAt;
    __int64 position = _ftelli64(stream->host);
    return position < 0 || position > 0x7FFFFFFF ? -1 : (int32_t)position;
}

void RewindStream(FileStream* stream) {
    NoticeBreak();
    if (stream->memory != 0)
        stream->memoryAt = 0;
    else
        rewind(stream->host);
}

int SyncStream(FileStream* stream) {
    NoticeBreak();
    if (stream->memory != 0)
        return -1;
    errno = 0;
    SetLastError(0);
    int result = -1;
    if (fflush(stream->host) == 0 && !ferror(stream->host)) {
        HANDLE handle = (HANDLE)_get_osfhandle(_fileno(stream->host));
        result = FlushFileBuffers(handle) ? 0 : -1;
    }
    NoteHostOutcome(stream, result == 0, GetLastError());
    return result;
}

static int CloseSlot(FileStream* stream) {
    int result = stream->memory != 0 ? 0 : fclose(stream->host) == 0 ? 0 : -1;
    stream->host = 0;
    stream->memory = 0;
    return result;
}

int CloseStream(FileStream* stream) {
    NoticeBreak();
    int host = stream->host != 0;
    errno = 0;
    SetLastError(0);
    int result = CloseSlot(stream);
    if (host)
        NoteHostOutcome(stream, result == 0, GetLastError());
    return result;
}

void CloseAllStreams() {
    NoticeBreak();
    for (FileStream& slot : Streams)
        if (slot.host != 0 || slot.memory != 0)
            CloseSlot(&slot);
}

int DeleteFile(const char* path) {
    NoticeBreak();
    static ResolvedPath resolved;
    ResolvePath(path, &resolved);
    wchar_t wide[MAX_PATH * 2];
    if (resolved.kind != PathHost || OutputImage != 0 ||
        WidePath(resolved.host, wide, MAX_PATH * 2) != 0)
        return -1;
    return DeleteFileW(wide) ? 0 : -1;
}

int FileExists(const char* path) {
    NoticeBreak();
    static ResolvedPath resolved;
    ResolvePath(path, &resolved);
    wchar_t wide[MAX_PATH * 2];
    if (resolved.kind != PathHost || WidePath(resolved.host, wide, MAX_PATH * 2) != 0)
        return 0;
    // A link that leads nowhere counts: its name is taken all the same.
    return GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES ||
           GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION;
}

const char* HostPathOf(const char* path) {
    static ResolvedPath resolved;
    ResolvePath(path, &resolved);
    return resolved.kind == PathHost ? resolved.host : path;
}

const char* TypedHostPathOf(const char* path) {
    return ShellWord(HostPathOf(path));
}

// A path as the command prompt takes it back: in double quotes where it
// holds a space or a character that the prompt reads.
const char* ShellWord(const char* path) {
    static char word[MAX_PATH * 4 + 8];
    int plain = path[0] != 0 && strpbrk(path, " \t&|<>^()%!,;=\"'`") == 0;
    if (plain) {
        snprintf(word, sizeof word, "%s", path);
        return word;
    }
    size_t at = 0;
    word[at++] = '"';
    for (const char* c = path; *c != 0 && at + 3 < sizeof word; ++c)
        if (*c != '"')
            word[at++] = *c;
    word[at++] = '"';
    word[at] = 0;
    return word;
}

void TakeFileSnapshot(const char* path, FileSnapshot* snapshot) {
    memset(snapshot, 0, sizeof *snapshot);
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(path, wide, MAX_PATH * 2) != 0)
        return;
    HANDLE handle = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
        snapshot->exists = 1;
        snapshot->device = info.dwVolumeSerialNumber;
        snapshot->file = (uint64_t)info.nFileIndexHigh << 32 | info.nFileIndexLow;
        snapshot->changed = (uint64_t)info.ftLastWriteTime.dwHighDateTime << 32 |
                            info.ftLastWriteTime.dwLowDateTime;
    }
    CloseHandle(handle);
}
