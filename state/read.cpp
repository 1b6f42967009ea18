// The reading of a floppy's evidence for the decider: sector 0 (with the
// test that the system moved it at all), the busy floppy's capture, the
// scan, and the small volume's files; then DecideFloppy. Writes nothing.
// Calls disk/, fat/, cipher/, frame/ and the scans (scan.h).
#include "state/state.h"

#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/fat12.h"
#include "fat/floppyfiles.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "state/scan.h"

const char PlacingNothingOpens[] =
    "\r\n This floppy's securing was cut off, and nothing on it opens under this password. "
    "The disk has not been changed. vaultix --recover, on Linux, gives such a floppy "
    "back.\r\n";

const char ReadBackFailed[] = "\r\n The disk did not read back as this run leaves it.\r\n";

const char UnreadableMessage[] =
    "\r\n This DOS does not give VAULTIX direct access to the floppy. The disk has not "
    "been changed.\r\n";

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
    ReadStateSectors(drive, Track, SectorsPerTrack, track, 1);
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
        // The capture is compared beside each piece and its image; without
        // one, the floppy is read once.
        ScanFloppy(drive, 0, &evidence->scan, &fatHeads,
                   agreement.capture != 0 ? &agreement : 0);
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
    SeenImageFoot.seen = 0;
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
    int fatHeads = 0;
    if (total == SecuredTotalSectors) {
        // The volume DOS sees ends at sector 114, so the image is read
        // through the BIOS, by its place on the disk: the whole track that
        // holds image sectors 115 to 124.
        enum { Track = ImageFirst / SectorsPerTrack * SectorsPerTrack };
        ReadStateSectors(drive, Track, SectorsPerTrack, SectorBuffer, 1);
        fatHeads = FatHeadsOpen(SectorBuffer + (uint32_t)(ImageFirst - Track) * SectorSize);
    } else {
        ScanFloppy(drive, evidence.bootLost != 0, &evidence.scan, &fatHeads, 0);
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
    DeriveKey(PasswordBuffer);
    ReadFloppyState(drive, status);
    if (!differs || !KeyOpensNothing(status)) {
        WipeSecret(PasswordCopy, sizeof PasswordCopy);
        return;
    }
    memcpy(PasswordBuffer, PasswordCopy, count + 1);
    WipeSecret(PasswordCopy, sizeof PasswordCopy);
    DeriveKey(PasswordBuffer);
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
    if (files->read(0, head, sizeof head, sizeof head) == sizeof head)
        flagOffset = CopyFlagOffsetOf(head);
    uint8_t flag = 0;
    if (flagOffset != 0 && files->read(flagOffset, &flag, 1, 1) != 1)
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
