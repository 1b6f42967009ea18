// The floppy's files through one table: the rules of fat/floppyfiles.h.
#include "fat/floppyfiles.h"

#include "disk/disk.h"
#include "fat/ownfiles.h"
#include "frame/frame.h"
#include "platform/platform.h"

// ---------------------------------------------------------------- DOS's kernel
// The file open, and the position its stream stands at: a read or write
// elsewhere seeks first, so that sequential use makes no DOS call more.
static FileStream* KernelFile;
static uint32_t KernelPosition;
static char KernelPath[16];

// "A:\" and the name, with the letter as typed.
static const char* KernelPathOf(char driveLetter, const char* name) {
    KernelPath[0] = driveLetter;
    KernelPath[1] = ':';
    KernelPath[2] = '\\';
    uint8_t at = 3;
    while (*name != 0 && at < sizeof KernelPath - 1)
        KernelPath[at++] = *name++;
    KernelPath[at] = 0;
    return KernelPath;
}

static void KernelFreeSpace(uint8_t drive, DiskFreeSpace* space) {
    GetDiskFreeSpace((uint8_t)(drive + 1), space);
}

static int KernelOpenAs(char driveLetter, const char* name, const char* mode) {
    KernelFile = OpenStream(KernelPathOf(driveLetter, name), mode);
    KernelPosition = 0;
    return KernelFile != 0 ? 0 : -1;
}

static int KernelCreate(char driveLetter, const char* name) {
    return KernelOpenAs(driveLetter, name, "wb");
}

static int KernelOpen(char driveLetter, const char* name, int writable) {
    return KernelOpenAs(driveLetter, name, writable ? "r+b" : "rb");
}

static int KernelExists(char driveLetter, const char* name) {
    return FileExists(KernelPathOf(driveLetter, name));
}

static int KernelSeek(uint32_t position) {
    if (position == KernelPosition)
        return 0;
    if (SeekStream(KernelFile, (int32_t)position, SeekFromStart) != 0)
        return -1;
    KernelPosition = position;
    return 0;
}

static uint32_t KernelRead(uint32_t position, uint8_t* data, uint32_t length, uint32_t) {
    if (KernelSeek(position) != 0)
        return 0;
    uint32_t got = ReadStream(KernelFile, data, length);
    KernelPosition += got;
    return got;
}

static int KernelWrite(uint32_t position, const uint8_t* data, uint32_t length, uint32_t) {
    if (KernelSeek(position) != 0)
        return -1;
    uint32_t written = WriteStream(KernelFile, data, length);
    KernelPosition += written;
    return written == length ? 0 : -1;
}

static int KernelClose() {
    FileStream* file = KernelFile;
    KernelFile = 0;
    return file != 0 ? CloseStream(file) : 0;
}

static int KernelRemove(char driveLetter, const char* name) {
    return DeleteFile(KernelPathOf(driveLetter, name));
}

static int KernelDiscard(char driveLetter, const char* name) {
    int closed = KernelClose();
    return KernelRemove(driveLetter, name) != 0 || closed != 0 ? -1 : 0;
}

// DOS keeps what it keeps of the floppy by itself.
static void KernelHold(int) {}

const FloppyFileServices KernelFloppyFiles = {
    KernelFreeSpace, KernelCreate, KernelOpen,   KernelExists,  KernelRead,
    KernelWrite,     KernelClose,  KernelRemove, KernelDiscard, KernelHold};

// ---------------------------------------------------------------- the program's own
const FloppyFileServices OwnFloppyFiles = {
    OwnFreeSpace,       CreateFatFile, OpenFatFile,   FatFileExists,  ReadFatFileInRoom,
    WriteFatFileInRoom, CloseFatFile,  DeleteFatFile, DiscardFatFile, HoldFatFiles};

static uint8_t OwnFilesChosen;

void ChooseOwnFloppyFiles() {
    OwnFilesChosen = 1;
}

const FloppyFileServices* FloppyFiles() {
    return OwnFilesChosen || DosViewBypassed || !SystemKeepsFloppyFiles() ? &OwnFloppyFiles
                                                                          : &KernelFloppyFiles;
}

void QueryFloppyFreeSpace(uint8_t drive, DiskFreeSpace* space) {
    FloppyFiles()->freeSpace(drive, space);
}

int AwaitVolume(uint8_t drive, int (*seen)(const DiskFreeSpace* space)) {
    PromptReinsert();
    // A break at the prompt is acted on once it is answered.
    StopIfBreakRequested();
    const FloppyFileServices* files = FloppyFiles();
    for (uint8_t shown = 0;; ++shown) {
        // Each look reads the volume afresh, and the one that passes is
        // kept for the caller.
        files->hold(1);
        DiskFreeSpace space;
        files->freeSpace(drive, &space);
        if (seen(&space))
            return 1;
        files->hold(0);
        if (shown == ReinsertRepeats)
            return 0;
        PromptReinsert();
        StopIfBreakRequested();
    }
}
