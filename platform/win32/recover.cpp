// The Windows platform's side of --recover: the floppy opened beside other
// readers only, and the services of the run (RunRecovery): the floppy read
// and closed; the image and the report written beside their names, made
// durable, and moved there.
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <io.h>
#include <wchar.h>

#include "disk/layout.h"
#include "platform/win32/win32.h"
#include "recover/recover.h"

// The floppy being recovered, and the page-aligned track that a drive takes
// its transfers in.
static HANDLE Floppy = INVALID_HANDLE_VALUE;
static uint8_t* Track;

int RecoveryFailure(const char* name, const char* what, int error) {
    if (error != 0)
        fprintf(stderr, "vaultix: %s: %s (%s)\n", name, what, WindowsReason((DWORD)error));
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

int ReadRecoverySectors(uint32_t first, uint16_t count, uint8_t* buffer) {
    if (ReadAt(Floppy, first, Track, (DWORD)count * SectorSize) != 0)
        return -1;
    memcpy(buffer, Track, (size_t)count * SectorSize);
    return 0;
}

void CloseRecoveryFloppy() {
    if (Track != 0)
        VirtualFree(Track, 0, MEM_RELEASE);
    Track = 0;
    CloseHandle(Floppy);
    Floppy = INVALID_HANDLE_VALUE;
}

static HANDLE OpenFloppyToRead(const char* path, const char* name) {
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(path, wide, MAX_PATH * 2) != 0)
        return RecoveryFailure(name, "cannot open", ERROR_FILENAME_EXCED_RANGE),
               INVALID_HANDLE_VALUE;
    int drive = IsDevicePath(path);
    // Beside other readers only: no run that writes the floppy runs beside.
    HANDLE handle = CreateFileW(wide, GENERIC_READ,
                                drive ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ, 0,
                                OPEN_EXISTING, 0, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        RecoveryFailure(name,
                        error == ERROR_SHARING_VIOLATION ? "in use by another program"
                                                         : "cannot open",
                        error == ERROR_SHARING_VIOLATION ? 0 : error);
        return INVALID_HANDLE_VALUE;
    }
    if (!drive) {
        LARGE_INTEGER size;
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(handle, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            RecoveryFailure(name, "neither a floppy image nor a drive", 0);
        } else if (!GetFileSizeEx(handle, &size) || size.QuadPart != FloppyBytes) {
            RecoveryFailure(name, "not a 1.44MB floppy (not 1,474,560 bytes)", 0);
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
int CheckRecoveryOutput(const char* path, const char* what) {
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(path, wide, MAX_PATH * 2) != 0)
        return RecoveryFailure(path, "name too long", 0);
    DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 0 : RecoveryFailure(path, "cannot examine", error);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return RecoveryFailure(path,
                               what[0] == 'i' ? "the image's name is a link; not followed"
                                              : "the report's name is a link; not followed",
                               0);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return RecoveryFailure(path, "exists and is not a regular file", 0);
    BY_HANDLE_FILE_INFORMATION output, source;
    if (FileIdentity(wide, &output) == 0 && GetFileInformationByHandle(Floppy, &source) &&
        SameIdentity(&output, &source))
        return RecoveryFailure(path, "is the floppy itself: recovery never writes the floppy", 0);
    return 0;
}

int SameRecoveryOutput(const char* a, const char* b) {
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
        return RecoveryFailure(path, "name too long", 0), (FILE*)0;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        swprintf(temporary, MAX_PATH * 2, L"%ls.%06lu", wide,
                 (unsigned long)((GetTickCount() + attempt * 7919u + GetCurrentProcessId()) %
                                 1000000u));
        HANDLE handle = CreateFileW(temporary, GENERIC_WRITE, 0, 0, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, 0);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            RecoveryFailure(path, "cannot create", GetLastError());
            return 0;
        }
        int fd = _open_osfhandle((intptr_t)handle, _O_BINARY);
        FILE* file = fd >= 0 ? _fdopen(fd, "wb") : 0;
        if (file == 0) {
            CloseHandle(handle);
            DeleteFileW(temporary);
            RecoveryFailure(path, "cannot create", ERROR_TOO_MANY_OPEN_FILES);
        }
        return file;
    }
    RecoveryFailure(path, "cannot create", ERROR_FILE_EXISTS);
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
        return RecoveryFailure(path, "cannot write", error);
    }
    return 0;
}

// The temporary names of the outputs written, by RecoveryOutput.
static wchar_t Temporary[2][MAX_PATH * 2];

int WriteRecoveryOutput(int which, const char* path, const char* floppy,
                        const RecoveryResult* result) {
    FILE* file = CreateBeside(path, Temporary[which]);
    if (file == 0)
        return 1;
    if (which == RecoveryReportOutput) {
        WriteRecoveryReport(file, floppy, result, 1);
    } else if (fwrite(RecoveredImage, 1, FloppyBytes, file) != FloppyBytes) {
        fclose(file);
        DeleteFileW(Temporary[which]);
        return RecoveryFailure(path, "cannot write", GetLastError());
    }
    return FinishFile(file, path, Temporary[which]);
}

int MoveRecoveryOutput(int which, const char* path, int* error) {
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(path, wide, MAX_PATH * 2) == 0 &&
        MoveFileExW(Temporary[which], wide, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    *error = (int)GetLastError();
    return -1;
}

void DiscardRecoveryOutput(int which) {
    DeleteFileW(Temporary[which]);
}

int RecoverFloppy(const char* floppy, const char* output, const char* report) {
    const char* path = floppy;
    int letter = (floppy[0] | 0x20) == 'a' || (floppy[0] | 0x20) == 'b';
    if (letter && floppy[1] == ':' && floppy[2] == 0)
        path = FloppyPath((uint8_t)((floppy[0] | 0x20) - 'a'), 0);
    Floppy = OpenFloppyToRead(
        path, path == floppy ? floppy : DriveLabel((uint8_t)((floppy[0] | 0x20) - 'a')));
    if (Floppy == INVALID_HANDLE_VALUE)
        return 1;
    Track = (uint8_t*)VirtualAlloc(0, SectorsPerTrack * SectorSize, MEM_COMMIT | MEM_RESERVE,
                                   PAGE_READWRITE);
    if (Track == 0) {
        CloseRecoveryFloppy();
        return RecoveryFailure(floppy, "cannot read", ERROR_NOT_ENOUGH_MEMORY);
    }
    return RunRecovery(floppy, output, report);
}
