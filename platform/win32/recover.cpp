// The run of --recover on Windows: the floppy read once, never written,
// beside other readers only; the image and the report written beside their
// names, made durable, and moved there whole.
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <io.h>
#include <wchar.h>

#include "disk/layout.h"
#include "platform/win32/win32.h"
#include "recover/recover.h"

static uint8_t FloppyCopy[FloppyBytes];
static RecoveryResult Recovery;

static int Fail(const char* name, const char* what, DWORD error) {
    if (error != 0)
        fprintf(stderr, "vaultix: %s: %s (%s)\n", name, what, WindowsReason(error));
    else
        fprintf(stderr, "vaultix: %s: %s\n", name, what);
    return 1;
}

static int ReadAt(HANDLE handle, uint32_t sector, uint8_t* buffer, DWORD length) {
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)sector * SectorSize;
    DWORD done = 0;
    return SetFilePointerEx(handle, at, 0, FILE_BEGIN) && ReadFile(handle, buffer, length, &done, 0) &&
                   done == length
               ? 0
               : -1;
}

// Reads every sector, a track at a time, and sector by sector where a track
// fails; a sector that cannot be read is flagged and reads as zeros. A
// drive takes its transfers in a page-aligned buffer.
static int ReadWholeFloppy(HANDLE handle) {
    uint8_t* track = (uint8_t*)VirtualAlloc(0, SectorsPerTrack * SectorSize,
                                            MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (track == 0)
        return -1;
    memset(UnreadableSector, 0, sizeof UnreadableSector);
    for (uint32_t first = 0; first < DiskSectors; first += SectorsPerTrack) {
        uint8_t* at = FloppyCopy + first * SectorSize;
        if (ReadAt(handle, first, track, SectorsPerTrack * SectorSize) == 0) {
            memcpy(at, track, SectorsPerTrack * SectorSize);
            continue;
        }
        for (uint32_t s = first; s < first + SectorsPerTrack; ++s) {
            uint8_t* sector = FloppyCopy + s * SectorSize;
            if (ReadAt(handle, s, track, SectorSize) == 0) {
                memcpy(sector, track, SectorSize);
            } else {
                memset(sector, 0, SectorSize);
                UnreadableSector[s] = 1;
            }
        }
    }
    VirtualFree(track, 0, MEM_RELEASE);
    return 0;
}

static HANDLE OpenFloppyToRead(const char* path, const char* name) {
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(path, wide, MAX_PATH * 2) != 0)
        return Fail(name, "cannot open", ERROR_FILENAME_EXCED_RANGE), INVALID_HANDLE_VALUE;
    int drive = IsDevicePath(path);
    // Beside other readers only: no run that writes the floppy runs beside.
    HANDLE handle = CreateFileW(wide, GENERIC_READ,
                                drive ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ, 0,
                                OPEN_EXISTING, 0, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        Fail(name, error == ERROR_SHARING_VIOLATION ? "in use by another program" : "cannot open",
             error == ERROR_SHARING_VIOLATION ? 0 : error);
        return INVALID_HANDLE_VALUE;
    }
    if (!drive) {
        LARGE_INTEGER size;
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(handle, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            Fail(name, "neither a floppy image nor a drive", 0);
        } else if (!GetFileSizeEx(handle, &size) || size.QuadPart != FloppyBytes) {
            Fail(name, "not a 1.44MB floppy (not 1,474,560 bytes)", 0);
        } else {
            return handle;
        }
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// The identity of an existing file: its volume and index.
static int FileIdentity(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE handle = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    int known = GetFileInformationByHandle(handle, info) ? 0 : -1;
    CloseHandle(handle);
    return known;
}

static int SameIdentity(const BY_HANDLE_FILE_INFORMATION* a, const BY_HANDLE_FILE_INFORMATION* b) {
    return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber &&
           a->nFileIndexHigh == b->nFileIndexHigh && a->nFileIndexLow == b->nFileIndexLow;
}

// Where an output may go: a new name, or an existing file the user named
// (never a link, a folder, a device, or the floppy itself).
static int CheckOutputPath(const char* path, HANDLE floppy, const char* what) {
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(path, wide, MAX_PATH * 2) != 0)
        return Fail(path, "name too long", 0);
    DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 0 : Fail(path, "cannot examine", error);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Fail(path, what[0] == 'i' ? "the image's name is a link; not followed"
                                         : "the report's name is a link; not followed",
                    0);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Fail(path, "exists and is not a regular file", 0);
    BY_HANDLE_FILE_INFORMATION output, source;
    if (FileIdentity(wide, &output) == 0 && GetFileInformationByHandle(floppy, &source) &&
        SameIdentity(&output, &source))
        return Fail(path, "is the floppy itself: recovery never writes the floppy", 0);
    return 0;
}

static int SameFile(const char* a, const char* b) {
    wchar_t wideA[MAX_PATH * 2], wideB[MAX_PATH * 2], fullA[MAX_PATH * 2], fullB[MAX_PATH * 2];
    if (WidePath(a, wideA, MAX_PATH * 2) != 0 || WidePath(b, wideB, MAX_PATH * 2) != 0)
        return 0;
    BY_HANDLE_FILE_INFORMATION first, second;
    int aThere = FileIdentity(wideA, &first) == 0, bThere = FileIdentity(wideB, &second) == 0;
    if (aThere || bThere)
        return aThere && bThere && SameIdentity(&first, &second);
    // Names compare without case on Windows.
    return GetFullPathNameW(wideA, MAX_PATH * 2, fullA, 0) != 0 &&
           GetFullPathNameW(wideB, MAX_PATH * 2, fullB, 0) != 0 &&
           CompareStringOrdinal(fullA, -1, fullB, -1, TRUE) == CSTR_EQUAL;
}

// A new file beside path, named in temporary, whose stream the caller
// fills; 0 when it could not be made (said).
static FILE* CreateBeside(const char* path, wchar_t* temporary) {
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(path, wide, MAX_PATH * 2) != 0 || wcslen(wide) + 12 >= MAX_PATH * 2)
        return Fail(path, "name too long", 0), (FILE*)0;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        swprintf(temporary, MAX_PATH * 2, L"%ls.%06lu", wide,
                 (unsigned long)((GetTickCount() + attempt * 7919u + GetCurrentProcessId()) %
                                 1000000u));
        HANDLE handle = CreateFileW(temporary, GENERIC_WRITE, 0, 0, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, 0);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            Fail(path, "cannot create", GetLastError());
            return 0;
        }
        int fd = _open_osfhandle((intptr_t)handle, _O_BINARY);
        FILE* file = fd >= 0 ? _fdopen(fd, "wb") : 0;
        if (file == 0) {
            CloseHandle(handle);
            DeleteFileW(temporary);
            Fail(path, "cannot create", ERROR_TOO_MANY_OPEN_FILES);
        }
        return file;
    }
    Fail(path, "cannot create", ERROR_FILE_EXISTS);
    return 0;
}

// Writes out and closes the stream, its data on the medium; 0 on success.
static int FinishFile(FILE* file, const char* path, const wchar_t* temporary) {
    int failed = fflush(file) != 0 || ferror(file) ||
                 !FlushFileBuffers((HANDLE)_get_osfhandle(_fileno(file)));
    DWORD error = GetLastError();
    if (fclose(file) != 0)
        failed = 1;
    if (failed) {
        DeleteFileW(temporary);
        return Fail(path, "cannot write", error);
    }
    return 0;
}

static int MoveInto(const wchar_t* temporary, const char* path) {
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(path, wide, MAX_PATH * 2) != 0 ||
        !MoveFileExW(temporary, wide, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return -1;
    return 0;
}

int RecoverFloppy(const char* floppy, const char* output, const char* report) {
    const char* path = floppy;
    int letter = (floppy[0] | 0x20) == 'a' || (floppy[0] | 0x20) == 'b';
    if (letter && floppy[1] == ':' && floppy[2] == 0)
        path = FloppyPath((uint8_t)((floppy[0] | 0x20) - 'a'), 0);
    HANDLE handle = OpenFloppyToRead(
        path, path == floppy ? floppy : DriveLabel((uint8_t)((floppy[0] | 0x20) - 'a')));
    if (handle == INVALID_HANDLE_VALUE)
        return 1;
    if (CheckOutputPath(output, handle, "image") != 0 ||
        (report != 0 && CheckOutputPath(report, handle, "report") != 0)) {
        CloseHandle(handle);
        return 1;
    }
    if (report != 0 && SameFile(output, report)) {
        Fail(report, "names the same file as the image: the report needs a file of its own", 0);
        CloseHandle(handle);
        return 1;
    }
    int read = ReadWholeFloppy(handle);
    CloseHandle(handle);
    if (read != 0)
        return Fail(floppy, "cannot read", ERROR_NOT_ENOUGH_MEMORY);

    RecoverImage(FloppyCopy, &Recovery);
    if (!Recovery.fileSystemFound) {
        fprintf(stderr, "vaultix: %s: no key makes sectors 1 to 32 a FAT12 file system: not a"
                        " secured floppy, or too full or damaged to recover; nothing"
                        " written\n",
                floppy);
        return 1;
    }
    static wchar_t imageTemporary[MAX_PATH * 2], reportTemporary[MAX_PATH * 2];
    FILE* image = CreateBeside(output, imageTemporary);
    if (image == 0)
        return 1;
    if (fwrite(RecoveredImage, 1, FloppyBytes, image) != FloppyBytes) {
        fclose(image);
        DeleteFileW(imageTemporary);
        return Fail(output, "cannot write", GetLastError());
    }
    if (FinishFile(image, output, imageTemporary) != 0)
        return 1;
    if (report != 0) {
        FILE* text = CreateBeside(report, reportTemporary);
        if (text == 0) {
            DeleteFileW(imageTemporary);
            return 1;
        }
        WriteRecoveryReport(text, floppy, &Recovery, 1);
        if (FinishFile(text, report, reportTemporary) != 0) {
            DeleteFileW(imageTemporary);
            return 1;
        }
    }
    if (MoveInto(imageTemporary, output) != 0) {
        DWORD error = GetLastError();
        DeleteFileW(imageTemporary);
        if (report != 0)
            DeleteFileW(reportTemporary);
        return Fail(output, "cannot write the image", error);
    }
    if (report != 0) {
        if (MoveInto(reportTemporary, report) != 0) {
            DWORD error = GetLastError();
            DeleteFileW(reportTemporary);
            return Fail(report, "cannot write the report (the image is written)", error);
        }
        printf("%s: recovered to %s: %u of %u sectors certain; %s; the report is in %s\n",
               floppy, output, Recovery.certainSectors, (unsigned)CapturedSectors,
               Recovery.volumeFault == 0 ? "the image opens as a 1.44MB FAT12 volume"
                                         : "the image does not open as a FAT12 volume",
               report);
    } else {
        WriteRecoveryReport(stdout, floppy, &Recovery, 0);
        printf(" The image is in %s.\n", output);
    }
    fflush(stdout);
    return Recovery.certainSectors == CapturedSectors && Recovery.volumeFault == 0 ? 0 : 2;
}
