// Restoring into a new image (vaultix-restore FLOPPY --output IMAGE): the
// floppy is opened to read only, beside other readers, and copied once into
// a new file beside IMAGE. Restoring then runs on that copy exactly as it
// runs on a floppy, and the copy takes IMAGE's name only once restoring has
// read it back and found it right. Neither the floppy nor the captures in
// C: are written; a run that ends otherwise leaves no file.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "disk/layout.h"
#include "platform/win32/win32.h"

const char* OutputImage;

static HANDLE FloppyKept = INVALID_HANDLE_VALUE;
static HANDLE Copy = INVALID_HANDLE_VALUE;
static wchar_t Temporary[MAX_PATH * 2];
static uint8_t Moved;
// The floppy's sectors that could not be read: reading one from the copy
// fails, as reading it from the floppy would, until restoring writes it.
static uint8_t Unreadable[DiskSectors];

const char* RestoreImageName() {
    return OutputImage;
}

static int SameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION first, second;
    return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

static HANDLE OpenToLookAt(const char* path) {
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(path, wide, MAX_PATH * 2) != 0)
        return INVALID_HANDLE_VALUE;
    return CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       0);
}

const char* CheckOutputImageName(const char* floppyPath) {
    static char refusal[MAX_PATH * 4 + 120];
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(OutputImage, wide, MAX_PATH * 2) != 0) {
        snprintf(refusal, sizeof refusal, "%s: name too long", OutputImage);
        return refusal;
    }
    if (GetFileAttributesW(wide) == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return 0;
        snprintf(refusal, sizeof refusal, "%s: cannot examine (%s)", OutputImage,
                 WindowsReason(error));
        return refusal;
    }
    // The image is a new file: a name in use may hold something of value,
    // and the floppy itself is never written.
    HANDLE image = OpenToLookAt(OutputImage);
    HANDLE floppy = OpenToLookAt(floppyPath);
    int same = image != INVALID_HANDLE_VALUE && floppy != INVALID_HANDLE_VALUE &&
               SameFile(image, floppy);
    if (image != INVALID_HANDLE_VALUE)
        CloseHandle(image);
    if (floppy != INVALID_HANDLE_VALUE)
        CloseHandle(floppy);
    if (same)
        snprintf(refusal, sizeof refusal,
                 "%s: is the floppy itself: restoring into an image never writes the floppy",
                 OutputImage);
    else
        snprintf(refusal, sizeof refusal,
                 "%s: exists: restoring into an image writes a new file only", OutputImage);
    return refusal;
}

static int MoveAt(HANDLE handle, int write, uint32_t sector, uint8_t* data, DWORD length) {
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)sector * SectorSize;
    DWORD done = 0;
    if (!SetFilePointerEx(handle, at, 0, FILE_BEGIN))
        return -1;
    BOOL moved = write ? WriteFile(handle, data, length, &done, 0)
                       : ReadFile(handle, data, length, &done, 0);
    return moved && done == length ? 0 : -1;
}

// Copies the floppy a track at a time, sector by sector where a track
// fails; a sector that cannot be read is zeros in the copy and noted. A
// drive takes its transfers in a page-aligned buffer.
static int CopyFloppy(HANDLE floppy, HANDLE copy) {
    uint8_t* track = (uint8_t*)VirtualAlloc(0, SectorsPerTrack * SectorSize,
                                            MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (track == 0)
        return -1;
    int result = 0;
    for (uint32_t first = 0; first < DiskSectors && result == 0; first += SectorsPerTrack) {
        if (MoveAt(floppy, 0, first, track, SectorsPerTrack * SectorSize) != 0) {
            for (uint32_t s = 0; s < SectorsPerTrack; ++s) {
                uint8_t* sector = track + s * SectorSize;
                if (MoveAt(floppy, 0, first + s, sector, SectorSize) != 0) {
                    memset(sector, 0, SectorSize);
                    Unreadable[first + s] = 1;
                }
            }
        }
        result = MoveAt(copy, 1, first, track, SectorsPerTrack * SectorSize);
    }
    VirtualFree(track, 0, MEM_RELEASE);
    return result;
}

HANDLE OpenImageCopy(HANDLE floppy, char* refusal, size_t size) {
    if (Copy != INVALID_HANDLE_VALUE) {
        snprintf(refusal, size, "vaultix: %s: takes the image of one floppy only", OutputImage);
        return INVALID_HANDLE_VALUE;
    }
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(OutputImage, wide, MAX_PATH * 2) != 0 || wcslen(wide) + 12 >= MAX_PATH * 2) {
        snprintf(refusal, size, "vaultix: %s: name too long", OutputImage);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE copy = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0; attempt < 100 && copy == INVALID_HANDLE_VALUE; ++attempt) {
        swprintf(Temporary, MAX_PATH * 2, L"%ls.%06lu", wide,
                 (unsigned long)((GetTickCount() + attempt * 7919u + GetCurrentProcessId()) %
                                 1000000u));
        // Held for this program alone, and moved and removed through its
        // own handle.
        copy = CreateFileW(Temporary, GENERIC_READ | GENERIC_WRITE | DELETE, 0, 0, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, 0);
        error = GetLastError();
        if (copy == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS)
            break;
    }
    if (copy == INVALID_HANDLE_VALUE) {
        snprintf(refusal, size, "vaultix: %s: cannot create (%s)", OutputImage,
                 WindowsReason(error));
        Temporary[0] = 0;
        return INVALID_HANDLE_VALUE;
    }
    if (CopyFloppy(floppy, copy) != 0) {
        snprintf(refusal, size, "vaultix: %s: cannot write (%s)", OutputImage,
                 WindowsReason(GetLastError()));
        CloseHandle(copy);
        DeleteFileW(Temporary);
        Temporary[0] = 0;
        return INVALID_HANDLE_VALUE;
    }
    FloppyKept = floppy;
    Copy = copy;
    return copy;
}

int ImageCopyUnreadable(uint32_t first, uint32_t count) {
    int unreadable = 0;
    for (uint32_t s = first; s < first + count && s < DiskSectors; ++s) {
        if (!Unreadable[s])
            continue;
        // Read from the floppy again, as a retry of the floppy itself
        // would read it.
        uint8_t* sector = (uint8_t*)VirtualAlloc(0, SectorSize, MEM_COMMIT | MEM_RESERVE,
                                                 PAGE_READWRITE);
        if (sector != 0 && MoveAt(FloppyKept, 0, s, sector, SectorSize) == 0 &&
            MoveAt(Copy, 1, s, sector, SectorSize) == 0)
            Unreadable[s] = 0;
        else
            unreadable = 1;
        if (sector != 0)
            VirtualFree(sector, 0, MEM_RELEASE);
    }
    return unreadable;
}

void NoteImageCopyWritten(uint32_t first, uint32_t count) {
    for (uint32_t s = first; s < first + count && s < DiskSectors; ++s)
        Unreadable[s] = 0;
}

// Gives the copy a new name through its handle, never over a file of that
// name; 0 on success, else the system's error.
static DWORD RenameCopy(const wchar_t* name) {
    wchar_t full[MAX_PATH * 2];
    DWORD length = GetFullPathNameW(name, MAX_PATH * 2, full, 0);
    if (length == 0 || length >= MAX_PATH * 2)
        return ERROR_FILENAME_EXCED_RANGE;
    static uint8_t room[sizeof(FILE_RENAME_INFO) + MAX_PATH * 2 * sizeof(wchar_t)];
    FILE_RENAME_INFO* rename = (FILE_RENAME_INFO*)room;
    memset(room, 0, sizeof room);
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = 0;
    rename->FileNameLength = length * sizeof(wchar_t);
    memcpy(rename->FileName, full, length * sizeof(wchar_t));
    if (!SetFileInformationByHandle(Copy, FileRenameInfo, rename,
                                    (DWORD)(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t))))
        return GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
    return 0;
}

// The copy takes IMAGE's name whole and durable, never over a file that
// came to that name meanwhile, and the name is looked at again.
const char* KeepWrittenDisk(uint8_t) {
    if (OutputImage == 0)
        return 0;
    const char* what = "cannot write the image";
    DWORD error = 0;
    wchar_t wide[MAX_PATH * 2];
    if (Copy == INVALID_HANDLE_VALUE || !FlushFileBuffers(Copy)) {
        error = Copy == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError();
    } else if (WidePath(OutputImage, wide, MAX_PATH * 2) != 0) {
        error = ERROR_FILENAME_EXCED_RANGE;
    } else if ((error = RenameCopy(wide)) != 0) {
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            what = "came to exist during the run: the image is not written over it";
            error = 0;
        }
    } else {
        Moved = 1;
        Temporary[0] = 0;
        HANDLE named = OpenToLookAt(OutputImage);
        LARGE_INTEGER length;
        if (named == INVALID_HANDLE_VALUE)
            error = GetLastError();
        else if (!SameFile(named, Copy) || !GetFileSizeEx(named, &length) ||
                 length.QuadPart != (LONGLONG)DiskSectors * SectorSize)
            what = "changed as it was written";
        else
            what = 0;
        if (named != INVALID_HANDLE_VALUE)
            CloseHandle(named);
    }
    if (what == 0)
        return 0;
    return ImageNotKept(what, error != 0 ? WindowsReason(error) : 0);
}

// At the run's end: a run that failed leaves no file of its own (the copy
// goes, under whichever name it has), and one that would end as done
// without its image moved into place fails. The floppy layer closes the
// copy's handle with the floppies.
uint8_t EndImageCopy(uint8_t code) {
    if (OutputImage == 0)
        return code;
    if (code == 0 && !Moved) {
        NoteImageNotWritten();
        code = 1;
    }
    if (code != 0 && Copy != INVALID_HANDLE_VALUE) {
        FILE_DISPOSITION_INFO gone = {TRUE};
        SetFileInformationByHandle(Copy, FileDispositionInfo, &gone, sizeof gone);
    }
    if (FloppyKept != INVALID_HANDLE_VALUE)
        CloseHandle(FloppyKept);
    FloppyKept = INVALID_HANDLE_VALUE;
    return code;
}
