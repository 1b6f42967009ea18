// The end of securing: the free-space wipe, the self-copy and the closing texts.
#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/floppyfiles.h"
#include "fat/ownfiles.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"
#include "state/state.h"

// The pattern buffer and the read-back buffer take the key's storage, which
// the placement already filled with image data.
static uint8_t* const PatternBuffer = KeyBuffer;
static const uint8_t PassFills[] = {'0', '1', '0', 0xF6};

static const char* const WipeFailed = "\r\n Error wiping disk!\r\n";
// Each pass is written in whole sectors, a piece of a track of the small
// volume's data area at a time: a write that ended inside a sector would
// make the next pass read that sector back before writing over it, and one
// that ended inside a track would cost the drive a turn more. The fill is
// the same throughout the buffer, so each piece is taken from a part of it
// that the floppy's DMA reaches in one piece (TransferWindow): a track
// split at a 64 KB boundary costs a turn for each of its parts.
static_assert(2 * SectorsPerTrack * SectorSize <= (uint32_t)KeyBufferSize,
              "a track's piece of the pattern lies on one side of a DMA boundary");
static const char* const CopyWriteFailed = "\r\n Error writing file!\r\n";
static const char* const UpdateFailed = "\r\n Error updating disk!\r\n";
enum { CopyBlockSize = 16384 };

static void WritePass(const FloppyFileServices* files, uint32_t freeBytes) {
    for (uint32_t position = 0; position < freeBytes;) {
        uint32_t sector = StubDataFirst + position / SectorSize;
        uint32_t length = (SectorsPerTrack - sector % SectorsPerTrack) * SectorSize;
        if (length > freeBytes - position)
            length = freeBytes - position;
        if (files->write(position, TransferWindow(PatternBuffer, KeyBufferSize, length),
                         length) != 0)
            ExitWithMessage(WipeFailed, 1);
        position += length;
    }
}

// Each pass writes the file from its start, over the clusters of the first.
// From here to the copy's close nothing but the floppy's files reaches the
// floppy or their part of SectorBuffer: they are held.
void WipeFreeSpace(uint8_t drive, char driveLetter) {
    const FloppyFileServices* files = FloppyFiles();
    files->hold(1);
    DiskFreeSpace space;
    files->freeSpace(drive, &space);
    if (space.sectorsPerCluster == 0xFFFF)
        ExitWithMessage("\r\n Error getting free space.\r\n", 1);
    // Any other volume than the fresh StubVolume would let the file reach
    // sectors outside 33 to 114.
    if (!IsStubVolume(&space))
        ExitWithMessage(StubVolumeNotSeen, 1);
    uint32_t freeBytes = FreeBytes(&space);
    if (files->create(driveLetter, "0.1") != 0)
        ExitWithMessage("\r\n Error opening file!!\r\n", 1);
    for (size_t pass = 0; pass < sizeof PassFills; ++pass) {
        memset(PatternBuffer, PassFills[pass], KeyBufferSize);
        WritePass(files, freeBytes);
    }
    if (files->close() != 0 || files->remove(driveLetter, "0.1") != 0)
        ExitWithMessage(WipeFailed, 1);
    StopIfBreakRequested();
}

static void SetRestoringFlag(const FloppyFileServices* files, char driveLetter) {
    const uint8_t restoring = 'J';
    if (files->open(driveLetter, "VAULTIX.EXE", 1) != 0)
        ExitWithMessage("\r\n Error opening file on floppy!!\r\n", 1);
    if (files->write(CopyFlagOffset, &restoring, 1) != 0 || files->close() != 0)
        ExitWithMessage(CopyWriteFailed, 1);
    CloseAllStreams();
}

// The blocks compared lie below the part of SectorBuffer that the own file
// services take; each ends where a track of the copy ends.
enum { VerifyBlockSize = SectorsPerTrack * SectorSize };
static_assert((uint32_t)VerifyBlockSize <= (uint32_t)FatWorkOffset,
              "the program's block and the FAT overlap");

// The copy must differ from its source in the flag alone, and there it
// must say restoring: anything else leaves a disk that nothing restores.
static void VerifyCopy(const FloppyFileServices* files, const char* programPath,
                       char driveLetter) {
    FileStream* source = OpenStream(programPath, "rb");
    if (source == 0 || files->open(driveLetter, "VAULTIX.EXE", 0) != 0)
        ExitWithMessage(CopyWriteFailed, 1);
    uint8_t* copied = TransferWindow(KeyBuffer, KeyBufferSize, VerifyBlockSize);
    uint32_t position = 0;
    int flagSeen = 0;
    for (;;) {
        uint32_t block = VerifyBlockSize -
                         (StubDataFirst + position / SectorSize) % SectorsPerTrack * SectorSize;
        uint32_t got = ReadStream(source, SectorBuffer, block);
        if (files->read(position, copied, block) != got)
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
    files->close();
    CloseAllStreams();
}

// Read in blocks of 16,384 bytes and then the rest, and written up to where
// a track of the small volume's data area begins, the bytes after it kept
// for the next write; the flag is set after it. The bytes pass through
// KeyBuffer, clear of the own file services' part of SectorBuffer.
static_assert((uint32_t)CopyBlockSize + SectorsPerTrack * SectorSize <= (uint32_t)KeyBufferSize,
              "a block and the part of a track before it fit the key's storage");
static void CopyBlocks(const FloppyFileServices* files, char driveLetter, FileStream* source,
                       uint32_t size) {
    if (files->create(driveLetter, "VAULTIX.EXE") != 0)
        ExitWithMessage("\r\n Error creating file!\r\n", 1);
    uint32_t written = 0, kept = 0;
    for (uint32_t copied = 0; copied < size;) {
        uint32_t length = size - copied >= CopyBlockSize ? (uint32_t)CopyBlockSize : size - copied;
        if (ReadStream(source, KeyBuffer + kept, length) != length)
            ExitWithMessage(length == CopyBlockSize ? "\r\n Error reading drive!\r\n"
                                                    : "\r\n Error reading file!\r\n", 1);
        copied += length;
        kept += length;
        uint32_t end = ((StubDataFirst + copied / SectorSize) / SectorsPerTrack * SectorsPerTrack -
                        StubDataFirst) * SectorSize;
        uint32_t part = copied == size ? kept : end > written ? end - written : 0;
        if (part == 0)
            continue;
        if (files->write(written, KeyBuffer, part) != 0)
            ExitWithMessage(CopyWriteFailed, 1);
        written += part;
        kept -= part;
        memmove(KeyBuffer, KeyBuffer + part, kept);
    }
    CloseStream(source);
    if (files->close() != 0)
        ExitWithMessage(CopyWriteFailed, 1);
    CloseAllStreams();
}

void CopyProgramToFloppy(char driveLetter, const char* programPath) {
    PrintStandard("\n Creating VAULTIX.EXE on floppy...\n");
    FileStream* source = OpenStream(programPath, "rb");
    if (source == 0)
        ExitWithMessage("\r\n Error opening file!\r\n", 1);
    SeekStream(source, 0, SeekFromEnd);
    int32_t end = StreamPosition32(source);
    SeekStream(source, 0, SeekFromStart);
    if (end < 0)
        ExitWithMessage("\r\n Error opening file!\r\n", 1);
    uint8_t drive = DriveNumberOf(driveLetter);
    const FloppyFileServices* files = FloppyFiles();
    CopyBlocks(files, driveLetter, source, (uint32_t)end);
    // The flag, written last, is what calls the copy finished: everything
    // before it has to be on the disk first, or a power cut could keep the
    // flag and lose a write of the copy's data or of its FAT. The flag and
    // the read-back go by the volume as the disk holds it after the reset.
    files->hold(0);
    if (BiosReset(drive) != 0)
        ExitWithMessage(UpdateFailed, 1);
    files->hold(1);
    SetRestoringFlag(files, driveLetter);
    VerifyCopy(files, programPath, driveLetter);
    files->hold(0);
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
        BiosReadSectors(drive, FirstFatFirst, FatSectors, fats) != 0 ||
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
