// PlaceImage: the enciphered capture written to the ImageArea from the top
// down, then shredded; and the search for the capture of a run cut off.
#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "state/state.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"

// The transfer buffer takes the key's storage, which the capture no longer
// needs: a track of it that the floppy's DMA reaches in one piece.
static uint8_t* TransferBuffer = KeyBuffer;
static const char* const CaptureReadFailed = "\r\n Error reading from C: drive!\r\n";
static const char* const WriteFailed = "\r\n Error writing disk!\r\n";

// Non-zero while the placement goes over what a run cut off already placed.
static uint8_t Resuming;

static void ReadCapture(FileStream* capture, uint16_t imageFirst, uint16_t count,
                        uint8_t* buffer) {
    uint32_t bytes = (uint32_t)count * SectorSize;
    if (SeekStream(capture, (int32_t)(imageFirst - ImageFirst) * SectorSize, SeekFromStart) != 0 ||
        ReadStream(capture, buffer, bytes) != bytes)
        ExitWithMessage(CaptureReadFailed, 1);
}

void DropHalfShreddedCapture(uint8_t number) {
    NameCapture(number);
    FileStream* file = OpenStream(CapturePath, "rb");
    if (file == 0)
        return;
    int shredded = 1;
    for (;;) {
        uint32_t got = ReadStream(file, SectorBuffer, SectorBufferSize);
        for (uint32_t i = 0; i < got && shredded; ++i)
            shredded = SectorBuffer[i] == ShredFill;
        if (got < SectorBufferSize || !shredded)
            break;
    }
    CloseStream(file);
    if (shredded)
        DeleteFile(CapturePath);
}

void MarkCapturePlacing() {
    static const uint8_t Placing = 0xF5;
    FileStream* capture = OpenStream(CapturePath, "r+b");
    if (capture == 0)
        ExitWithMessage("\r\n Error opening file on drive C: .\r\n", 1);
    CaptureKind kind = CaptureKindOf(capture);
    if (kind == NoCapture ||
        (kind == CaptureUnplaced &&
         (WriteStream(capture, &Placing, 1) != 1 || SyncStream(capture) != 0))) {
        CloseStream(capture);
        ExitWithMessage("\r\n Error writing to C: drive!\r\n", 1);
    }
    CloseStream(capture);
}

// The placement goes top down, a track per transfer, each written from its
// first sector, so a run cut off has placed sector 2862 first. A capture
// file of this disk under this password is one whose FAT heads open and
// whose sector 2862 is on the floppy. One whose FAT heads open but whose
// placement never began is remembered: if it is the same as this run's
// capture it is shredded, as its own run would have done.

int FindEarlierCapture(uint8_t drive) {
    uint8_t* floppy = SectorBuffer;
    uint8_t* sector = SectorBuffer + (uint32_t)SectorsPerTrack * SectorSize;
    int floppyRead = 0;
    uint16_t number = 0;
    FileStream* capture;
    while ((capture = NextCaptureFile(&number)) != 0) {
        // A begun capture is this floppy's where the floppy holds its top
        // track: the busy mark that was to follow it never reached the
        // disk. A copy of the floppy made before securing began holds the
        // free end of the disk there.
        int found = CaptureKindOf(capture) != NoCapture;
        if (found) {
            ReadCapture(capture, ImageFirst, SecondFatFirst, sector);
            found = FatHeadsOpen(sector);
        }
        if (found && !floppyRead) {
            GuardedTransfer(TransferRead, drive, TopTrackFirst, 1, floppy);
            floppyRead = 1;
        }
        if (found) {
            ReadCapture(capture, TopTrackFirst, 1, sector);
            found = memcmp(floppy, sector, SectorSize) == 0;
        }
        CloseStream(capture);
        if (found) {
            // The only copy of what the floppy held: never deleted but by
            // the shredding once the image is durable.
            CaptureCreated = 1;
            CaptureKept = 1;
            Resuming = 1;
            return 1;
        }
    }
    ForgetCaptureName();
    return 0;
}

// Earlier capture files of this floppy under this password that no floppy
// depends on: a run killed while it captured (the file a prefix of this
// run's capture), or one whose placement never began (the same file). They
// are shredded; any other file of such a name is someone else's.
static int PrefixOfCapture(FileStream* earlier, FileStream* current, uint32_t length) {
    enum { Piece = SectorBufferSize / 2 };
    for (uint32_t at = 0; at < length; at += Piece) {
        uint32_t piece = length - at < Piece ? length - at : (uint32_t)Piece;
        if (ReadStream(earlier, SectorBuffer, piece) != piece ||
            ReadStream(current, SectorBuffer + Piece, piece) != piece ||
            memcmp(SectorBuffer, SectorBuffer + Piece, piece) != 0)
            return 0;
    }
    return 1;
}

void DropUnplacedCapture() {
    char path[sizeof CapturePath];
    memcpy(path, CapturePath, sizeof path);
    uint8_t own = PlacingCapture;
    for (uint16_t number = 1; number <= LastCaptureNumber; ++number) {
        if (number == own)
            continue;
        NameCapture(number);
        FileStream* earlier = OpenStream(CapturePath, "rb");
        if (earlier == 0)
            continue;
        SeekStream(earlier, 0, SeekFromEnd);
        int32_t length = StreamPosition32(earlier);
        SeekStream(earlier, 0, SeekFromStart);
        FileStream* current = OpenStream(path, "rb");
        int same = current != 0 && length > 0 && length <= (int32_t)ImageBytes &&
                   PrefixOfCapture(earlier, current, (uint32_t)length);
        CloseAllStreams();
        if (same)
            ShredFile(CapturePath);
    }
    memcpy(CapturePath, path, sizeof path);
    memcpy(TempName, path + 3, sizeof TempName);
    PlacingCapture = own;
}

// Nothing but the shred's fill, no longer than a shredded capture.
static int IsShredRemnant(FileStream* file, uint8_t* buffer) {
    enum { Piece = SectorBufferSize / 2 };
    if (SeekStream(file, 0, SeekFromEnd) != 0)
        return 0;
    int32_t length = StreamPosition32(file);
    if (length < 0 || (uint32_t)length > ImageBytes + SectorSize)
        return 0;
    SeekStream(file, 0, SeekFromStart);
    for (uint32_t left = (uint32_t)length; left > 0;) {
        uint32_t count = left < Piece ? left : (uint32_t)Piece;
        if (ReadStream(file, buffer, count) != count)
            return 0;
        for (uint32_t i = 0; i < count; ++i)
            if (buffer[i] != ShredFill)
                return 0;
        left -= count;
    }
    return 1;
}

// A run cut off after its system area was written but before it shredded
// its capture leaves a capture that is the image on the floppy, sector for
// sector: the run that finishes the floppy shreds it. Sector 0 still names
// it where the cut came before the mark's last byte went; otherwise only
// captures of builds that kept no record of a placement begun are
// compared. The image is read through the BIOS, since the volume DOS sees
// ends at sector 114. A caller that has just read sector 0 gives it.
void ShredCaptureOfImage(uint8_t drive, const uint8_t* bootSector) {
    // Half the sector buffer each.
    enum { Piece = SectorBufferSize / SectorSize / 2 };
    uint8_t* floppy = SectorBuffer;
    uint8_t* captured = SectorBuffer + (uint32_t)Piece * SectorSize;
    uint8_t throughBios = TransferThroughBios;
    TransferThroughBios = 1;
    uint8_t named = 0;
    if (bootSector != 0)
        named = WrittenSystemAreaCapture(bootSector);
    else if (BiosReadSectors(drive, 0, 1, floppy) == 0)
        named = WrittenSystemAreaCapture(floppy);
    for (uint16_t number = 1; number <= LastCaptureNumber; ++number) {
        if (named != 0 && number != named)
            continue;
        NameCapture(number);
        FileStream* capture = OpenStream(CapturePath, "rb");
        if (capture == 0)
            continue;
        CaptureKind kind = CaptureKindOf(capture);
        if (named != 0 && kind == NoCapture) {
            CloseStream(capture);
            DropHalfShreddedCapture(number);
            continue;
        }
        int same = named != 0 ? kind != NoCapture : kind == CaptureUnplaced;
        // The capture a run cut off while it shredded it leaves: the fill
        // alone, which is shredded again.
        if (named != 0 && kind == NoCapture && IsShredRemnant(capture, captured)) {
            CloseStream(capture);
            ShredFile(CapturePath);
            continue;
        }
        SeekStream(capture, 0, SeekFromStart);
        for (uint16_t first = ImageFirst; same && first <= ImageLast; first += Piece) {
            uint16_t count = ImageLast + 1 - first < Piece ? (uint16_t)(ImageLast + 1 - first)
                                                           : (uint16_t)Piece;
            uint32_t bytes = (uint32_t)count * SectorSize;
            GuardedTransfer(TransferRead, drive, first, count, floppy);
            same = ReadStream(capture, captured, bytes) == bytes &&
                   memcmp(floppy, captured, bytes) == 0;
        }
        CloseStream(capture);
        if (same)
            ShredFile(CapturePath);
    }
    TransferThroughBios = throughBios;
    ForgetCaptureName();
    PlacingCapture = 0;
}

void ResumeFromCapture(uint8_t number) {
    NameCapture(number);
    CaptureCreated = 1;
    CaptureKept = 1;
    Resuming = 1;
}

void ShredCaptureRemnant(uint8_t number) {
    NameCapture(number);
    FileStream* capture = OpenStream(CapturePath, "rb");
    if (capture == 0)
        return;
    int remnant = CaptureKindOf(capture) == NoCapture && IsShredRemnant(capture, SectorBuffer);
    CloseStream(capture);
    if (remnant)
        ShredFile(CapturePath);
}

void ShredPlacedCapture() {
    if (PlacingCapture == 0 || !CaptureCreated)
        return;
    CaptureKept = 0;
    CaptureCreated = 0;
    ShredFile(CapturePath);
}

// One transfer of the image (PlacementTransferFirst). Going over a cut-off
// run's work, a transfer that already holds its image is left alone, up to
// the first one that does not; from there on every one is written, so any
// of the writes lost at a cut is written again. The writes are made durable
// where PlacementSyncsAfter says, which the rules that read a floppy cut
// off without its capture rely on.
static void PlaceTransfer(FileStream* capture, uint8_t drive, uint16_t first, uint16_t count,
                          uint8_t* unsynced) {
    ReadCapture(capture, first, count, TransferBuffer);
    if (Resuming) {
        GuardedTransfer(TransferRead, drive, first, count, SectorBuffer);
        if (memcmp(SectorBuffer, TransferBuffer, (uint32_t)count * SectorSize) == 0)
            return;
        Resuming = 0;
    }
    CaptureKept = 1;
    GuardedTransfer(TransferWrite, drive, first, count, TransferBuffer);
    if (PlacementSyncsAfter(first, (uint16_t)(first + count - 1), unsynced) &&
        SyncDisk(drive) != 0)
        ExitWithMessage(WriteFailed, 1);
    StopIfBreakRequested();
}

void PlaceImage(uint8_t drive, char driveLetter) {
    FileStream* capture = OpenStream(CapturePath, "rb");
    if (capture == 0)
        ExitWithMessage("\r\n Error opening file on drive C: .\r\n", 1);
    if (SetStreamBuffer(capture, StreamBuffer, StreamBufferSize) != 0)
        ExitWithMessage("\r\n Error creating buffer!\r\n", 1);
    TransferBuffer = TransferWindow(KeyBuffer, KeyBufferSize,
                                    (uint32_t)SectorsPerTrack * SectorSize);
    PrintStandard("\n\n Now securing disk with encrypted data...\n");
    HoldInPlace(driveLetter);
    // Going on from a cut run: what it left unsynced (a killed process's
    // writes) is made durable first, so that no more than one window of
    // writes is ever in flight.
    if (Resuming && SyncDisk(drive) != 0)
        ExitWithMessage(WriteFailed, 1);
    uint8_t unsynced = 0;
    for (uint16_t last = ImageLast; last >= ImageFirst;) {
        uint16_t first = PlacementTransferFirst(last);
        PrintProgress((uint32_t)ImageLast - last, CapturedSectors);
        PlaceTransfer(capture, drive, first, (uint16_t)(last - first + 1), &unsynced);
        if (first == TopTrackFirst) {
            // The top track is durable: the record, then the mark.
            MarkCapturePlacing();
            BeginInPlace(drive, driveLetter);
        }
        last = (uint16_t)(first - 1);
    }
    PrintProgress(CapturedSectors, CapturedSectors);
    CloseStream(capture);
    CloseAllStreams();
    // Every write is durable now: the last transfer's own point is the
    // end of the placement, and a run that went over a finished placement
    // wrote nothing after its first sync. The capture stays until the busy
    // mark goes, at the end of the rebuild.
}
