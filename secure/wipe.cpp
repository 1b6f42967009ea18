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
        if (files->write(position, TransferWindow(PatternBuffer, KeyBufferSize, length), length,
                         length) != 0)
            ExitWithMessage(WipeFailed, 1);
        position += length;
    }
}

// Each pass writes the file from its start, over the clusters of the first.
// From the rebuild's look at the small volume (AwaitVolume) to the copy's
// close nothing but the floppy's files reaches the floppy or their part of
// SectorBuffer: they are held, on the volume that look read.
void WipeFreeSpace(uint8_t drive, char driveLetter) {
    const FloppyFileServices* files = FloppyFiles();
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
    // The passes done, the file goes as if it had never been: the program's
    // own files never write its FAT entries or its directory entry, so a
    // run cut anywhere in the wipe leaves the small volume empty.
    if (files->discard(driveLetter, "0.1") != 0)
        ExitWithMessage(WipeFailed, 1);
    StopIfBreakRequested();
}

// The final read-back: sector 0, both FATs, the root directory and the
// copy's first sectors, all that lies on tracks 0 and 1. The copy's bytes
// there are checked in it; the rest of the copy before the flag goes on.
enum {
    ReadBackSectors = 2 * SectorsPerTrack,
    CopyHeadBytes = (ReadBackSectors - StubDataFirst) * SectorSize
};
static_assert((uint32_t)(ReadBackSectors + 2) * SectorSize <= (uint32_t)KeyBufferSize,
              "the read-back, a sector of the program and one of the copy fit the key's "
              "storage");

// The flag goes with the copy's whole first sector, taken from the program
// file, so that the sector is written without being read first.
static void SetRestoringFlag(const FloppyFileServices* files, char driveLetter,
                             const char* programPath) {
    FileStream* source = OpenStream(programPath, "rb");
    uint32_t head = source != 0 ? ReadStream(source, SectorBuffer, SectorSize) : 0;
    if (head <= CopyFlagOffset)
        ExitWithMessage(CopyWriteFailed, 1);
    SectorBuffer[CopyFlagOffset] = 'J';
    if (files->open(driveLetter, "VAULTIX.EXE", 1) != 0)
        ExitWithMessage("\r\n Error opening file on floppy!!\r\n", 1);
    if (files->write(0, SectorBuffer, head, head) != 0 || files->close() != 0)
        ExitWithMessage(CopyWriteFailed, 1);
    CloseAllStreams();
}

// The blocks compared lie below the part of SectorBuffer that the own file
// services take; each ends where a track of the copy ends.
enum { VerifyBlockSize = SectorsPerTrack * SectorSize };
static_assert((uint32_t)VerifyBlockSize <= (uint32_t)FatWorkOffset,
              "the program's block and the FAT overlap");

// The copy past its head must be its source's, byte for byte, before the
// flag may call it finished.
static void VerifyCopy(const FloppyFileServices* files, const char* programPath,
                       char driveLetter) {
    FileStream* source = OpenStream(programPath, "rb");
    if (source == 0 || files->open(driveLetter, "VAULTIX.EXE", 0) != 0 ||
        SeekStream(source, CopyHeadBytes, SeekFromStart) != 0)
        ExitWithMessage(CopyWriteFailed, 1);
    uint8_t* copied = TransferWindow(KeyBuffer, KeyBufferSize, VerifyBlockSize);
    uint32_t room = KeyBufferSize - (uint32_t)(copied - KeyBuffer);
    for (uint32_t position = CopyHeadBytes;;) {
        uint32_t block = VerifyBlockSize -
                         (StubDataFirst + position / SectorSize) % SectorsPerTrack * SectorSize;
        uint32_t got = ReadStream(source, SectorBuffer, block);
        if (files->read(position, copied, block, room) != got)
            ExitWithMessage(CopyWriteFailed, 1);
        if (got == 0)
            break;
        if (memcmp(SectorBuffer, copied, got) != 0)
            ExitWithMessage(CopyWriteFailed, 1);
        position += got;
    }
    files->close();
    CloseAllStreams();
}

// The root directory's entry of the copy in the read-back, 0 for none.
static const uint8_t* CopyEntry(const uint8_t* disk) {
    uint8_t name[EntryNameBytes];
    MakeEntryName("VAULTIX.EXE", name);
    const uint8_t* root = disk + (uint32_t)RootDirFirst * SectorSize;
    for (uint16_t slot = 0; slot < StandardRootEntries; ++slot) {
        const uint8_t* entry = root + (uint32_t)slot * DirEntrySize;
        int kind = ClassifyDirEntry(entry);
        if (kind == DirEntryEnd)
            break;
        if (kind == DirEntryFile && memcmp(entry, name, EntryNameBytes) == 0)
            return entry;
    }
    return 0;
}

// What the disk holds after the last reset, read back: sector 0 the small
// volume's, both FATs alike, the copy's entry of the program's size over a
// whole chain, and the copy's head the program's with the flag saying
// restoring (the rest was compared before the flag). 0 for anything else.
// The two tracks go where the DMA reaches them in one piece if the key's
// storage has such a place (TransferWindow), the two sectors after them too.
static int SecuredDiskReadBack(uint8_t drive, const char* programPath, uint32_t size) {
    uint8_t* disk = TransferWindow(KeyBuffer, KeyBufferSize - 2 * SectorSize,
                                   (uint32_t)ReadBackSectors * SectorSize);
    uint8_t* program = disk + (uint32_t)ReadBackSectors * SectorSize;
    const uint8_t* fat = disk + (uint32_t)FirstFatFirst * SectorSize;
    if (BiosReadSectors(drive, 0, ReadBackSectors, disk) != 0 ||
        !BootSectorStatesClaimed(disk, SecuredTotalSectors) ||
        memcmp(fat, fat + (uint32_t)StandardFatSectors * SectorSize,
               (uint32_t)StandardFatSectors * SectorSize) != 0)
        return 0;
    const uint8_t* entry = CopyEntry(disk);
    if (entry == 0 || EntryFileSize(entry) != size || size <= CopyFlagOffset)
        return 0;
    FileStream* source = OpenStream(programPath, "rb");
    if (source == 0)
        return 0;
    FatChainWalk walk;
    StartFatChain(&walk, fat, StubDataClusters, EntryFirstCluster(entry));
    uint32_t position = 0;
    int same = 1;
    for (uint16_t cluster; same && (cluster = NextChainCluster(&walk)) != 0;
         position += SectorSize) {
        if (position >= size) {
            same = 0;
            break;
        }
        if (position >= CopyHeadBytes)
            continue;
        uint32_t bytes = size - position < SectorSize ? size - position : (uint32_t)SectorSize;
        uint32_t sector = StubDataFirst + (uint32_t)(cluster - FirstCluster);
        const uint8_t* held = disk + sector * SectorSize;
        if (sector >= ReadBackSectors) {
            // A head sector elsewhere than the small volume's first clusters.
            uint8_t* read = program + SectorSize;
            if (BiosReadSectors(drive, (uint16_t)sector, 1, read) != 0)
                same = 0;
            held = read;
        }
        if (ReadStream(source, program, bytes) != bytes)
            same = 0;
        if (position == 0)
            program[CopyFlagOffset] = 'J';
        same = same && memcmp(program, held, bytes) == 0;
    }
    CloseStream(source);
    return same && walk.end == ChainEnded && position >= size;
}

// Read in blocks of 16,384 bytes and then the rest, and written up to where
// a track of the small volume's data area begins, the bytes after it kept
// for the next write; the flag is set after it. The bytes pass through
// KeyBuffer, clear of the own file services' part of SectorBuffer.
static_assert((uint32_t)CopyBlockSize + (SectorsPerTrack + 1) * SectorSize <=
                  (uint32_t)KeyBufferSize,
              "a block, the part of a track before it and the last sector's tail fit the "
              "key's storage");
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
        // The last part's sector ends in zeros, written with it.
        uint32_t room = part;
        if (copied == size) {
            room = (part + SectorSize - 1) / SectorSize * SectorSize;
            memset(KeyBuffer + part, 0, room - part);
        }
        if (files->write(written, KeyBuffer, part, room) != 0)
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
    // flag and lose a write of the copy's data or of its FAT; and the copy
    // is compared with its source first. Both go by the volume the files
    // hold, which the final read-back finds on the disk.
    if (BiosReset(drive) != 0)
        ExitWithMessage(UpdateFailed, 1);
    VerifyCopy(files, programPath, driveLetter);
    SetRestoringFlag(files, driveLetter, programPath);
    files->hold(0);
    // The reset makes every write before it durable: only then is the disk
    // called secure, and only once what it holds is read back.
    if (BiosReset(drive) != 0)
        ExitWithMessage(UpdateFailed, 1);
    if (!SecuredDiskReadBack(drive, programPath, (uint32_t)end)) {
        NoteUnfinished(SecuringProgramName(), driveLetter);
        ExitWithMessage(ReadBackFailed, 1);
    }
    // The disk is secure: a break that came meanwhile ends the run with
    // that said.
    if (BreakRequested()) {
        NoteUnfinished(0, 0);
        ExitWithMessage("\r\n\r\n Control-Break pressed! Stopped once the disk was secure.\r\n", 1);
    }
    HoldBreak(0);
    NoteUnfinished(0, 0);
}

void FinishSecuring() {
    PrintInColour(ColourWhite, "\r\n The data on your disk has been encrypted and hidden.\r\n");
    PrintText(" To decrypt it, run the VAULTIX.EXE program that was placed\r\n");
    PrintText(" on the disk again. That's all.\r\n");
    PrintInColour(ColourLightCyan, "\r\n The disk is secure.\r\n\r\n");
    ExitWithMessage(" Thank you for using this program by Orlimund.\r\n\r\n", 0);
}
