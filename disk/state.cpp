// The state of a floppy, read from its own sectors: the rules of disk/state.h.
#include "disk/state.h"

#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"

const char UnreadableMessage[] =
    "\r\n This DOS does not give VAULTIX direct access to the floppy. The disk has not "
    "been changed.\r\n";

// A run of matches this long cannot come from a torn placement transfer of
// two sectors or more; a torn restoring transfer with a half-written sector
// at the foot of the run leaves exactly this many.
enum { IntactRunSectors = ImageOffset - 1 };
// A placement transfer moves at most a track: torn, it leaves a run of at
// least this many.
enum { TornPlacementRunSectors = ImageOffset - SectorsPerTrack };

enum { FillFirst = 0xAA, FillSecond = 0x55 };
// Placement's first transfer: the image of sectors 2748 to 2764.
enum { TopTrackFirst = ImageLast / SectorsPerTrack * SectorsPerTrack };

static int HoldsOnly(const uint8_t* bytes, uint8_t fill) {
    for (uint16_t i = 0; i < SectorSize; ++i)
        if (bytes[i] != fill)
            return 0;
    return 1;
}

// DOS refuses a volume whose boot sector is busy: the BIOS reads it then,
// so that a busy sector is never taken for an unreadable one.
static int ReadBusyBootSector(uint8_t drive, uint8_t* sector) {
    uint8_t number;
    if (BiosReadSectors(drive, 0, 0, 1, 1, sector) != 0)
        return -1;
    BusyMark mark = BusyMarkOf(sector, &number);
    return mark == BusyPlacing || mark == BusyRestoring ? 0 : -1;
}

int ReadBootSector(uint8_t drive, uint8_t* sector) {
    memset(sector, FillFirst, SectorSize);
    if (AbsoluteRead(drive, 1, 0, sector) != 0)
        return ReadBusyBootSector(drive, sector);
    if (!HoldsOnly(sector, FillFirst))
        return 0;
    // A sector may really hold nothing but the fill; a read that never
    // happened leaves a second fill as well.
    memset(sector, FillSecond, SectorSize);
    if (AbsoluteRead(drive, 1, 0, sector) != 0)
        return -1;
    if (HoldsOnly(sector, FillSecond))
        ExitWithMessage(UnreadableMessage, 1);
    return 0;
}

// The fields besides the total and the mark's two bytes that every floppy
// securing takes states, as a busy sector keeps them: a sector without
// them (no file system, another kind of disk) carries no mark.
int HoldsStandardFields(const uint8_t* boot) {
    return boot[BootBytesPerSector] == (SectorSize & 0xFF) &&
           boot[BootBytesPerSector + 1] == (SectorSize >> 8) &&
           boot[BootSectorsPerCluster] == StandardSectorsPerCluster &&
           boot[BootReservedSectors] == StandardReservedSectors &&
           boot[BootReservedSectors + 1] == 0 && boot[BootFatCount] == StandardFatCount &&
           boot[BootRootEntries] == (StandardRootEntries & 0xFF) &&
           boot[BootMediaDescriptor] == StandardMediaDescriptor && boot[BootFatSectors + 1] == 0;
}

BusyMark BusyMarkOf(const uint8_t* boot, uint8_t* captureNumber) {
    uint8_t number = boot[BusyNumberByte], mark = boot[BusyMarkByte];
    *captureNumber = 0;
    if (number == 0 && mark == NotBusyMarkValue)
        return NotBusy;
    if (!HoldsStandardFields(boot))
        return ForeignMark;
    if (number == 0)
        return mark == BusyMarkValue ? BusyRestoring : ForeignMark;
    if ((number & 1) == 0 || number == 1 || (mark != BusyMarkValue && mark != NotBusyMarkValue))
        return ForeignMark;
    *captureNumber = (uint8_t)(number >> 1);
    return BusyPlacing;
}

void SetBusyMark(uint8_t* boot, BusyMark mark, uint8_t captureNumber) {
    boot[BusyNumberByte] = mark == BusyPlacing ? (uint8_t)(captureNumber * 2 + 1) : 0;
    boot[BusyMarkByte] = mark == NotBusy ? (uint8_t)NotBusyMarkValue : (uint8_t)BusyMarkValue;
}

void RefuseBusyFloppy(const char* cutOff, const char* program, char driveLetter) {
    PrintInColour(ColourYellow, "\r\n ");
    ConsolePrint(cutOff);
    ConsolePrint(" To finish it, run ");
    ConsolePrint(program);
    ConsolePutChar(' ');
    ConsolePrint(FloppyNameOf(driveLetter));
    ExitWithMessage(" with the password it was secured with. The disk has not been changed.\r\n",
                    1);
}

int WriteBootSectorDurably(uint8_t drive, const uint8_t* boot) {
    if (BiosWriteSectors(drive, 0, 0, 1, 1, boot) != 0)
        return -1;
    return SyncDisk(drive);
}

static int IsBusy(const uint8_t* boot) {
    uint8_t number;
    BusyMark mark = BusyMarkOf(boot, &number);
    return mark == BusyPlacing || mark == BusyRestoring;
}

// Writes step when it differs from current, which then takes it.
static int PutStep(uint8_t drive, uint8_t* current, const uint8_t* step) {
    if (memcmp(current, step, SectorSize) == 0)
        return 0;
    if (WriteBootSectorDurably(drive, step) != 0)
        return -1;
    memcpy(current, step, SectorSize);
    return 0;
}

// Onto a floppy the mark goes first (the number before the FAT size, in
// one write), then the other fields change under it; off a floppy the
// other fields go first, then the FAT size, then the number. Every write is
// durable before the next, and every byte-prefix mix of each is read as the
// mark before it or after it.
int MoveBootSector(uint8_t drive, uint8_t* current, const uint8_t* target) {
    uint8_t step[SectorSize];
    int busyBefore = IsBusy(current), busyAfter = IsBusy(target);
    memcpy(step, current, SectorSize);
    if (busyAfter && !busyBefore) {
        step[BusyNumberByte] = target[BusyNumberByte];
        step[BusyMarkByte] = target[BusyMarkByte];
    } else if (busyBefore) {
        step[BusyMarkByte] = BusyMarkValue;
    }
    if (PutStep(drive, current, step) != 0)
        return -1;
    uint8_t number = step[BusyNumberByte], mark = step[BusyMarkByte];
    memcpy(step, target, SectorSize);
    step[BusyNumberByte] = number;
    step[BusyMarkByte] = mark;
    if (PutStep(drive, current, step) != 0)
        return -1;
    if (!busyAfter) {
        step[BusyMarkByte] = target[BusyMarkByte];
        if (PutStep(drive, current, step) != 0)
            return -1;
    }
    return PutStep(drive, current, target);
}

uint16_t BootTotalOf(const uint8_t* bootSector) {
    return (uint16_t)(bootSector[BootTotalSectors] | bootSector[BootTotalSectors + 1] << 8);
}

static int OpensToFatHead(const uint8_t* image, uint32_t position, const uint8_t* before) {
    uint8_t head[sizeof FatHead];
    memcpy(head, image, sizeof head);
    DecryptPiece(head, sizeof head, position, before);
    return memcmp(head, FatHead, sizeof FatHead) == 0;
}

int FatHeadsOpen(const uint8_t* image) {
    enum { SecondOffset = (SecondFatFirst - CapturedFirst) * SectorSize };
    return OpensToFatHead(image, 0, 0) &&
           OpensToFatHead(image + SecondOffset, SecondOffset, image + SecondOffset - 1);
}

void StartForwardScan(ForwardScan* scan) {
    scan->highest = 0;
    scan->runFirst = 0;
    scan->firstRunEnd = 0;
    scan->longRunEnd = 0;
}

void NoteForwardSector(ForwardScan* scan, uint16_t sector, int matches) {
    if (!matches)
        return;
    if (scan->highest == 0 || scan->highest + 1 != sector)
        scan->runFirst = sector;
    scan->highest = sector;
    if (scan->runFirst == CapturedFirst)
        scan->firstRunEnd = sector;
    if (sector - scan->runFirst + 1 >= TornPlacementRunSectors)
        scan->longRunEnd = sector;
}

void DecideFloppyState(uint16_t totalSectors, const ForwardScan* scan, int fatHeadsOpen,
                       FloppyStatus* status) {
    status->totalSectors = totalSectors;
    status->frontier = 0;
    status->imageWhole = 0;
    status->bootLost = 0;
    status->busy = NotBusy;
    status->captureNumber = 0;
    status->captureBelongs = 0;
    if (totalSectors == SecuredTotalSectors) {
        status->state = fatHeadsOpen ? FloppySecured : FloppySecuredOtherPassword;
        status->imageWhole = fatHeadsOpen != 0;
        return;
    }
    if (scan->highest == 0) {
        status->state = fatHeadsOpen ? FloppyImageWhole : FloppyPlain;
        status->imageWhole = fatHeadsOpen != 0;
        return;
    }
    uint16_t run = (uint16_t)(scan->highest - scan->runFirst + 1);
    uint16_t frontier = scan->highest;
    int fromFirst = scan->runFirst == CapturedFirst;
    // The last captured sector matches only once sectors 1 to 2764 all hold
    // the original: restored, or placed no lower than sector 2765.
    if (!fromFirst && run < IntactRunSectors && frontier != CapturedLast) {
        // A run whose images all lie in the top track, and no long run
        // below it: that track alone was written, above the captured range,
        // which is the original. (After a torn track lower down, chance
        // matches can follow its unwritten sectors; the long run below
        // them tells that tear.)
        if (scan->longRunEnd == 0 && scan->runFirst + ImageOffset >= TopTrackFirst) {
            status->state = FloppyRestored;
            status->frontier = CapturedLast;
            return;
        }
        if (scan->highest > StubDataLast ||
            (scan->highest == StubDataLast && run >= TornPlacementRunSectors)) {
            status->state = FloppyTornPlacement;
            status->frontier = scan->highest;
            return;
        }
        frontier = scan->firstRunEnd;
        fromFirst = 1;
        if (frontier == 0) {
            status->state = fatHeadsOpen ? FloppyImageWhole : FloppyPlain;
            status->imageWhole = fatHeadsOpen != 0;
            return;
        }
    }
    status->frontier = frontier;
    status->imageWhole = fromFirst && frontier < ImageFirst;
    status->state = frontier == CapturedLast ? FloppyRestored : FloppyRestoring;
}

void DecideBusyFloppyState(const ForwardScan* scan, int fatHeadsOpen, FloppyStatus* status) {
    DecideFloppyState(0, scan, fatHeadsOpen, status);
    if (status->state == FloppyTornPlacement && scan->longRunEnd != 0)
        status->frontier = scan->longRunEnd;
}

// The scan on its own: each piece of sectors s is read beside the piece at
// s + 114 and compared once encrypted. Sixteen sectors of each side fill
// the sector buffer.
enum { ScanPieceSectors = SectorBufferSize / SectorSize / 2 };

// Where sector 0 could not be read, DOS knows no volume on the floppy and
// its transfers fail: the BIOS reads the sectors by their place.
static uint8_t ScanByBios;

static void ReadForScan(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer) {
    if (!ScanByBios)
        GuardedTransfer(TransferRead, drive, first, count, buffer);
    else if (ReadByBios(drive, first, count, buffer) != 0)
        ExitWithMessage("\r\n Error reading floppy!\r\n", 1);
}

// How a capture file agrees with the floppy (disk/state.h): P, the last
// sector of the run from 1 whose encryption equals the capture, and Q, the
// first captured sector from which every image sector equals the capture.
struct CaptureAgreement {
    FileStream* capture;  // 0: no capture compared
    uint16_t prefixEnd;   // P
    uint16_t suffixFirst; // Q
    uint8_t prefixBroken;
};

// The capture's sectors of one scan piece, in the stream buffer's pieces,
// against the encrypted floppy sectors and the image sectors.
static void CompareWithCapture(CaptureAgreement* agreement, uint16_t first, uint16_t count,
                               const uint8_t* encrypted, const uint8_t* image) {
    enum { Piece = StreamBufferSize / SectorSize };
    for (uint16_t done = 0; done < count; done = (uint16_t)(done + Piece)) {
        uint16_t piece = count - done < Piece ? (uint16_t)(count - done) : (uint16_t)Piece;
        uint32_t bytes = (uint32_t)piece * SectorSize;
        uint16_t sector = (uint16_t)(first + done);
        if (SeekStream(agreement->capture, (int32_t)(sector - CapturedFirst) * SectorSize,
                       SeekFromStart) != 0 ||
            ReadStream(agreement->capture, StreamBuffer, bytes) != bytes) {
            // A capture that cannot be read back agrees with nothing.
            agreement->prefixBroken = 1;
            agreement->prefixEnd = 0;
            agreement->suffixFirst = CapturedLast + 1;
            return;
        }
        for (uint16_t i = 0; i < piece; ++i) {
            uint32_t at = (uint32_t)(done + i) * SectorSize;
            const uint8_t* captured = StreamBuffer + (uint32_t)i * SectorSize;
            if (!agreement->prefixBroken && memcmp(encrypted + at, captured, SectorSize) == 0)
                agreement->prefixEnd = (uint16_t)(sector + i);
            else
                agreement->prefixBroken = 1;
            if (memcmp(image + at, captured, SectorSize) != 0)
                agreement->suffixFirst = (uint16_t)(sector + i + 1);
        }
    }
}

static void ScanWholeFloppy(uint8_t drive, ForwardScan* scan, int* fatHeadsOpen,
                            CaptureAgreement* agreement) {
    uint8_t* plain = SectorBuffer;
    uint8_t* image = SectorBuffer + (uint32_t)ScanPieceSectors * SectorSize;
    StartForwardScan(scan);
    StartStream();
    for (uint16_t first = CapturedFirst; first <= CapturedLast; first += ScanPieceSectors) {
        uint16_t count = ScanPieceSectors;
        if (count > CapturedLast + 1 - first)
            count = (uint16_t)(CapturedLast + 1 - first);
        ReadForScan(drive, first, count, plain);
        ReadForScan(drive, (uint16_t)(first + ImageOffset), count, image);
        if (first == CapturedFirst)
            *fatHeadsOpen = FatHeadsOpen(image);
        EncryptBuffer(plain, (uint32_t)count * SectorSize);
        for (uint16_t i = 0; i < count; ++i) {
            uint32_t at = (uint32_t)i * SectorSize;
            NoteForwardSector(scan, (uint16_t)(first + i),
                              memcmp(plain + at, image + at, SectorSize) == 0);
        }
        if (agreement->capture != 0)
            CompareWithCapture(agreement, first, count, plain, image);
    }
}

static int CaptureBelongs(const CaptureAgreement* agreement, int fatHeadsOpen) {
    if (agreement->capture == 0)
        return 0;
    uint16_t p = agreement->prefixEnd, q = agreement->suffixFirst;
    if (p == CapturedLast)
        return 1;
    if (q == CapturedFirst)
        return fatHeadsOpen;
    return p >= StubDataLast && (uint32_t)q + ImageOffset <= (uint32_t)p + 1 + SectorsPerTrack;
}

// A busy floppy: the mark decides the direction, the scan (through the
// BIOS: DOS refuses the volume) the frontier, and for a placement the
// capture that the mark names is compared on the way.
static void ReadBusyFloppyState(uint8_t drive, BusyMark mark, uint8_t number,
                                FloppyStatus* status) {
    CaptureAgreement agreement = {0, 0, CapturedFirst, 0};
    if (mark == BusyPlacing) {
        NameCapture(number);
        agreement.capture = OpenStream(CapturePath, "rb");
        if (agreement.capture != 0 &&
            (SeekStream(agreement.capture, 0, SeekFromEnd) != 0 ||
             StreamPosition32(agreement.capture) != (int32_t)ImageBytes)) {
            CloseStream(agreement.capture);
            agreement.capture = 0;
        }
    }
    uint8_t throughBios = TransferThroughBios;
    TransferThroughBios = 1;
    ForwardScan scan;
    int fatHeads = 0;
    ScanWholeFloppy(drive, &scan, &fatHeads, &agreement);
    TransferThroughBios = throughBios;
    DecideBusyFloppyState(&scan, fatHeads, status);
    // Placed no further than the first sector of the top track, the floppy
    // shows nothing under any password; a capture that is this floppy's
    // encryption under the key, sector for sector, proves the key.
    if (status->state == FloppyPlain && agreement.prefixEnd == CapturedLast) {
        status->state = FloppyRestored;
        status->frontier = CapturedLast;
    }
    status->busy = (uint8_t)mark;
    status->captureNumber = number;
    status->captureBelongs = (uint8_t)CaptureBelongs(&agreement, fatHeads);
    if (agreement.capture != 0)
        CloseStream(agreement.capture);
}

void ReadFloppyState(uint8_t drive, FloppyStatus* status) {
    // A cut write can leave sector 0 unreadable: its total is then not
    // known, and the scan decides alone.
    uint8_t bootLost = ReadBootSector(drive, SectorBuffer) != 0;
    uint8_t number = 0;
    BusyMark mark = bootLost ? NotBusy : BusyMarkOf(SectorBuffer, &number);
    if (mark == BusyPlacing || mark == BusyRestoring) {
        ReadBusyFloppyState(drive, mark, number, status);
        return;
    }
    uint16_t total = bootLost ? 0 : BootTotalOf(SectorBuffer);
    ScanByBios = bootLost;
    ForwardScan scan;
    StartForwardScan(&scan);
    int fatHeads = 0;
    if (total == SecuredTotalSectors) {
        // The volume DOS sees ends at sector 114, so the image is read
        // through the BIOS, by its place on the disk: the whole track that
        // holds image sectors 115 to 124.
        enum { Track = ImageFirst / SectorsPerTrack * SectorsPerTrack };
        if (ReadByBios(drive, Track, SectorsPerTrack, SectorBuffer) != 0)
            ExitWithMessage("\r\n Error reading floppy!\r\n", 1);
        fatHeads = FatHeadsOpen(SectorBuffer + (uint32_t)(ImageFirst - Track) * SectorSize);
    } else {
        CaptureAgreement none = {0, 0, 0, 0};
        ScanWholeFloppy(drive, &scan, &fatHeads, &none);
    }
    DecideFloppyState(total, &scan, fatHeads, status);
    status->bootLost = bootLost;
}

static int KeyOpensNothing(const FloppyStatus* status) {
    return status->state == FloppySecuredOtherPassword || status->state == FloppyPlain;
}

// Earlier versions stored the typed bytes as they came on Linux (UTF-8, DEL
// as a character); a disk secured under those opens with the same keys.
void ReadFloppyStateUnderEitherKey(uint8_t drive, FloppyStatus* status) {
    ReadFloppyState(drive, status);
    if (!KeyOpensNothing(status) || EarlierPassword(PasswordBuffer) == 0)
        return;
    DeriveKey();
    FloppyStatus earlier;
    ReadFloppyState(drive, &earlier);
    if (!KeyOpensNothing(&earlier))
        *status = earlier;
}
