// The state of a floppy, read from its own sectors: the rules of disk/state.h.
#include "disk/state.h"

#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/fat12.h"
#include "fat/floppyfiles.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"

const char PlacingNothingOpens[] =
    "\r\n This floppy's securing was cut off, and nothing on it opens under this password. "
    "The disk has not been changed. vaultix --recover, on Linux, gives such a floppy "
    "back.\r\n";

const char ReadBackFailed[] = "\r\n The disk did not read back as this run leaves it.\r\n";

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
    if (BiosReadSectors(drive, 0, 1, sector) != 0)
        return -1;
    return IsBusyMark(BusyMarkOf(sector, &number)) ? 0 : -1;
}

// 1 when sector 0 came in, 0 when the read reported success but left both
// fills untouched, -1 when it failed.
static int ReadWithFills(uint8_t drive, uint8_t* sector) {
    memset(sector, FillFirst, SectorSize);
    if (PerformTransfer(TransferRead, drive, 0, 1, sector) != 0)
        return -1;
    if (!HoldsOnly(sector, FillFirst))
        return 1;
    // A sector may really hold nothing but the fill; a read that never
    // happened leaves a second fill as well.
    memset(sector, FillSecond, SectorSize);
    if (PerformTransfer(TransferRead, drive, 0, 1, sector) != 0)
        return -1;
    return HoldsOnly(sector, FillSecond) ? 0 : 1;
}

int ReadBootSector(uint8_t drive, uint8_t* sector) {
    // Without a drive of the system's for the floppy, the BIOS alone
    // reaches it: every transfer goes there, and the program keeps the
    // floppy's files itself.
    if (!TransferThroughBios && !SystemHasFloppyDrive(drive)) {
        TransferThroughBios = 1;
        DosViewBypassed = 1;
    }
    int got = ReadWithFills(drive, sector);
    if (got == 0 && !TransferThroughBios) {
        // A DOS that serves a mounted image by itself answers the absolute
        // transfers without moving anything, while the BIOS reaches the
        // image. Then every transfer of the run goes through the BIOS, and
        // DOS's view of the floppy's files, read once when it was mounted,
        // is never used.
        TransferThroughBios = 1;
        got = ReadWithFills(drive, sector);
        if (got != 1) {
            TransferThroughBios = 0;
            // DOSBox: its B: is no BIOS drive, while BIOS drive 1 alone is.
            if (drive == 1) {
                PrintInColour(ColourYellow, UnreadableMessage);
                ExitWithMessage(" Under DOSBox, mount the image for B: as the BIOS's drive alone: "
                                "imgmount 1 <image> -t floppy -fs none.\r\n", 1);
            }
            ExitWithMessage(UnreadableMessage, 1);
        }
        DosViewBypassed = 1;
    }
    if (got == 0)
        ExitWithMessage(UnreadableMessage, 1);
    if (got < 0) {
        if (ReadBusyBootSector(drive, sector) != 0)
            return -1;
        DosMissedBusyFloppy = 1;
    }
    uint8_t number;
    FloppyLeftBusy = (uint8_t)IsBusyMark(BusyMarkOf(sector, &number));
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

// The fields of MendStandardFields, in the order of MendedFieldNames.
static const struct {
    uint8_t offset, width;
    uint16_t value;
} RequiredFields[MendedFieldCount] = {
    {BootBytesPerSector, 2, SectorSize},
    {BootSectorsPerCluster, 1, StandardSectorsPerCluster},
    {BootReservedSectors, 2, StandardReservedSectors},
    {BootFatCount, 1, StandardFatCount},
    {BootRootEntries, 2, StandardRootEntries},
    {BootTotalSectors, 2, 0},
    {BootMediaDescriptor, 1, StandardMediaDescriptor},
    {BootFatSectors, 2, StandardFatSectors},
};

const char* const MendedFieldNames[MendedFieldCount] = {
    "bytes per sector", "sectors per cluster", "reserved sectors", "number of FATs",
    "root entries", "total sectors", "media byte", "FAT size"};

uint16_t RequiredFieldValue(uint8_t i, uint16_t total) {
    return RequiredFields[i].offset == BootTotalSectors ? total : RequiredFields[i].value;
}

uint16_t StandardFieldValue(const uint8_t* boot, uint8_t i) {
    const uint8_t* field = boot + RequiredFields[i].offset;
    return RequiredFields[i].width == 1 ? field[0] : (uint16_t)(field[0] | field[1] << 8);
}

uint8_t StandardFieldsDiffering(const uint8_t* boot, uint16_t total) {
    uint8_t differing = 0;
    for (uint8_t i = 0; i < MendedFieldCount; ++i) {
        if (StandardFieldValue(boot, i) != RequiredFieldValue(i, total))
            differing = (uint8_t)(differing | 1 << i);
    }
    return differing;
}

uint8_t MendStandardFields(uint8_t* boot, uint16_t total) {
    uint8_t mended = StandardFieldsDiffering(boot, total);
    for (uint8_t i = 0; i < MendedFieldCount; ++i) {
        if ((mended & 1 << i) == 0)
            continue;
        uint16_t value = RequiredFieldValue(i, total);
        uint8_t* field = boot + RequiredFields[i].offset;
        field[0] = (uint8_t)(value & 0xFF);
        if (RequiredFields[i].width == 2)
            field[1] = (uint8_t)(value >> 8);
    }
    return mended;
}

int BootSectorAsClaimed(uint8_t drive, uint16_t total, uint8_t* sector) {
    uint8_t number;
    if (BiosReadSectors(drive, 0, 1, sector) != 0 || BusyMarkOf(sector, &number) != NotBusy)
        return 0;
    return StandardFieldsDiffering(sector, total) == 0 && IsFatBootSector(sector);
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
    if ((number & 1) == 0) {
        // Rebuilding; with the FAT size back, the system area is written
        // and the sector reads as the small volume's.
        if (mark != BusyMarkValue)
            return ForeignMark;
        *captureNumber = (uint8_t)(number >> 1);
        return BusyRebuilding;
    }
    if (number == 1 || (mark != BusyMarkValue && mark != NotBusyMarkValue))
        return ForeignMark;
    *captureNumber = (uint8_t)(number >> 1);
    return BusyPlacing;
}

int IsBusyMark(BusyMark mark) {
    return mark == BusyPlacing || mark == BusyRestoring || mark == BusyRebuilding;
}

uint8_t WrittenSystemAreaCapture(const uint8_t* boot) {
    uint8_t number = boot[BusyNumberByte];
    if (number == 0 || (number & 1) != 0 || boot[BusyMarkByte] != NotBusyMarkValue ||
        !HoldsStandardFields(boot) || BootTotalOf(boot) != SecuredTotalSectors)
        return 0;
    return (uint8_t)(number >> 1);
}

void SetBusyMark(uint8_t* boot, BusyMark mark, uint8_t captureNumber) {
    boot[BusyNumberByte] = mark == BusyPlacing      ? (uint8_t)(captureNumber * 2 + 1)
                           : mark == BusyRebuilding ? (uint8_t)(captureNumber * 2)
                                                    : 0;
    boot[BusyMarkByte] = mark == NotBusy ? (uint8_t)NotBusyMarkValue : (uint8_t)BusyMarkValue;
}

void RefuseBusyFloppy(const char* cutOff, const char* program, char driveLetter) {
    SetTextColour(ColourYellow);
    const char* const parts[] = {"\r\n ", cutOff, " To finish it, run ", program, " ",
                                 FloppyNameOf(driveLetter)};
    PrintParts(parts, 6);
    ExitWithMessage(" with the password it was secured with. The disk has not been changed.\r\n",
                    1);
}

static int IsBusy(const uint8_t* boot) {
    uint8_t number;
    return IsBusyMark(BusyMarkOf(boot, &number));
}

int WriteBootSectorDurably(uint8_t drive, const uint8_t* boot) {
    // A write that fails may still have reached the disk.
    FloppyChanged = (char)('A' + drive);
    FloppyLeftBusy = 1;
    if (BiosWriteSectors(drive, 0, 1, boot) != 0 || SyncDisk(drive) != 0)
        return -1;
    FloppyLeftBusy = (uint8_t)IsBusy(boot);
    return 0;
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

// The standard boot sector begins with its jump and the name of this system,
// which no other writer puts there. A sector that begins so but whose boot
// code, padding and signature are not the standard ones is that write cut
// off, with what was there before behind it; tools that set a label or a
// serial number change only the fields before the boot code.
static int IsTornStandardBootSector(const uint8_t* boot, uint8_t* standard) {
    enum { NameEnd = BootBytesPerSector, BootCode = 62 };
    BuildStandardBootSector(standard);
    return memcmp(boot, standard, NameEnd) == 0 &&
           memcmp(boot + BootCode, standard + BootCode, SectorSize - BootCode) != 0;
}

// The plaintext byte at a stream position of the image, from the image
// bytes there and just before.
static uint8_t OpenedByte(const uint8_t* image, uint16_t position) {
    uint8_t byte = image[position];
    DecryptPiece(&byte, 1, position, position == 0 ? 0 : image + position - 1);
    return byte;
}

// The bytes at the start of sectors 1 and 10 that one damaged image byte
// spoiling a head can reach: the head and the byte after it.
enum { HeadReach = sizeof FatHead + 1 };

int FatHeadsOpen(const uint8_t* image) {
    enum { SecondOffset = (SecondFatFirst - CapturedFirst) * SectorSize };
    int firstHead = 1, secondHead = 1, equalBeyondHeads = 1;
    for (uint16_t i = 0; i < SectorSize; ++i) {
        uint8_t first = OpenedByte(image, i);
        uint8_t second = OpenedByte(image, (uint16_t)(i + SecondOffset));
        if (i < sizeof FatHead) {
            firstHead &= first == FatHead[i];
            secondHead &= second == FatHead[i];
        } else if (i >= HeadReach && first != second) {
            equalBeyondHeads = 0;
        }
    }
    return (firstHead && secondHead) || ((firstHead || secondHead) && equalBeyondHeads);
}

void StartForwardScan(ForwardScan* scan) {
    scan->highest = 0;
    scan->runFirst = 0;
    scan->firstRunEnd = 0;
    scan->longRunEnd = 0;
    scan->lowest = 0;
    scan->lowReachEnd = 0;
    scan->runAtStubEnd = 0;
    scan->oddGapFirst = 0;
    scan->oddGapClose = 0;
}

void NoteForwardSector(ForwardScan* scan, uint16_t sector, int matches) {
    if (!matches)
        return;
    if (scan->lowest != 0 && scan->oddGapFirst == 0 && scan->highest + 1 != sector &&
        (uint32_t)sector < (uint32_t)scan->lowest + ImageOffset &&
        !IsPlacementTransferLast((uint16_t)(sector - 1 + ImageOffset))) {
        scan->oddGapFirst = (uint16_t)(scan->highest + 1);
        scan->oddGapClose = sector;
    }
    if (scan->highest == 0 || scan->highest + 1 != sector)
        scan->runFirst = sector;
    scan->highest = sector;
    if (scan->runFirst == CapturedFirst)
        scan->firstRunEnd = sector;
    if (sector - scan->runFirst + 1 >= TornPlacementRunSectors)
        scan->longRunEnd = sector;
    if (scan->lowest == 0)
        scan->lowest = sector;
    if ((uint32_t)sector < (uint32_t)scan->lowest + ImageOffset)
        scan->lowReachEnd = sector;
    if (sector == StubDataLast)
        scan->runAtStubEnd = scan->runFirst;
}

// ---------------------------------------------------------------- the decider
// The rules that read the scan alone (the header of disk/state.h): the
// state and frontier of a floppy whose total says nothing of them. A torn
// placement's frontier is the end of its long run where tornByLongRun (under
// a placing mark) and one is known, else its highest match.
static void DecideByScan(const FloppyEvidence* e, int tornByLongRun, FloppyStatus* status) {
    const ForwardScan* scan = &e->scan;
    int heads = e->fatHeadsOpen != 0;
    // The image's foot opens while sector 1 is no longer the original:
    // only the rebuild of the system area (once placement is complete and
    // durable) and restoring's first writes (before any image sector) change
    // sector 1 with the image whole, so restoring from sector 1 gives the
    // disk back, whatever chance matches the sectors between show.
    // (Placement never writes below sector 115; a placement torn at its
    // foot leaves sector 1 matching.)
    if (scan->highest == 0 || (heads && scan->firstRunEnd == 0)) {
        status->state = heads ? FloppyImageWhole : FloppyPlain;
        status->imageWhole = (uint8_t)heads;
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
            status->frontier =
                tornByLongRun && scan->longRunEnd != 0 ? scan->longRunEnd : scan->highest;
            return;
        }
        frontier = scan->firstRunEnd;
        fromFirst = 1;
        if (frontier == 0) {
            status->state = heads ? FloppyImageWhole : FloppyPlain;
            status->imageWhole = (uint8_t)heads;
            return;
        }
    }
    status->frontier = frontier;
    status->imageWhole = fromFirst && frontier < ImageFirst;
    status->state = frontier == CapturedLast ? FloppyRestored : FloppyRestoring;
}

// The lowest match from which a window of several transfers can have been
// in flight: its image is the lowest sector of a windowed transfer.
enum { WindowedLowest = PlaceAloneLast + 1 - ImageOffset };

static void RestoringFrontier(const FloppyEvidence* e, FloppyStatus* status) {
    const ForwardScan* scan = &e->scan;
    uint16_t m = scan->lowReachEnd, frontier = scan->firstRunEnd;
    if (m > StubDataLast ||
        (m == StubDataLast && scan->runAtStubEnd <= RestoreAloneLast - ImageOffset + 1))
        frontier = m;
    status->frontier = frontier;
    if (frontier == 0) {
        status->state = e->fatHeadsOpen ? FloppyImageWhole : FloppyPlain;
        status->imageWhole = e->fatHeadsOpen != 0;
    } else {
        status->imageWhole = frontier == StubDataLast && scan->firstRunEnd == StubDataLast;
        status->state = frontier == CapturedLast ? FloppyRestored : FloppyRestoring;
    }
}

static void ImageWholeByFoot(const FloppyEvidence* e, FloppyStatus* status) {
    status->state = e->fatHeadsOpen ? FloppyImageWhole : FloppyPlain;
    status->imageWhole = e->fatHeadsOpen != 0;
}

static void WindowedFrontier(const FloppyEvidence* e, FloppyStatus* status) {
    const ForwardScan* scan = &e->scan;
    uint16_t frontier = CapturedLast;
    if (scan->lowest <= CapturedLast - ImageOffset + 1)
        frontier = scan->oddGapFirst != 0 ? (uint16_t)(scan->oddGapFirst - 1) : scan->lowReachEnd;
    status->frontier = frontier;
    status->state = frontier == CapturedLast ? FloppyRestored : FloppyRestoring;
}

static void SecuredByFoot(const FloppyEvidence* e, FloppyStatus* status) {
    status->state = e->fatHeadsOpen ? FloppySecured : FloppySecuredOtherPassword;
    status->imageWhole = e->fatHeadsOpen != 0;
    status->finished = e->fatHeadsOpen && e->smallVolume == SmallVolumeFinished;
}

// The rows of disk/state.h's table, in its order: the first that holds
// decides.
enum DecisionRow {
    RowRestoringMark,
    RowRebuildingMark,
    RowPlacingProvedByCapture,
    RowPlacingImageWhole,
    RowPlacingWindowed,
    RowPlacingMark,
    RowSmallVolume,
    RowScanAlone
};

static DecisionRow RowOf(const FloppyEvidence* e) {
    const ForwardScan* scan = &e->scan;
    if (e->mark == BusyRestoring)
        return RowRestoringMark;
    if (e->mark == BusyRebuilding)
        return RowRebuildingMark;
    if (e->mark == BusyPlacing) {
        if (e->captureCompared && e->capturePrefixEnd == CapturedLast)
            return RowPlacingProvedByCapture;
        if (e->fatHeadsOpen && scan->firstRunEnd == 0 && scan->highest != 0)
            return RowPlacingImageWhole;
        if (scan->lowest >= WindowedLowest)
            return RowPlacingWindowed;
        return RowPlacingMark;
    }
    if (e->total == SecuredTotalSectors)
        return RowSmallVolume;
    return RowScanAlone;
}

// Under a placing mark: the capture belongs to the floppy when it agrees
// with it on both sides of the frontier, with at most a window of placement
// transfers between; under the rebuilding mark, when its first track is the
// floppy's.
static uint8_t CaptureBelongsTo(const FloppyEvidence* e) {
    if (!e->captureCompared)
        return 0;
    if (e->mark == BusyRebuilding)
        return e->fatHeadsOpen && e->captureFirstTrackEqual;
    uint16_t p = e->capturePrefixEnd, q = e->captureSuffixFirst;
    if (p == CapturedLast)
        return 1;
    if (q == CapturedFirst)
        return e->fatHeadsOpen != 0;
    return p >= StubDataLast && (uint32_t)q + ImageOffset <=
                                    (uint32_t)p + 1 + PlaceWritesPerSync * SectorsPerTrack;
}

void DecideFloppy(const FloppyEvidence* evidence, FloppyStatus* status) {
    status->evidence = *evidence;
    status->frontier = 0;
    status->imageWhole = 0;
    status->finished = 0;
    status->totalSectors = evidence->total;
    status->bootLost = evidence->bootLost;
    status->busy = IsBusyMark(evidence->mark) ? (uint8_t)evidence->mark : (uint8_t)NotBusy;
    status->captureNumber = status->busy != NotBusy ? evidence->captureNumber : 0;
    status->captureBelongs = CaptureBelongsTo(evidence);
    switch (RowOf(evidence)) {
    case RowRestoringMark:
        RestoringFrontier(evidence, status);
        break;
    case RowRebuildingMark:
    case RowPlacingImageWhole:
        ImageWholeByFoot(evidence, status);
        break;
    case RowPlacingProvedByCapture:
        status->state = FloppyRestored;
        status->frontier = CapturedLast;
        break;
    case RowPlacingWindowed:
        WindowedFrontier(evidence, status);
        break;
    case RowPlacingMark:
        DecideByScan(evidence, 1, status);
        break;
    case RowSmallVolume:
        SecuredByFoot(evidence, status);
        break;
    case RowScanAlone:
        DecideByScan(evidence, 0, status);
        break;
    }
}

void StartEvidence(FloppyEvidence* evidence) {
    memset(evidence, 0, sizeof *evidence);
    evidence->mark = NotBusy;
    evidence->captureSuffixFirst = CapturedFirst;
    StartForwardScan(&evidence->scan);
}

uint16_t PlacementTransferFirst(uint16_t last) {
    uint16_t first = (uint16_t)(last / SectorsPerTrack * SectorsPerTrack);
    if (first < ImageFirst)
        first = ImageFirst;
    if (first <= CapturedLast && last > CapturedLast)
        first = CapturedLast + 1;
    return first;
}

int PlacementSyncsAfter(uint16_t first, uint16_t last, uint8_t* unsynced) {
    int sync = first == TopTrackFirst || first == CapturedLast + 1 || last <= PlaceAloneLast ||
               first == PlaceAloneLast + 1 || ++*unsynced == PlaceWritesPerSync;
    if (sync)
        *unsynced = 0;
    return sync;
}

int IsPlacementTransferLast(uint16_t sector) {
    return sector % SectorsPerTrack == SectorsPerTrack - 1 || sector == CapturedLast ||
           sector == ImageLast;
}

// Where sector 0 could not be read, DOS knows no volume on the floppy and
// its transfers fail: the BIOS reads the sectors by their place.
static uint8_t ScanByBios;

static void ReadForScan(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer) {
    if (!ScanByBios)
        GuardedTransfer(TransferRead, drive, first, count, buffer);
    else if (BiosReadSectors(drive, first, count, buffer) != 0)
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
    static_assert(Piece >= 1 && StreamBufferSize % SectorSize == 0,
                  "the stream buffer holds whole sectors");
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

// The scan side by side: each piece of sectors s is read beside the piece
// at s + 114 and compared once encrypted, so every sector is read twice.
// Sixteen sectors of each side fill the sector buffer. The check of the
// one-pass scan below falls back on it, and a busy floppy's reading uses
// it, comparing the capture that the mark names on the way (agreement, or
// 0).
enum { ScanPieceSectors = SectorBufferSize / SectorSize / 2 };

static void ScanSideBySide(uint8_t drive, ForwardScan* scan, int* fatHeadsOpen,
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
        if (agreement != 0)
            CompareWithCapture(agreement, first, count, plain, image);
    }
}

// The scan in one pass: the floppy is read once, upward, a track at a
// time. Each sector s from 1 to 2764 is encrypted as it arrives and only a
// hash of its ciphertext is kept, with the chain byte before it, in the
// slot s mod 114; when sector s + 114 arrives it is hashed and compared
// with that slot before the slot takes its own ciphertext. Different
// hashes prove a mismatch. Equal ones are a match but for a hash collision
// (2^-32 for a sector that does not match): the decision rests on the
// highest match, the first of the run ending there, the end of the run
// from sector 1, the lowest match and the highest less than 114 above it,
// the first of the run that sector 114 ends, and under a placing mark the
// end of the highest long run and the match that closes an odd gap, so
// those are confirmed exactly afterwards, by reading the two sectors again
// and encrypting from the kept chain byte. Should one not be confirmed, the
// scan is made again side by side. A wrong match inside a run can only
// join two runs across a one-sector gap (or fill an odd gap) with the same
// odds of 2^-32.
struct ScanMatch {
    uint16_t sector;  // 0 when there is none
    uint8_t chain;    // the ciphertext byte before the sector's own
};

// The pass reads a track into SectorBuffer and enciphers one sector after
// it; the hashes and chain bytes of the last 114 sectors take the room
// behind those, so the scan needs no memory of its own in the DOS data
// segment.
enum {
    ScanTrackBytes = (SectorsPerTrack + 1) * SectorSize,
    ScanHashBytes = ImageOffset * 4
};
static_assert(ScanTrackBytes + ScanHashBytes + ImageOffset <= SectorBufferSize,
              "the scan's tables do not fit behind its track");
static uint32_t* const CipherHashes = (uint32_t*)(void*)(SectorBuffer + ScanTrackBytes);
static uint8_t* const ChainsBefore = SectorBuffer + ScanTrackBytes + ScanHashBytes;

static uint32_t HashSector(const uint8_t* bytes) {
    // FNV-1a over the sector's 512 bytes.
    uint32_t hash = 2166136261u;
    for (uint16_t i = 0; i < SectorSize; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

static int MatchHolds(uint8_t drive, const ScanMatch* match) {
    if (match->sector == 0)
        return 1;
    uint8_t* plain = SectorBuffer;
    uint8_t* image = SectorBuffer + SectorSize;
    ReadForScan(drive, match->sector, 1, plain);
    ReadForScan(drive, (uint16_t)(match->sector + ImageOffset), 1, image);
    ResumeStream((uint32_t)(match->sector - CapturedFirst) * SectorSize,
                 match->sector == CapturedFirst ? 0 : &match->chain);
    EncryptBuffer(plain, SectorSize);
    return memcmp(plain, image, SectorSize) == 0;
}

static void ScanInOnePass(uint8_t drive, ForwardScan* scan, int* fatHeadsOpen) {
    uint8_t* track = SectorBuffer;
    uint8_t* cipher = SectorBuffer + (uint32_t)SectorsPerTrack * SectorSize;
    ScanMatch highest = {0, 0}, runFirst = {0, 0}, firstRunEnd = {0, 0}, longRunEnd = {0, 0},
              lowest = {0, 0}, lowReachEnd = {0, 0}, runAtStubEnd = {0, 0},
              oddGapClose = {0, 0};
    uint8_t chain = 0;
    StartForwardScan(scan);
    StartStream();
    for (uint16_t first = CapturedFirst; first <= ImageLast;) {
        uint16_t last = (uint16_t)((first / SectorsPerTrack + 1) * SectorsPerTrack - 1);
        if (last > ImageLast)
            last = ImageLast;
        uint16_t count = (uint16_t)(last - first + 1);
        ReadForScan(drive, first, count, track);
        if (first <= ImageFirst && ImageFirst + FatHeadSectors - 1 <= last)
            *fatHeadsOpen = FatHeadsOpen(track + (uint32_t)(ImageFirst - first) * SectorSize);
        for (uint16_t i = 0; i < count; ++i) {
            uint16_t sector = (uint16_t)(first + i);
            const uint8_t* raw = track + (uint32_t)i * SectorSize;
            uint16_t slot = (uint16_t)(sector % ImageOffset);
            if (sector >= ImageFirst) {
                ScanMatch match = {(uint16_t)(sector - ImageOffset), ChainsBefore[slot]};
                int matches = HashSector(raw) == CipherHashes[slot];
                NoteForwardSector(scan, match.sector, matches);
                if (matches) {
                    highest = match;
                    if (scan->runFirst == match.sector)
                        runFirst = match;
                    if (scan->firstRunEnd == match.sector)
                        firstRunEnd = match;
                    if (scan->longRunEnd == match.sector)
                        longRunEnd = match;
                    if (scan->lowest == match.sector)
                        lowest = match;
                    if (scan->lowReachEnd == match.sector)
                        lowReachEnd = match;
                    if (scan->runAtStubEnd == runFirst.sector && match.sector == StubDataLast)
                        runAtStubEnd = runFirst;
                    if (scan->oddGapClose == match.sector)
                        oddGapClose = match;
                }
            }
            if (sector <= CapturedLast) {
                memcpy(cipher, raw, SectorSize);
                EncryptBuffer(cipher, SectorSize);
                CipherHashes[slot] = HashSector(cipher);
                ChainsBefore[slot] = chain;
                chain = cipher[SectorSize - 1];
            }
        }
        first = (uint16_t)(last + 1);
    }
    // Each match the rules rest on is read again, once.
    const ScanMatch* rests[] = {&highest, &runFirst, &firstRunEnd, &longRunEnd,
                                &lowest, &lowReachEnd, &runAtStubEnd, &oddGapClose};
    enum { Rests = sizeof rests / sizeof rests[0] };
    for (uint8_t i = 0; i < Rests; ++i) {
        uint8_t seen = 0;
        for (uint8_t j = 0; j < i; ++j)
            seen |= rests[j]->sector == rests[i]->sector;
        if (!seen && !MatchHolds(drive, rests[i])) {
            ScanSideBySide(drive, scan, fatHeadsOpen, 0);
            return;
        }
    }
}

// A floppy whose system area is being rebuilt: placement is complete, so
// the image's foot alone proves the password, and the capture that the
// mark names belongs to the floppy when its first track is the floppy's.
// Nothing else of the floppy is read.
static void ReadRebuildingFloppyState(uint8_t drive, CaptureAgreement* agreement,
                                      FloppyEvidence* evidence) {
    enum { Track = ImageFirst / SectorsPerTrack * SectorsPerTrack,
           Skipped = ImageFirst - Track,
           Compared = SectorsPerTrack - Skipped };
    uint8_t* track = SectorBuffer;
    uint8_t* captured = SectorBuffer + (uint32_t)SectorsPerTrack * SectorSize;
    if (BiosReadSectors(drive, Track, SectorsPerTrack, track) != 0)
        ExitWithMessage("\r\n Error reading floppy!\r\n", 1);
    const uint8_t* image = track + (uint32_t)Skipped * SectorSize;
    evidence->fatHeadsOpen = (uint8_t)FatHeadsOpen(image);
    if (agreement->capture != 0 && SeekStream(agreement->capture, 0, SeekFromStart) == 0 &&
        ReadStream(agreement->capture, captured, (uint32_t)Compared * SectorSize) ==
            (uint32_t)Compared * SectorSize) {
        evidence->captureCompared = 1;
        evidence->captureFirstTrackEqual =
            memcmp(image, captured, (uint32_t)Compared * SectorSize) == 0;
    }
}

// A busy floppy: the mark decides the direction, the scan (through the
// BIOS: DOS refuses the volume) the frontier, and for a placement the
// capture that the mark names is compared on the way.
static void ReadBusyFloppyState(uint8_t drive, FloppyEvidence* evidence) {
    BusyMark mark = evidence->mark;
    uint8_t number = evidence->captureNumber;
    CaptureAgreement agreement = {0, 0, CapturedFirst, 0};
    if (mark == BusyPlacing || mark == BusyRebuilding) {
        NameCapture(number);
        agreement.capture = OpenStream(CapturePath, "rb");
        if (agreement.capture != 0 && CaptureKindOf(agreement.capture) == NoCapture) {
            CloseStream(agreement.capture);
            agreement.capture = 0;
        }
    }
    uint8_t throughBios = TransferThroughBios;
    TransferThroughBios = 1;
    if (mark == BusyRebuilding) {
        ReadRebuildingFloppyState(drive, &agreement, evidence);
    } else {
        int fatHeads = 0;
        ScanByBios = 0;
        // The capture is compared beside each piece and its image; without
        // one, the floppy is read once.
        if (agreement.capture != 0)
            ScanSideBySide(drive, &evidence->scan, &fatHeads, &agreement);
        else
            ScanInOnePass(drive, &evidence->scan, &fatHeads);
        evidence->fatHeadsOpen = (uint8_t)fatHeads;
        // A placement cut off before its first sector below the top track
        // shows nothing under any password; a capture that is this floppy's
        // encryption under the key, sector for sector, proves the key.
        evidence->captureCompared = agreement.capture != 0;
        evidence->capturePrefixEnd = agreement.prefixEnd;
        evidence->captureSuffixFirst = agreement.suffixFirst;
    }
    TransferThroughBios = throughBios;
    if (agreement.capture != 0)
        CloseStream(agreement.capture);
}

// A sector 0 that describes no FAT volume, but would describe the whole or
// the small volume with one or two of the fields that securing requires
// put back: a damaged field of a floppy securing took, which restoring and
// the rebuild mend (the boot code and the rest are kept). The sector after
// it in SectorBuffer takes the mended copy.
static int MendsToOurs(const uint8_t* boot) {
    uint16_t total = BootTotalOf(boot);
    if (total != SecuredTotalSectors && total != RestoredTotalSectors)
        return 0;
    uint8_t* mended = SectorBuffer + SectorSize;
    memcpy(mended, boot, SectorSize);
    uint8_t fields = MendStandardFields(mended, total);
    uint8_t count = 0;
    for (; fields != 0; fields = (uint8_t)(fields & (fields - 1)))
        ++count;
    return count <= 2 && IsFatBootSector(mended);
}

void ReadFloppyState(uint8_t drive, FloppyStatus* status) {
    // A cut write can leave sector 0 unreadable, and a stray one fill it
    // with what no disk that securing took holds there: its total is then
    // not known, and the scan decides alone.
    // The busy mark is tested first: a busy sector states a FAT of 0
    // sectors, which no FAT volume has. The standard boot sector that
    // restoring puts in place of a lost one carries the mark as it goes
    // on; that write torn leaves no boot sector, only the mark's bytes.
    FloppyEvidence evidence;
    StartEvidence(&evidence);
    if (ReadBootSector(drive, SectorBuffer) != 0) {
        evidence.bootLost = BootUnreadable;
    } else {
        uint8_t number = 0;
        BusyMark mark = BusyMarkOf(SectorBuffer, &number);
        if (IsBusyMark(mark) &&
            !IsTornStandardBootSector(SectorBuffer, SectorBuffer + SectorSize)) {
            evidence.mark = mark;
            evidence.captureNumber = number;
            ReadBusyFloppyState(drive, &evidence);
            DecideFloppy(&evidence, status);
            return;
        }
        if ((!IsFatBootSector(SectorBuffer) && !MendsToOurs(SectorBuffer)) ||
            IsTornStandardBootSector(SectorBuffer, SectorBuffer + SectorSize))
            evidence.bootLost = BootDamaged;
    }
    uint16_t total = evidence.bootLost ? 0 : BootTotalOf(SectorBuffer);
    evidence.total = total;
    ScanByBios = evidence.bootLost;
    int fatHeads = 0;
    if (total == SecuredTotalSectors) {
        // The volume DOS sees ends at sector 114, so the image is read
        // through the BIOS, by its place on the disk: the whole track that
        // holds image sectors 115 to 124.
        enum { Track = ImageFirst / SectorsPerTrack * SectorsPerTrack };
        if (BiosReadSectors(drive, Track, SectorsPerTrack, SectorBuffer) != 0)
            ExitWithMessage("\r\n Error reading floppy!\r\n", 1);
        fatHeads = FatHeadsOpen(SectorBuffer + (uint32_t)(ImageFirst - Track) * SectorSize);
    } else {
        ScanInOnePass(drive, &evidence.scan, &fatHeads);
    }
    evidence.fatHeadsOpen = (uint8_t)fatHeads;
    DecideFloppy(&evidence, status);
}

static int KeyOpensNothing(const FloppyStatus* status) {
    return status->state == FloppySecuredOtherPassword || status->state == FloppyPlain;
}

// Earlier versions stored the typed bytes as they came on Linux (UTF-8, DEL
// as a character); a disk secured under those opens with the same keys.
// Where they are the typed bytes, the floppy is not read a second time.
void ReadFloppyStateUnderEitherKey(uint8_t drive, FloppyStatus* status) {
    size_t count = EarlierPassword(PasswordCopy);
    size_t typed = 0;
    while (PasswordBuffer[typed] != 0)
        ++typed;
    int differs = count != 0 && (count != typed || memcmp(PasswordCopy, PasswordBuffer, count) != 0);
    DeriveKey();
    ReadFloppyState(drive, status);
    if (!differs || !KeyOpensNothing(status)) {
        WipeSecret(PasswordCopy, sizeof PasswordCopy);
        return;
    }
    memcpy(PasswordBuffer, PasswordCopy, count + 1);
    WipeSecret(PasswordCopy, sizeof PasswordCopy);
    DeriveKey();
    FloppyStatus earlier;
    ReadFloppyState(drive, &earlier);
    if (!KeyOpensNothing(&earlier))
        *status = earlier;
}

int BootStatesSecured(const uint8_t* bootSector) {
    return BootTotalOf(bootSector) == SecuredTotalSectors;
}

// A finished copy says restoring at its flag: the DOS program's, or the
// Linux program's on a floppy that an earlier Linux build secured, which is
// left as it is. 0 for a file that is neither.
static uint32_t CopyFlagOffsetOf(const uint8_t* head) {
    if (head[0] == 'M' && head[1] == 'Z')
        return CopyFlagOffset;
    if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return ElfCopyFlagOffset;
    return 0;
}

static int CopyFinished(const FloppyFileServices* files, char driveLetter) {
    if (files->open(driveLetter, "VAULTIX.EXE", 0) != 0)
        return 0;
    uint8_t head[4];
    uint32_t flagOffset = 0;
    if (files->read(0, head, sizeof head) == sizeof head)
        flagOffset = CopyFlagOffsetOf(head);
    uint8_t flag = 0;
    if (flagOffset != 0 && files->read(flagOffset, &flag, 1) != 1)
        flag = 0;
    files->close();
    return flag == 'J';
}

// The small volume's files as evidence: the wipe file gone, the copy whole
// with its flag saying restoring.
static SmallVolume ReadSmallVolume(char driveLetter) {
    const FloppyFileServices* files = FloppyFiles();
    int finished = !files->exists(driveLetter, "0.1") && CopyFinished(files, driveLetter);
    return finished ? SmallVolumeFinished : SmallVolumeUnfinished;
}

int SecuredAndFinished(FloppyStatus* status, char driveLetter) {
    if (status->state != FloppySecured)
        return 0;
    FloppyEvidence evidence = status->evidence;
    evidence.smallVolume = ReadSmallVolume(driveLetter);
    DecideFloppy(&evidence, status);
    return status->state == FloppySecured && status->finished;
}
