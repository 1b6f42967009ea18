// The floppies on Windows: A: and B: are the drives Windows calls so (an
// internal or a USB floppy drive, opened as \\.\A:), or image files. A
// drive is locked and dismounted for the run, so that no other program
// writes to it meanwhile; an image is opened for this program alone. Sectors
// move in whole tracks and are made durable at every reset and sync.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "fat/fat12.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/win32/win32.h"

#include <winioctl.h>

enum { TrackBytes = SectorsPerTrack * SectorSize };

static HANDLE Handles[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
static uint8_t IsImage[2];
static uint8_t Locked[2];
// A drive's handle closed for a change of disk, opened again at its next use.
static uint8_t Reopen[2];
static uint8_t Refused[2];
static char DriveLabels[2][MAX_PATH * 4 + 16];
static char RefusalText[MAX_PATH * 4 + 400];
// Transfers go through this page-aligned track, which every drive takes.
static uint8_t* TrackBuffer;

// The floppy behind a drive letter that neither the command line nor a
// variable names: the drive of that letter.
const char* HostFloppyPath(uint8_t drive, const char** source) {
    static char device[2][8];
    snprintf(device[drive & 1], sizeof device[0], "\\\\.\\%c:", 'A' + (drive & 1));
    if (source != 0)
        *source = "the drive Windows calls so";
    return device[drive & 1];
}

const char* FloppyNameOf(char driveLetter) {
    static char name[] = "A:";
    if ((driveLetter == 'A' || driveLetter == 'a') && FloppyOperand != 0)
        return ShellWord(FloppyOperand);
    name[0] = driveLetter;
    return name;
}

const char* DriveLabel(uint8_t drive) {
    drive &= 1;
    const char* path = FloppyPath(drive, 0);
    if (drive == 0 && FloppyOperand != 0)
        snprintf(DriveLabels[drive], sizeof DriveLabels[drive], "%s", path);
    else
        snprintf(DriveLabels[drive], sizeof DriveLabels[drive], "drive %c: %s", 'A' + drive,
                 path);
    return DriveLabels[drive];
}

int IsDevicePath(const char* path) {
    if (path[0] != '\\' || path[1] != '\\' || (path[2] != '.' && path[2] != '?') ||
        path[3] != '\\')
        return 0;
    return path[2] == '.' || (path[4] != 0 && path[5] == ':' && path[6] == 0);
}

static DWORD MoveAt(HANDLE handle, int write, uint32_t offset, uint8_t* buffer, DWORD length) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!SetFilePointerEx(handle, at, 0, FILE_BEGIN))
        return GetLastError();
    DWORD done = 0;
    BOOL moved = write ? WriteFile(handle, buffer, length, &done, 0)
                       : ReadFile(handle, buffer, length, &done, 0);
    if (!moved)
        return GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
    // A drive's medium ends where a read gives nothing.
    return done == length ? 0 : ERROR_SECTOR_NOT_FOUND;
}

static uint8_t* Track() {
    if (TrackBuffer == 0)
        TrackBuffer = (uint8_t*)VirtualAlloc(0, TrackBytes, MEM_COMMIT | MEM_RESERVE,
                                             PAGE_READWRITE);
    return TrackBuffer;
}

// The size of a drive's medium: as the drive tells it, else found by
// reading its last sector and the one after it (the geometry is unknown
// under some systems); -1 when it cannot be told.
static int64_t MediumBytes(HANDLE handle) {
    GET_LENGTH_INFORMATION length;
    DWORD returned;
    if (DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, 0, 0, &length, sizeof length,
                        &returned, 0))
        return length.Length.QuadPart;
    uint8_t* sector = Track();
    if (sector == 0)
        return -1;
    if (MoveAt(handle, 0, 0, sector, SectorSize) != 0)
        return -1;
    if (MoveAt(handle, 0, (DiskSectors - 1) * SectorSize, sector, SectorSize) != 0)
        return 0;
    if (MoveAt(handle, 0, DiskSectors * SectorSize, sector, SectorSize) == 0)
        return (int64_t)(DiskSectors + 1) * SectorSize;
    return (int64_t)DiskSectors * SectorSize;
}

static void Refuse(uint8_t drive, const char* reason, DWORD error) {
    if (error != 0)
        snprintf(RefusalText, sizeof RefusalText, "vaultix: %s: %s (%s)", DriveLabel(drive),
                 reason, WindowsReason(error));
    else
        snprintf(RefusalText, sizeof RefusalText, "vaultix: %s: %s", DriveLabel(drive), reason);
}

// A status report and a restore into a new image only read the floppy.
static int OnlyReads() {
    return StatusWanted != 0 || OutputImage != 0;
}

// Runs of this program on one drive exclude one another by a named object
// of the session, which every run that writes holds until it ends: the
// volume's lock alone does not keep a second run out everywhere (wine's
// drives take any number of locks). 0 when the drive is free for this run.
static int ClaimDriveForRun(const wchar_t* path) {
    wchar_t name[MAX_PATH + 32] = L"Local\\vaultix-drive-";
    size_t at = wcslen(name);
    for (const wchar_t* c = path; *c != 0 && at + 1 < sizeof name / sizeof name[0]; ++c)
        name[at++] = *c == L'\\' ? L'_' : (wchar_t)towupper(*c);
    name[at] = 0;
    if (OnlyReads()) {
        HANDLE held = OpenMutexW(SYNCHRONIZE, FALSE, name);
        if (held == 0)
            return 0;
        CloseHandle(held);
        return -1;
    }
    // Kept open until the process ends.
    HANDLE claim = CreateMutexW(0, FALSE, name);
    if (claim == 0)
        return 0;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(claim);
        return -1;
    }
    return 0;
}

static HANDLE OpenDrive(uint8_t drive, const wchar_t* path) {
    static uint8_t Claimed[2];
    if (!Claimed[drive]) {
        if (ClaimDriveForRun(path) != 0) {
            Refuse(drive, "in use by another run", 0);
            return INVALID_HANDLE_VALUE;
        }
        Claimed[drive] = 1;
    }
    DWORD access = GENERIC_READ | (OnlyReads() ? 0 : GENERIC_WRITE);
    HANDLE handle = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, 0,
                                OPEN_EXISTING, 0, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        Refuse(drive, error == ERROR_NOT_READY ? "no disk in the drive" : "cannot open", error);
        return handle;
    }
    DWORD returned;
    if (!OnlyReads()) {
        // Nobody else writes to the disk while the run holds the lock:
        // Explorer and the other programs see no volume meanwhile.
        if (!DeviceIoControl(handle, FSCTL_LOCK_VOLUME, 0, 0, 0, 0, &returned, 0)) {
            DWORD error = GetLastError();
            CloseHandle(handle);
            Refuse(drive, "in use: files on it are open in another program; close them first",
                   error);
            return INVALID_HANDLE_VALUE;
        }
        Locked[drive] = 1;
        if (!DeviceIoControl(handle, FSCTL_DISMOUNT_VOLUME, 0, 0, 0, 0, &returned, 0)) {
            char note[300];
            snprintf(note, sizeof note, "%s: dismount failed (%s); the lock holds the volume",
                     DriveLabel(drive), WindowsReason(GetLastError()));
            DebugTrace(note);
        }
        SetLastError(0);
        if (!DeviceIoControl(handle, IOCTL_DISK_IS_WRITABLE, 0, 0, 0, 0, &returned, 0) &&
            GetLastError() == ERROR_WRITE_PROTECT) {
            DeviceIoControl(handle, FSCTL_UNLOCK_VOLUME, 0, 0, 0, 0, &returned, 0);
            Locked[drive] = 0;
            CloseHandle(handle);
            Refuse(drive, "the floppy is write-protected", 0);
            return INVALID_HANDLE_VALUE;
        }
    }
    int64_t size = MediumBytes(handle);
    if (size != (int64_t)DiskSectors * SectorSize) {
        if (Locked[drive])
            DeviceIoControl(handle, FSCTL_UNLOCK_VOLUME, 0, 0, 0, 0, &returned, 0);
        Locked[drive] = 0;
        CloseHandle(handle);
        char text[120];
        if (size == -1)
            snprintf(text, sizeof text, "no disk in the drive, or it cannot be read");
        else
            snprintf(text, sizeof text, "not a 1.44MB floppy disk (%lld bytes, not %ld)",
                     (long long)size, (long)DiskSectors * SectorSize);
        Refuse(drive, text, 0);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

static HANDLE OpenImage(uint8_t drive, const wchar_t* path) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        Refuse(drive, "cannot open", GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        Refuse(drive, "neither a floppy image nor a drive", 0);
        return INVALID_HANDLE_VALUE;
    }
    if (!OnlyReads() && (attributes & FILE_ATTRIBUTE_READONLY)) {
        Refuse(drive, "the file is read-only", 0);
        return INVALID_HANDLE_VALUE;
    }
    // A run holds the image alone: the open fails while any other program
    // has it open, and no other can open it until the run ends. A report
    // only reads, beside other readers.
    DWORD access = GENERIC_READ | (OnlyReads() ? 0 : GENERIC_WRITE);
    DWORD share = OnlyReads() ? FILE_SHARE_READ : 0;
    HANDLE handle = CreateFileW(path, access, share, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            Refuse(drive, "in use by another program: close it first", 0);
        else if (error == ERROR_ACCESS_DENIED)
            Refuse(drive, "the file cannot be written", error);
        else
            Refuse(drive, "cannot open", error);
        return INVALID_HANDLE_VALUE;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) {
        Refuse(drive, "cannot examine", GetLastError());
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    if (size.QuadPart != (int64_t)DiskSectors * SectorSize) {
        char text[120];
        snprintf(text, sizeof text, "not a 1.44MB floppy image (%lld bytes, not %ld)",
                 (long long)size.QuadPart, (long)DiskSectors * SectorSize);
        Refuse(drive, text, 0);
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

static HANDLE OpenFloppy(uint8_t drive) {
    const char* path = FloppyPath(drive, 0);
    wchar_t wide[MAX_PATH * 2];
    if (WidePath(path, wide, MAX_PATH * 2) != 0) {
        Refuse(drive, "cannot open", ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    int device = IsDevicePath(path);
    HANDLE handle = device ? OpenDrive(drive, wide) : OpenImage(drive, wide);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    IsImage[drive] = (uint8_t)!device;
    if (OutputImage == 0)
        return handle;
    // Restoring into an image works on a copy of the floppy, a file.
    HANDLE copy = OpenImageCopy(handle, RefusalText, sizeof RefusalText);
    if (copy == INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    else
        IsImage[drive] = 1;
    return copy;
}

HANDLE FloppyHandle(uint8_t drive) {
    if (drive > 1)
        return INVALID_HANDLE_VALUE;
    if (Handles[drive] == INVALID_HANDLE_VALUE && !Refused[drive]) {
        Handles[drive] = OpenFloppy(drive);
        if (Handles[drive] == INVALID_HANDLE_VALUE) {
            Refused[drive] = 1;
            PrintConsoleLine(RefusalText);
        } else {
            Reopen[drive] = 0;
        }
    }
    return Handles[drive];
}

int FloppyDescriptor(uint8_t drive) {
    return FloppyHandle(drive) != INVALID_HANDLE_VALUE ? drive : -1;
}

int FloppyIsImageFile(uint8_t drive) {
    return drive <= 1 && Handles[drive] != INVALID_HANDLE_VALUE && IsImage[drive];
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
    if (Handles[drive] != INVALID_HANDLE_VALUE)
        return 0;
    Handles[drive] = OpenFloppy(drive);
    if (Handles[drive] != INVALID_HANDLE_VALUE)
        return 0;
    Refused[drive] = 1;
    snprintf(message, sizeof message, "\r\n %s\r\n", RefusalText);
    return message;
}

// The run's handles exclude every other writer from its first open on: no
// other program can take the floppy later in the run.
void CheckHoldersBeforeWrite(uint8_t, int) {
}

void CheckHoldersAfterAnswer() {
}

static void CloseFloppy(uint8_t drive) {
    if (Handles[drive] == INVALID_HANDLE_VALUE)
        return;
    FlushFileBuffers(Handles[drive]);
    if (Locked[drive]) {
        DWORD returned;
        DeviceIoControl(Handles[drive], FSCTL_UNLOCK_VOLUME, 0, 0, 0, 0, &returned, 0);
        Locked[drive] = 0;
    }
    CloseHandle(Handles[drive]);
    Handles[drive] = INVALID_HANDLE_VALUE;
}

void ReleaseFloppies() {
    for (uint8_t drive = 0; drive < 2; ++drive)
        CloseFloppy(drive);
}

// Whole transfers only, a track at most at a time: a short or failed one
// is a failure. They address the whole medium, whatever its boot sector
// states.
int TransferSectors(int write, uint8_t drive, uint32_t first, uint32_t count, uint8_t* buffer) {
    if (count == 0 || first >= DiskSectors || count > DiskSectors - first || drive > 1)
        return -1;
    NoteReinsertPrompt(0);
    // A drive whose disk may have been changed is opened again at every
    // try until it opens: a retry after the disk is put in finds it.
    if (Reopen[drive])
        Refused[drive] = 0;
    HANDLE handle = FloppyHandle(drive);
    uint8_t* track = Track();
    if (handle == INVALID_HANDLE_VALUE || track == 0)
        return -1;
    // Restoring into an image: the copy reads as the floppy did, its
    // unreadable sectors included, until they are written.
    if (OutputImage != 0 && !write && ImageCopyUnreadable(first, count)) {
        NoteWindowsFailure(DriveLabel(drive), ERROR_CRC);
        return -1;
    }
    // A write that fails may still have reached the disk.
    if (write)
        FloppyWritten = 1;
    uint32_t written = first, writtenCount = count;
    while (count > 0) {
        uint32_t inTrack = SectorsPerTrack - first % SectorsPerTrack;
        uint32_t piece = count < inTrack ? count : inTrack;
        DWORD bytes = piece * SectorSize;
        if (write)
            memcpy(track, buffer, bytes);
        DWORD error = MoveAt(handle, write, first * SectorSize, track, bytes);
        if (error != 0) {
            NoteWindowsFailure(OutputImage != 0 && write ? OutputImage : DriveLabel(drive), error);
            return -1;
        }
        if (!write)
            memcpy(buffer, track, bytes);
        buffer += bytes;
        first += piece;
        count -= piece;
    }
    if (write && OutputImage != 0)
        NoteImageCopyWritten(written, writtenCount);
    ClearFailureNote();
    return 0;
}

int AbsoluteRead(uint8_t drive, uint16_t count, uint32_t firstSector, void* buffer) {
    return TransferSectors(0, drive, firstSector, count, (uint8_t*)buffer);
}

int AbsoluteWrite(uint8_t drive, uint16_t count, uint32_t firstSector, const void* buffer) {
    return TransferSectors(1, drive, firstSector, count, (uint8_t*)buffer);
}

int SyncDisk(uint8_t drive) {
    HANDLE handle = FloppyHandle(drive);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    if (!FlushFileBuffers(handle)) {
        NoteWindowsFailure(DriveLabel(drive), GetLastError());
        return -1;
    }
    return 0;
}

uint8_t* TransferWindow(uint8_t* area, uint32_t, uint32_t) {
    return area;
}

// Every reset is a durability point, and a drive's disk is read again
// after it: what the BIOS would find.
uint8_t BiosReset(uint8_t drive) {
    if (drive > 1)
        return BiosBadCommand;
    // A drive whose disk may have been changed is opened again at every
    // try until it opens: a retry after the disk is put in finds it.
    if (Reopen[drive])
        Refused[drive] = 0;
    HANDLE handle = FloppyHandle(drive);
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle))
        return BiosNotReady;
    if (!IsImage[drive]) {
        uint8_t probe[SectorSize];
        if (TransferSectors(0, drive, 0, 1, probe) != 0)
            return BiosNotReady;
    }
    return 0;
}

// Read from the floppy's own FAT: Windows' own figures would be those of
// a volume that the run has taken away from it (or, for an image, of the
// disk the image lies on).
void GetDiskFreeSpace(uint8_t drive, DiskFreeSpace* space) {
    NoticeBreak();
    space->sectorsPerCluster = 0xFFFF;
    space->availableClusters = 0;
    space->bytesPerSector = 0;
    space->totalClusters = 0;
    if (drive == 3) {
        GetCaptureFolderSpace(space);
        return;
    }
    if (drive != 1 && drive != 2)
        return;
    uint8_t floppy = (uint8_t)(drive - 1);
    static uint8_t boot[SectorSize];
    static uint8_t fat[FloppyFatMaxSectors * SectorSize];
    FloppyVolume volume;
    if (AbsoluteRead(floppy, 1, 0, boot) != 0)
        return;
    if (ParseFloppyBootSector(boot, &volume) != 0 ||
        AbsoluteRead(floppy, volume.fatUsedSectors, volume.reservedSectors, fat) != 0) {
        if (!FailureNoted())
            NoteFailure(DriveLabel(floppy), "no FAT12 file system");
        return;
    }
    uint16_t available = 0;
    for (uint16_t cluster = 2; cluster < volume.clusters + 2; ++cluster)
        if (FatEntry(fat, cluster) == 0)
            ++available;
    space->sectorsPerCluster = volume.sectorsPerCluster;
    space->availableClusters = available;
    space->bytesPerSector = SectorSize;
    space->totalClusters = volume.clusters;
}

void PrepareForDiskChange() {
    // A drive's disk may be taken out: what was written is flushed, the
    // volume unlocked, and the drive opened and locked again at its next
    // use. An image stays as it is.
    for (uint8_t drive = 0; drive < 2; ++drive) {
        if (Handles[drive] == INVALID_HANDLE_VALUE)
            continue;
        FlushFileBuffers(Handles[drive]);
        if (!IsImage[drive]) {
            CloseFloppy(drive);
            Reopen[drive] = 1;
        }
    }
    static int asked;
    if (RunModeFlag == 'j' && asked++ != 0)
        PrintInColour(ColourYellow, "\r\n The disk in the drive is not the one being secured.\r\n");
    NoteReinsertPrompt(1);
}

int ProgramIsOnDrive(uint8_t drive) {
    // Only the drive itself can hold the program: an image is a file.
    const char* floppy = FloppyPath(drive, 0);
    if (drive > 1 || !IsDevicePath(floppy))
        return 0;
    wchar_t path[MAX_PATH * 2];
    if (OwnProgramPath(path, MAX_PATH * 2) != 0)
        return 0;
    const wchar_t* at = path;
    if (wcsncmp(at, L"\\\\?\\", 4) == 0)
        at += 4;
    return at[0] != 0 && at[1] == ':' && (at[0] | 0x20) == (wchar_t)(floppy[4] | 0x20);
}

int SystemHasFloppyDrive(uint8_t) {
    return 1;
}

// The floppy's volume is locked for the run: the program keeps its files
// itself (fat/), through the same transfers as every other sector.
int SystemKeepsFloppyFiles() {
    return 0;
}

const char HelpFloppyForms[] =
    "FLOPPY: A: or B: (either case): the drive Windows calls so, internal or\n"
    "USB, opened as \\\\.\\A: and locked for the run; or the path of a\n"
    "1,474,560-byte floppy image (floppy.img, C:\\disks\\a.img).\n";
const char HelpEnvironment[] =
    "Environment: VAULTIX_A, VAULTIX_B (the floppy of A:, B:, an image or\n"
    "\\\\.\\X:), VAULTIX_C (the temporary copy's folder; else\n"
    "%LOCALAPPDATA%\\vaultix), NO_COLOR.\n";
const char PathSeparator = '\\';
