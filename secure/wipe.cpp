// The end of securing: the free-space wipe, the self-copy and the closing texts.
#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/ownfiles.h"
#include "disk/layout.h"
#include "state/state.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"

// The pattern buffer and the read-back buffer take the key's storage, which
// the placement already filled with image data.
static uint8_t* const PatternBuffer = KeyBuffer;
static const uint8_t PassFills[] = {'0', '1', '0', 0xF6};

static const char* const WipeFailed = "\r\n Error wiping disk!\r\n";
// Each pass is written in whole sectors: a write that ended inside a sector
// would make the next pass read that sector back before writing over it.
enum { PatternWriteSize = KeyBufferSize / SectorSize * SectorSize };
static const char* const CopyWriteFailed = "\r\n Error writing file!\r\n";
static const char* const UpdateFailed = "\r\n Error updating disk!\r\n";
enum { CopyBlockSize = 16384 };

// "A:" and a name in the root of the floppy, with the letter as typed.
static void FloppyPath(char* path, char driveLetter, const char* name, size_t nameSize) {
    path[0] = driveLetter;
    path[1] = ':';
    path[2] = '\\';
    memcpy(path + 3, name, nameSize);
}

static void WritePattern(FileStream* wipe, uint32_t length) {
    if (WriteStream(wipe, PatternBuffer, length) != length)
        ExitWithMessage(WipeFailed, 1);
}

// The same passes through the program's own file services: each pass
// writes the file from its start, over the clusters of the first.
static void WipeThroughOwnFiles(uint8_t drive, uint32_t freeBytes) {
    if (CreateFatFile(drive, "0.1") != 0)
        ExitWithMessage("\r\n Error opening file!!\r\n", 1);
    for (size_t pass = 0; pass < sizeof PassFills; ++pass) {
        memset(PatternBuffer, PassFills[pass], KeyBufferSize);
        if (WriteFatFile(0, PatternBuffer, PatternWriteSize) != 0 ||
            WriteFatFile(PatternWriteSize, PatternBuffer, freeBytes - PatternWriteSize) != 0)
            ExitWithMessage(WipeFailed, 1);
    }
    if (CloseFatFile() != 0 || DeleteFatFile(drive, "0.1") != 0)
        ExitWithMessage(WipeFailed, 1);
}

void WipeFreeSpace(uint8_t drive, char driveLetter) {
    DiskFreeSpace space;
    QueryFloppyFreeSpace(drive, &space);
    if (space.sectorsPerCluster == 0xFFFF)
        ExitWithMessage("\r\n Error getting free space.\r\n", 1);
    // Any other volume than the fresh StubVolume would let the file reach
    // sectors outside 33 to 114.
    if (!IsStubVolume(&space))
        ExitWithMessage(StubVolumeNotSeen, 1);
    uint32_t freeBytes = FreeBytes(&space);
    if (OwnFloppyFiles) {
        WipeThroughOwnFiles(drive, freeBytes);
        StopIfBreakRequested();
        return;
    }
    char path[8];
    FloppyPath(path, driveLetter, "0.1", 4);
    FileStream* wipe = OpenStream(path, "wb");
    if (wipe == 0)
        ExitWithMessage("\r\n Error opening file!!\r\n", 1);
    for (size_t pass = 0; pass < sizeof PassFills; ++pass) {
        memset(PatternBuffer, PassFills[pass], KeyBufferSize);
        WritePattern(wipe, PatternWriteSize);
        WritePattern(wipe, freeBytes - PatternWriteSize);
        if (pass + 1 < sizeof PassFills)
            RewindStream(wipe);
    }
    if (CloseStream(wipe) != 0 || DeleteFile(path) != 0)
        ExitWithMessage(WipeFailed, 1);
    StopIfBreakRequested();
}

static uint32_t CopyBytes(FileStream* source, FileStream* target, uint32_t length,
                          const char* readFailed) {
    if (ReadStream(source, SectorBuffer, length) != length)
        ExitWithMessage(readFailed, 1);
    if (WriteStream(target, SectorBuffer, length) != length)
        ExitWithMessage(CopyWriteFailed, 1);
    return length;
}

static void SetRestoringFlag(uint8_t drive, const char* target) {
    if (OwnFloppyFiles) {
        const uint8_t restoring = 'J';
        if (OpenFatFile(drive, "VAULTIX.EXE") != 0)
            ExitWithMessage("\r\n Error opening file on floppy!!\r\n", 1);
        if (WriteFatFile(CopyFlagOffset, &restoring, 1) != 0)
            ExitWithMessage(CopyWriteFailed, 1);
        return;
    }
    FileStream* copy = OpenStream(target, "r+b");
    if (copy == 0)
        ExitWithMessage("\r\n Error opening file on floppy!!\r\n", 1);
    if (SeekStream(copy, CopyFlagOffset, SeekFromStart) != 0 ||
        WriteStreamByte(copy, 'J') != 0 || CloseStream(copy) != 0)
        ExitWithMessage(CopyWriteFailed, 1);
    CloseAllStreams();
}

// The blocks compared lie below the part of SectorBuffer that the own file
// services take.
enum { VerifyBlockSize = 8192 };
static_assert((uint32_t)VerifyBlockSize <= (uint32_t)FatWorkOffset,
              "the program's block and the FAT overlap");

// The copy must differ from its source in the flag alone, and there it
// must say restoring: anything else leaves a disk that nothing restores.
static void VerifyCopy(const char* programPath, const char* target, uint8_t drive) {
    FileStream* source = OpenStream(programPath, "rb");
    FileStream* copy = 0;
    if (source == 0 || (OwnFloppyFiles ? OpenFatFile(drive, "VAULTIX.EXE") != 0
                                       : (copy = OpenStream(target, "rb")) == 0))
        ExitWithMessage(CopyWriteFailed, 1);
    uint8_t* copied = KeyBuffer;
    uint32_t position = 0;
    int flagSeen = 0;
    for (;;) {
        uint32_t got = ReadStream(source, SectorBuffer, VerifyBlockSize);
        uint32_t read = OwnFloppyFiles ? ReadFatFile(position, copied, VerifyBlockSize)
                                       : ReadStream(copy, copied, VerifyBlockSize);
        if (read != got)
            ExitWithMessage(CopyWriteFailed, 1);
        if (got == 0)
            break;
        uint32_t flag = CopyFlagOffset;
        if (flag >= position && flag - position < got) {
            if (copied[flag - position] != 'J')
                ExitWithMessage(CopyWriteFailed, 1);
            copied[flag - position] = SectorBuffer[flag - position];
            flagSeen = 1;
        }
        if (memcmp(SectorBuffer, copied, got) != 0)
            ExitWithMessage(CopyWriteFailed, 1);
        position += got;
    }
    if (!flagSeen)
        ExitWithMessage(CopyWriteFailed, 1);
    CloseAllStreams();
}

// The copy through the program's own file services; the flag is set after
// it, as on the other path.
static void CopyThroughOwnFiles(uint8_t drive, FileStream* source, uint32_t size) {
    if (CreateFatFile(drive, "VAULTIX.EXE") != 0)
        ExitWithMessage("\r\n Error creating file!\r\n", 1);
    for (uint32_t copied = 0; copied < size;) {
        uint32_t length = size - copied >= CopyBlockSize ? (uint32_t)CopyBlockSize : size - copied;
        if (ReadStream(source, KeyBuffer, length) != length)
            ExitWithMessage(length == CopyBlockSize ? "\r\n Error reading drive!\r\n"
                                                    : "\r\n Error reading file!\r\n", 1);
        if (WriteFatFile(copied, KeyBuffer, length) != 0)
            ExitWithMessage(CopyWriteFailed, 1);
        copied += length;
    }
    CloseStream(source);
    if (CloseFatFile() != 0)
        ExitWithMessage(CopyWriteFailed, 1);
    CloseAllStreams();
}

static void CopyThroughDos(FileStream* source, const char* target, uint32_t size) {
    FileStream* copy = OpenStream(target, "wb");
    if (copy == 0)
        ExitWithMessage("\r\n Error creating file!\r\n", 1);
    uint32_t copied = 0;
    while (size - copied >= CopyBlockSize)
        copied += CopyBytes(source, copy, CopyBlockSize, "\r\n Error reading drive!\r\n");
    if (copied < size)
        CopyBytes(source, copy, size - copied, "\r\n Error reading file!\r\n");
    CloseStream(source);
    if (CloseStream(copy) != 0)
        ExitWithMessage(CopyWriteFailed, 1);
    CloseAllStreams();
}

void CopyProgramToFloppy(char driveLetter, const char* programPath) {
    PrintStandard("\n Creating VAULTIX.EXE on floppy...\n");
    FileStream* source = OpenStream(programPath, "rb");
    if (source == 0)
        ExitWithMessage("\r\n Error opening file!\r\n", 1);
    char target[16];
    FloppyPath(target, driveLetter, "VAULTIX.EXE", 12);
    SeekStream(source, 0, SeekFromEnd);
    int32_t end = StreamPosition32(source);
    SeekStream(source, 0, SeekFromStart);
    if (end < 0)
        ExitWithMessage("\r\n Error opening file!\r\n", 1);
    uint32_t size = (uint32_t)end;
    uint8_t drive = DriveNumberOf(driveLetter);
    if (OwnFloppyFiles)
        CopyThroughOwnFiles(drive, source, size);
    else
        CopyThroughDos(source, target, size);
    // The flag, written last, is what calls the copy finished: everything
    // before it has to be on the disk first, or a power cut could keep the
    // flag and lose a write of the copy's data or of its FAT.
    if (BiosReset(drive) != 0)
        ExitWithMessage(UpdateFailed, 1);
    SetRestoringFlag(drive, target);
    VerifyCopy(programPath, target, drive);
    // The copy verified, the disk is secure once its writes are durable: a
    // break that came meanwhile ends the run with that said.
    if (BreakRequested()) {
        if (BiosReset(drive) != 0)
            ExitWithMessage(UpdateFailed, 1);
        NoteUnfinished(0, 0);
        ExitWithMessage("\r\n\r\n Control-Break pressed! Stopped once the disk was secure.\r\n", 1);
    }
    HoldBreak(0);
    NoteUnfinished(0, 0);
}

void FinishSecuring(uint8_t drive, char driveLetter) {
    // The reset makes every write before it durable: only then is the disk
    // called secure, and only once what it holds is read back.
    if (BiosReset(drive) != 0)
        ExitWithMessage(UpdateFailed, 1);
    enum { FatSectors = StandardFatCount * StandardFatSectors };
    uint8_t* fats = SectorBuffer + SectorSize;
    if (!BootSectorAsClaimed(drive, SecuredTotalSectors, SectorBuffer) ||
        ReadByBios(drive, FirstFatFirst, FatSectors, fats) != 0 ||
        memcmp(fats, fats + (uint32_t)StandardFatSectors * SectorSize,
               (uint32_t)StandardFatSectors * SectorSize) != 0) {
        NoteUnfinished(SecuringProgramName(), driveLetter);
        ExitWithMessage(ReadBackFailed, 1);
    }
    PrintInColour(ColourWhite, "\r\n The data on your disk has been encrypted and hidden.\r\n");
    PrintText(" To decrypt it, run the VAULTIX.EXE program that was placed\r\n");
    PrintText(" on the disk again. That's all.\r\n");
    PrintInColour(ColourLightCyan, "\r\n The disk is secure.\r\n\r\n");
    ExitWithMessage(" Thank you for using this program by Orlimund.\r\n\r\n", 0);
}
