// The restoring procedure: gives a secured floppy back its contents, in place.
#include "cipher/cipher.h"
#include "disk/buffers.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/fat12.h"
#include "fat/floppyfiles.h"
#include "frame/frame.h"
#include "otherbuild/otherbuild.h"
#include "platform/platform.h"
#include "restore/restore.h"
#include "secure/secure.h"
#include "state/state.h"

static const char* const ErrorUpdatingDisk = "\r\n Error updating disk!\r\n";
static const char* const ErrorReadingFloppy = "\r\n Error reading floppy!\r\n";
static const char* const ErrorWritingDisk = "\r\n Error writing disk!\r\n";

// 'J' is built in only by the restoring variant, the program for a disk whose
// own copy is lost or damaged; the copy that securing leaves on a disk carries
// 'j' built in and 'J' only in its file.
static const int RestoringVariant = VAULTIX_MODE_FLAG_VALUE == 'J';

static uint8_t DriveNumber;
static char DriveLetter;
// Set when the program was started from the floppy it restores.
static uint8_t RunFromFloppy;
// Sector 0 as this run last wrote or read it, and the sector it is to
// become, behind the sectors that wait in the restoring loop
// (disk/buffers.h).
static uint8_t* const BootCurrent = SectorBuffer + (uint32_t)RestoreCurrentSector * SectorSize;
static uint8_t* const BootTarget = SectorBuffer + (uint32_t)RestoreTargetSector * SectorSize;
// The busy sector written over a secured one, until the first image write.
static uint8_t* const BootBusy = SectorBuffer + (uint32_t)RestoreBusySector * SectorSize;
// Non-zero while the secured boot sector, kept in BootTarget, is what a
// failure before the first image write puts back.
static uint8_t SecuredKept;

// Non-zero when a sector 0 is the secured one (BootTarget) or one of the
// steps from it to the busy one: they differ in the mark and the total.
static int IsOwnStep(const uint8_t* now) {
    enum { First = BusyNumberByte, Last = BusyMarkByte };
    return memcmp(now, BootTarget, First) == 0 &&
           memcmp(now + Last + 1, BootTarget + Last + 1, SectorSize - Last - 1) == 0 &&
           now[BootMediaDescriptor] == BootTarget[BootMediaDescriptor];
}

// Ends the run with the disk as it came: the secured boot sector goes back,
// but only onto a disk whose sector 0 is still the busy one this run wrote,
// so a different floppy put in at the re-insert prompt is left alone.
[[noreturn]] static void FailBeforeImage(const char* message) {
    uint8_t* now = SectorBuffer;
    BiosReset(DriveNumber);
    if (SecuredKept && BiosReadSectors(DriveNumber, 0, 0, 1, 1, now) == 0 &&
        IsOwnStep(now) && MoveBootSector(DriveNumber, now, BootTarget) == 0 &&
        BiosReset(DriveNumber) == 0) {
        NoteUnfinished(0, 0);
        FloppyChanged = 0;
    }
    ExitWithMessage(message, 1);
}

// Every build's securing requires the standard values in the fields of
// bytes 11 to 23, so a secured floppy whose sector 0 holds another value
// there was damaged: BootCurrent, as read, takes the required values back
// (its total and the busy mark aside), and the fields are named.
static uint8_t OtherBuildFloppy;

static void MendBootCurrent() {
    // Another build of the format may have taken a disk of other
    // parameters: its fields are left as they are, and a busy mark
    // refused on them below.
    if (OtherBuildFloppy)
        return;
    uint8_t number;
    uint8_t mark[2] = {BootCurrent[BusyNumberByte], BootCurrent[BusyMarkByte]};
    int busy = IsBusyMark(BusyMarkOf(BootCurrent, &number));
    uint8_t mended = MendStandardFields(BootCurrent, BootTotalOf(BootCurrent));
    if (busy) {
        mended = (uint8_t)(mended & ~(1 << 4 | 1 << 7));
        BootCurrent[BusyNumberByte] = mark[0];
        BootCurrent[BusyMarkByte] = mark[1];
    }
    if (mended == 0)
        return;
    PrintInColour(ColourLightGrey, "\r\n Damaged boot sector mended: ");
    const char* separator = "";
    for (uint8_t i = 0; i < MendedFieldCount; ++i) {
        if ((mended & 1 << i) == 0)
            continue;
        PrintText(separator);
        PrintText(MendedFieldNames[i]);
        separator = ", ";
    }
    PrintText(".\r\n");
}

// The busy sector of restoring for sector 0 as BootCurrent holds it: the
// mark, and the original's total of 2880.
static void BuildRestoringSector(uint8_t* busy) {
    memcpy(busy, BootCurrent, SectorSize);
    SetBusyMark(busy, BusyRestoring, 0);
    busy[BootTotalSectors] = (uint8_t)(RestoredTotalSectors & 0xFF);
    busy[BootTotalSectors + 1] = (uint8_t)(RestoredTotalSectors >> 8);
}

// Puts the busy mark of restoring on sector 0 (as BootCurrent holds it):
// from here to the last write no file system may use the floppy.
// Control-Break is held from the write on.
static void MarkRestoring() {
    BuildRestoringSector(BootTarget);
    HoldBreak(1);
    TransferThroughBios = 1;
    if (MoveBootSector(DriveNumber, BootCurrent, BootTarget) != 0)
        ExitWithMessage(ErrorWritingDisk, 1);
}

// The program copy on the disk shows that this is the secured disk the
// password opened. The restoring variant exists for disks that lost their
// copy; for it the password test alone vouches for the disk.
static void CheckProgramCopy(char driveLetter) {
    if (RestoringVariant) return;
    const FloppyFileServices* files = FloppyFiles();
    if (files->open(driveLetter, "VAULTIX.EXE", 0) != 0)
        FailBeforeImage(ErrorUpdatingDisk);
    files->close();
    CloseAllStreams();
}

// Source tracks read one after another before the destination tracks they
// complete are written: each pair of a read and a write costs the head's way
// between the image and its place, 114 sectors below, and back. The Linux
// programs read up to twelve into a buffer of their own. The DOS program
// has room for one track only, in the sector buffer below the boot sectors
// kept there (VAULTIX_PASS_TRACKS=1 among the DOS flags): there each
// destination track that a read completes waits in the platform's parking
// slots (ParkingSlots), outside the data segment, and the tracks parked go
// out together before the read that could complete more than the slots
// left take, and before the reads of the image's last two tracks, whose
// destination tracks are written at once. The writes are the same
// transfers in the same order whatever the number.
#ifndef VAULTIX_PASS_TRACKS
#define VAULTIX_PASS_TRACKS 12
#endif
enum {
    PassTracks = VAULTIX_PASS_TRACKS,
    // A destination track lacks at most 12 sectors of the source track that
    // completes it, so that many wait when the next source track comes in.
    PassWaitingMost = SectorsPerTrack - ImageOffset % SectorsPerTrack,
    PassRoomSectors = PassWaitingMost + PassTracks * SectorsPerTrack,
    // The destination tracks (and the pieces of the one that holds sectors
    // 114 and 115) that one read of a track completes: two at most.
    PiecesPerReadMost = 2
};
#if VAULTIX_PASS_TRACKS > 1
static uint8_t PassRoom[(uint32_t)PassRoomSectors * SectorSize];
static uint8_t* const PassBuffer = PassRoom;
#else
static uint8_t* const PassBuffer = SectorBuffer;
static_assert((int)PassRoomSectors <= (int)RestoreWindowSectors, "the passes reach BootCurrent");
#endif

// The track of the image's foot, read whole from its start: the check that
// the floppy is the same one reads it into the passes' buffer, where the
// first pass from sector 1 takes it.
enum { HeadTrackFirst = ImageFirst / SectorsPerTrack * SectorsPerTrack };
static uint8_t HeadTrackHeld;

// After the re-insert prompt the disk in the drive must still be the one the
// password opened: its boot sector the busy one this run wrote, its image
// still opening under the key. Otherwise another floppy put in at the
// prompt would be decrypted over.
static const char* const OtherFloppy =
    "\r\n The disk in the drive is not the one being restored.\r\n";

static void CheckSameFloppy() {
    uint8_t* image = SectorBuffer;
    if (BiosReadSectors(DriveNumber, 0, 0, 1, 1, image) != 0 ||
        memcmp(image, BootCurrent, SectorSize) != 0)
        FailBeforeImage(OtherFloppy);
    // The track that holds the FAT heads' image, read whole from its start
    // into the passes' buffer: the first pass takes it from there.
    static_assert(ImageFirst + FatHeadSectors <= HeadTrackFirst + SectorsPerTrack,
                  "the FAT heads' image lies in one track");
    GuardedTransfer(TransferRead, DriveNumber, HeadTrackFirst, SectorsPerTrack, PassBuffer);
    if (!FatHeadsOpen(PassBuffer + (uint32_t)(ImageFirst - HeadTrackFirst) * SectorSize))
        FailBeforeImage(OtherFloppy);
    HeadTrackHeld = 1;
}

// A secured floppy: its copy is looked for while DOS still sees the small
// volume, then the mark goes on, and the floppy put in again after the
// prompt must be the one that carries it. Until the first image write a
// failure puts the secured boot sector back.
static void BeginOnSecured(char driveLetter) {
    CheckProgramCopy(driveLetter);
    if (BiosReset(DriveNumber) != 0) ExitWithMessage(ErrorUpdatingDisk, 1);
    // Sector 0, read once for the capture's shred (which uses the sector
    // buffer) and the mark.
    uint8_t boot[SectorSize];
    if (BiosReadSectors(DriveNumber, 0, 0, 1, 1, boot) != 0)
        ExitWithMessage(ErrorReadingFloppy, 1);
    if (RestoreImageName() == 0)
        ShredCaptureOfImage(DriveNumber, boot);
    memcpy(BootCurrent, boot, SectorSize);
    // The mark keeps every other field, which a secured floppy states as
    // standard: a damaged one is mended first, on its own.
    memcpy(BootBusy, BootCurrent, SectorSize);
    MendBootCurrent();
    if (!HoldsStandardFields(BootCurrent))
        ExitWithMessage("\r\n\r\n The disk is not a 1.44MB disk.\r\n", 1);
    HoldBreak(1);
    TransferThroughBios = 1;
    if (MoveBootSector(DriveNumber, BootBusy, BootCurrent) != 0)
        ExitWithMessage(ErrorWritingDisk, 1);
    BuildRestoringSector(BootBusy);
    memcpy(BootTarget, BootCurrent, SectorSize);
    SecuredKept = 1;
    NoteUnfinished(RestoringProgramName(), driveLetter);
    HoldBreak(1);
    TransferThroughBios = 1;
    if (MoveBootSector(DriveNumber, BootCurrent, BootBusy) != 0)
        FailBeforeImage(ErrorWritingDisk);
    if (BiosReset(DriveNumber) != 0) FailBeforeImage(ErrorUpdatingDisk);
    PromptReinsert();
    if (BreakRequested())
        FailBeforeImage("\r\n\r\n Control-Break pressed! Aborting...\r\n");
    CheckSameFloppy();
    SecuredKept = 0;
}

// The image moves a track at a time. Each source track is read whole and
// decrypted into the passes' buffer behind what is still waiting there (as
// many tracks in a row as it takes), and every destination track that is
// then complete is written at once, 114 sectors below its image. A
// destination track takes the last 12 sectors of one source track and the
// first 6 of the next, so at most 12 sectors wait when the next 18 come
// in. Nothing is written over an image sector that is still to be read:
// the lowest unread one always lies above the write.
// Sectors 108 to 114 go apart from 115 to 125; every write up to 125 is
// made durable on its own, every sixth above it (RestoreWritesPerSync), so
// that a power cut leaves a state that the restoring mark's row of DecideFloppy reads.
// A floppy opened under another build's values makes every write durable:
// cut above sector 114, it opens again only by the scan under each of the
// 256 schedule values, whose rule wants the long run of restored sectors
// that one transfer in flight leaves.
//
// Going on from a frontier: with sectors 1 to W restored, the image of W+1
// onward is intact from W+115 up, and the last byte of sector W+114, the
// image of W, is the chain byte before it. The first track read is the one
// that holds that byte.

// The last sector of the destination piece that starts at destination: the
// rest of its track, the small volume's last sectors apart from the first
// image sectors restored over.
static uint16_t PieceLast(uint16_t destination) {
    uint16_t last = (uint16_t)(destination / SectorsPerTrack * SectorsPerTrack + SectorsPerTrack - 1);
    if (last > CapturedLast)
        last = CapturedLast;
    if (destination <= StubDataLast && last > StubDataLast)
        last = StubDataLast;
    return last;
}

static uint16_t Unsynced;

static void WritePiece(uint16_t first, uint16_t count, uint8_t* sectors) {
    uint16_t last = (uint16_t)(first + count - 1);
    GuardedTransfer(TransferWrite, DriveNumber, first, count, sectors);
    if (last <= RestoreAloneLast || OtherBuildFloppy || ++Unsynced == RestoreWritesPerSync) {
        if (SyncDisk(DriveNumber) != 0)
            ExitWithMessage(ErrorWritingDisk, 1);
        Unsynced = 0;
    }
    // The sectors restored so far; the last write's 100 follows the loop.
    if (last < CapturedLast)
        PrintProgress((uint32_t)last + 1 - CapturedFirst, CapturedSectors);
    StopIfBreakRequested();
}

// The parked pieces from `first` on, in order, each through the room given
// (a track's worth of the passes' buffer behind what waits there).
static void WriteParked(uint16_t first, uint16_t parked, uint8_t* room) {
    for (uint16_t slot = 0; slot < parked; ++slot) {
        uint16_t count = (uint16_t)(PieceLast(first) + 1 - first);
        UnparkSectors(slot, room, count);
        WritePiece(first, count, room);
        first = (uint16_t)(first + count);
    }
}

static void RestoreFrom(uint16_t frontier) {
    uint16_t source = (uint16_t)(frontier + ImageFirst);  // next image sector to decrypt
    uint16_t destination = (uint16_t)(frontier + CapturedFirst);  // first sector not written
    uint16_t waiting = 0;  // sectors in PassBuffer, from the first not parked
    uint16_t track = (uint16_t)((frontier == 0 ? source : source - 1) / SectorsPerTrack);
    uint16_t slots = 0, parked = 0, parkedFirst = 0;
#if VAULTIX_PASS_TRACKS == 1
    slots = ParkingSlots();
    if (slots < PiecesPerReadMost)
        slots = 0;
#endif
    Unsynced = 0;
    if (frontier == 0)
        ResumeStream(0, 0);
    else
        HeadTrackHeld = 0;
    // Going on from a cut run: what it left unsynced (a killed process's
    // writes) is made durable first, so that no more than one window of
    // writes is ever in flight.
    if (frontier != 0 && SyncDisk(DriveNumber) != 0)
        ExitWithMessage(ErrorWritingDisk, 1);
    PrintProgress((uint32_t)destination - CapturedFirst, CapturedSectors);
    while (source <= ImageLast) {
        if (parked != 0 && (parked + PiecesPerReadMost > slots ||
                            ImageLast + 1 - track * SectorsPerTrack <= 2 * SectorsPerTrack)) {
            // After every read but the last, source ends a track, so no
            // more than 12 sectors wait: a track's room is left behind them.
            if (waiting + SectorsPerTrack > PassRoomSectors)
                ExitWithMessage(ErrorWritingDisk, 1);
            WriteParked(parkedFirst, parked, PassBuffer + (uint32_t)waiting * SectorSize);
            parked = 0;
        }
        // As many source tracks as the room takes, each read whole behind
        // what waits.
        do {
            uint16_t trackFirst = (uint16_t)(track * SectorsPerTrack);
            uint16_t count = SectorsPerTrack;
            if (count > ImageLast + 1 - trackFirst)
                count = (uint16_t)(ImageLast + 1 - trackFirst);
            uint16_t skipped = (uint16_t)(source - trackFirst);
            uint8_t* end = PassBuffer + (uint32_t)waiting * SectorSize;
            if (!(HeadTrackHeld && trackFirst == HeadTrackFirst && waiting == 0))
                GuardedTransfer(TransferRead, DriveNumber, trackFirst, count, end);
            HeadTrackHeld = 0;
            if (skipped != 0) {
                // Only the first track read holds sectors already restored.
                if (frontier != 0)
                    ResumeStream((uint32_t)frontier * SectorSize,
                                 end + (uint32_t)skipped * SectorSize - 1);
                memmove(end, end + (uint32_t)skipped * SectorSize,
                        (uint32_t)(count - skipped) * SectorSize);
            }
            uint16_t fresh = (uint16_t)(count - skipped);
            DecryptBuffer(end, (uint32_t)fresh * SectorSize);
            waiting = (uint16_t)(waiting + fresh);
            source = (uint16_t)(source + fresh);
            ++track;
        } while (source <= ImageLast && waiting + SectorsPerTrack <= PassRoomSectors);
        // Every destination piece now complete: parked while more is to be
        // read and a slot is free (the check above leaves one for each
        // piece of this read), else written.
        uint16_t done = 0;  // sectors of PassBuffer parked or written
        for (;;) {
            uint16_t last = PieceLast(destination);
            if (waiting == 0 || destination + waiting - 1 < last)
                break;
            uint16_t count = (uint16_t)(last + 1 - destination);
            uint8_t* sectors = PassBuffer + (uint32_t)done * SectorSize;
            if (slots != 0 && source <= ImageLast) {
                if (parked == 0)
                    parkedFirst = destination;
                ParkSectors(parked++, sectors, count);
            } else {
                WritePiece(destination, count, sectors);
            }
            waiting = (uint16_t)(waiting - count);
            done = (uint16_t)(done + count);
            destination = (uint16_t)(destination + count);
        }
        memmove(PassBuffer, PassBuffer + (uint32_t)done * SectorSize,
                (uint32_t)waiting * SectorSize);
    }
    PrintProgress(CapturedSectors, CapturedSectors);
}

// The two FATs of the restored disk, sectors 1 to 9 and 10 to 18, are equal
// on a sound disk; where a pair differs, the image was damaged there (or the
// disk came so), and the user is told which sectors to mend. They are read
// back before the disk is called restored with sector 0, in one read from
// the start of its track; sector 0 must describe the whole 1.44MB volume
// (BootTarget takes it). 0 when the read or sector 0 fails.
enum { FatPairs = StandardFatSectors };
static const uint8_t* const ReadBackFatsAt = SectorBuffer + (uint32_t)FirstFatFirst * SectorSize;
static_assert(FirstFatFirst + 2 * FatPairs <= RestoreBusySector,
              "the read-back reaches the boot sectors kept");

static int ReadBackSystemArea() {
    if (BiosReadSectors(DriveNumber, 0, FirstFatFirst + 2 * FatPairs, SectorBuffer) != 0 ||
        !BootSectorStatesClaimed(SectorBuffer, RestoredTotalSectors))
        return 0;
    memcpy(BootTarget, SectorBuffer, SectorSize);
    return 1;
}

static void TellFatDamage() {
    // "k and k+9, " for each pair that differs, on one line.
    char line[FatPairs * 10];
    size_t length = 0;
    for (uint16_t k = 0; k < FatPairs; ++k) {
        const uint8_t* first = ReadBackFatsAt + (uint32_t)k * SectorSize;
        if (memcmp(first, first + (uint32_t)FatPairs * SectorSize, SectorSize) == 0)
            continue;
        if (length != 0) {
            line[length++] = ',';
            line[length++] = ' ';
        }
        length += FormatDecimal(line + length, (uint32_t)(FirstFatFirst + k));
        memcpy(line + length, " and ", 5);
        length += 5;
        length += FormatDecimal(line + length, (uint32_t)(SecondFatFirst + k));
    }
    if (length == 0)
        return;
    line[length] = 0;
    SetTextColour(ColourWhite);
    const char* const parts[] = {"\r\n The disk came back with damage in its FAT sectors ", line,
                                 "; fsck.fat can mend them."};
    PrintParts(parts, 3);
}

// Bytes 24 to 35 and the signature are kept as the disk had them (some boot
// code lies at 30 to 35); where one of them is not what a 1.44MB floppy
// has, the closing lines say so.
static void TellUnusualBootFields(const uint8_t* boot) {
    static const struct {
        uint16_t offset;
        uint16_t value;
        const char* name;
    } Usual[] = {{BootSectorsPerTrack, SectorsPerTrack, "sectors per track"},
                 {BootHeads, DiskHeads, "heads"},
                 {28, 0, "hidden sectors"},
                 {30, 0, "hidden sectors"},
                 {BootLargeTotalSectors, 0, "large total"},
                 {BootLargeTotalSectors + 2, 0, "large total"},
                 {SectorSize - 2, 0xAA55, "signature"}};
    const char* said = 0;
    for (const auto& field : Usual) {
        if (ReadWord(boot + field.offset) == field.value || field.name == said)
            continue;
        PrintInColour(ColourWhite, said == 0 ? "\r\n Its boot sector keeps values unlike those of a "
                                               "1.44MB floppy: "
                                             : ", ");
        PrintText(field.name);
        said = field.name;
    }
    if (said != 0)
        PrintText(".");
}

// Only the floppy's own copy is destroyed by the restore that it runs: a
// program run from elsewhere is still there when the disk is restored.
[[noreturn]] static void FinishRestoring(int selfDestructed) {
    HoldBreak(0);
    NoteUnfinished(0, 0);
    CloseAllStreams();
    // The reset makes every write durable before the disk is called restored,
    // and sector 0 is read back: it must describe the whole 1.44MB volume.
    if (BiosReset(DriveNumber) != 0) ExitWithMessage(ErrorUpdatingDisk, 1);
    if (!ReadBackSystemArea()) {
        NoteUnfinished(RestoringProgramName(), DriveLetter);
        ExitWithMessage(ReadBackFailed, 1);
    }
    const char* notKept = KeepWrittenDisk(DriveNumber);
    if (notKept != 0)
        ExitWithMessage(notKept, 1);
    // DOS has not seen the writes: what it holds of the floppy goes.
    PrepareForDiskChange();
    const char* image = RestoreImageName();
    if (image != 0) {
        SetTextColour(ColourWhite);
        const char* const parts[] = {"\r\n\r\n Done. The restored disk is in ", image,
                                     "; the floppy has not been changed."};
        PrintParts(parts, 3);
    } else {
        PrintInColour(ColourWhite,
                      selfDestructed ? "\r\n\r\n Done. This program has self-destructed and "
                                       "the disk has been restored."
                                     : "\r\n\r\n Done. The disk has been restored.");
    }
    TellFatDamage();
    TellUnusualBootFields(BootTarget);
    FloppyLeftRestored = 1;
    PrintInColour(ColourLightCyan, image != 0 ? "\r\n\r\n Image written.\r\n\r\n"
                                              : "\r\n\r\n Disk restored.\r\n\r\n");
    ExitWithMessage(" Thank you for using this program by Orlimund.\r\n", 0);
}

// Every sector from the frontier up, then the last write: the original boot
// sector, exactly, once everything before it is durable.
[[noreturn]] static void RestoreAndUnmark(uint16_t frontier) {
    PrintStandard("\n Decrypting data and restoring 1.44MB disk...\n");
    RestoreFrom(frontier);
    memcpy(BootTarget, BootCurrent, SectorSize);
    SetBusyMark(BootTarget, NotBusy, 0);
    if (SyncDisk(DriveNumber) != 0 || MoveBootSector(DriveNumber, BootCurrent, BootTarget) != 0)
        ExitWithMessage(ErrorWritingDisk, 1);
    // DOS takes the floppy again, unless it never reached it (the whole
    // run through the BIOS then).
    TransferThroughBios = DosViewBypassed;
    FinishRestoring(RunFromFloppy);
}

// A floppy whose securing or restoring was cut off (its busy mark says
// which): restoring finishes either from the scan's frontier. A cut
// placement's capture is shredded first.
[[noreturn]] static void RestoreBusyFloppy(const FloppyStatus* status, char driveLetter) {
    if (status->state == FloppyPlain || status->state == FloppySecuredOtherPassword)
        ExitWithMessage(status->busy == BusyPlacing
                            ? PlacingNothingOpens
                            : "\r\n Wrong password. The disk has not been changed.\r\n",
                        1);
    BreakCheckingOff();
    PrintStandard("\n\n Updating and restoring system area...\n");
    NoteUnfinished(RestoringProgramName(), driveLetter);
    // The capture that the mark names goes first, while the mark still
    // names it: the floppy alone gives the disk back from here on. A new
    // image leaves it to the run that restores the floppy.
    if ((status->busy == BusyPlacing || status->busy == BusyRebuilding) &&
        RestoreImageName() == 0) {
        if (status->captureBelongs) {
            NameCapture(status->captureNumber);
            ShredFile(CapturePath);
        } else {
            DropHalfShreddedCapture(status->captureNumber);
        }
    }
    if (BiosReadSectors(DriveNumber, 0, 0, 1, 1, BootCurrent) != 0)
        ExitWithMessage(ErrorReadingFloppy, 1);
    MendBootCurrent();
    MarkRestoring();
    // A placement cut off before it wrote below sector 2765 changed none of
    // the disk's contents: the mark alone goes.
    if (status->busy == BusyPlacing && status->frontier == CapturedLast)
        PrintText("\r\n Nothing had been overwritten: the busy mark goes.");
    RestoreAndUnmark(status->frontier);
}

// The program's own file lies on the drive it restores, by the letter it
// was started from: on a machine with one floppy drive a program started
// from another floppy in it is not the one the restore overwrites.
static uint8_t RunsFromDrive(char driveLetter) {
    return ProgramPath[0] != 0 && ProgramPath[1] == ':' &&
           (ProgramPath[0] | 0x20) == (driveLetter | 0x20);
}

// Every refusal that needs no password comes before the password is asked,
// and none of them writes anything. A sector 0 that cannot be read is no
// refusal: a write cut off can leave it so, and the password decides.
static void CheckBeforePassword() {
    // Direct access to the floppy.
    ReadBootSector(DriveNumber, SectorBuffer);
}

// "0x" and two hexadecimal digits, after a piece of text.
static void PrintHex(const char* before, uint8_t value) {
    char hex[5] = {'0', 'x', 0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        uint8_t digit = (uint8_t)(i == 0 ? value >> 4 : value & 15);
        hex[2 + i] = (char)(digit < 10 ? '0' + digit : 'A' + digit - 10);
    }
    PrintInColour(ColourLightGrey, before);
    PrintInColour(ColourLightGrey, hex);
}

// "Opened with the initial chain values 0xNN and 0xMM of another build.",
// or, where restoring was cut off above sector 114 and the stream's value
// went with the image of sector 1 (the rest of the image does not need it),
// the schedule's value alone. Printed in pieces: the DOS program's data
// segment has little room.
static void SayOtherBuild(int opened) {
    if (opened == 0)
        return;
    OtherBuildFloppy = 1;
    PrintInColour(ColourLightGrey, "\r\n Opened with the initial chain value");
    if (opened == 1) {
        PrintHex("s ", ScheduleChainValue);
        PrintHex(" and ", StreamChainValue);
    } else {
        PrintHex(" ", ScheduleChainValue);
    }
    PrintInColour(ColourLightGrey, " of another build.\r\n");
}

void RestoreDisk(char driveLetter) {
    DriveNumber = DriveNumberOf(driveLetter);
    DriveLetter = driveLetter;
    CheckBeforePassword();
    RunFromFloppy = RunsFromDrive(driveLetter);
    PrintInColour(ColourLightGrey, "\r\n\r\n Restoring data...\r\n\r\n");
    PrintInColour(ColourLightGrey, "   Enter the password: ");
    ReadPassword();
    uint8_t typed[sizeof PasswordBuffer];
    memcpy(typed, PasswordBuffer, sizeof typed);
    TypedPassword = typed;
    FloppyStatus status;
    // Read once, the state under every key tried below takes the sectors
    // as they came.
    HoldStateReads(1);
    ReadFloppyStateUnderEitherKey(DriveNumber, &status);
    if (status.state == FloppySecuredOtherPassword || status.state == FloppyPlain) {
        // A busy floppy, which DOS refuses, is read through the BIOS.
        uint8_t throughBios = TransferThroughBios;
        if (status.busy != NotBusy)
            TransferThroughBios = 1;
        SayOtherBuild(OpenUnderAnotherBuild(DriveNumber, typed, &status));
        TransferThroughBios = throughBios;
    } else if (SolveStreamValue(DriveNumber)) {
        // Opened, but the first image byte only under another stream value:
        // the state is read again under it.
        ReadFloppyState(DriveNumber, &status);
        SayOtherBuild(1);
    }
    HoldStateReads(0);
    WipeSecret(typed, sizeof typed);
    TypedPassword = 0;
    if (status.busy != NotBusy)
        RestoreBusyFloppy(&status, driveLetter);
    switch (status.state) {
    case FloppySecuredOtherPassword:
        ExitWithMessage("\r\n Wrong password. The disk has not been changed.\r\n", 1);
    case FloppyTornPlacement:
        NoteUnfinished(SecuringProgramName(), driveLetter);
        ExitWithMessage("\r\n The securing of this disk was cut off. It has not been changed.\r\n",
                        1);
    case FloppyRestored:
        if (!status.bootLost) {
            // Cut off before its busy mark reached the disk, a placement
            // leaves its capture, which the floppy's top track names.
            if (status.busy == NotBusy && RestoreImageName() == 0 &&
                FindEarlierCapture(DriveNumber)) {
                CaptureKept = 0;
                CaptureCreated = 0;
                ShredFile(CapturePath);
            }
            FinishRestoring(0);
        }
        break;
    case FloppySecured:
    case FloppyImageWhole:
    case FloppyRestoring:
        break;
    default:
        ExitWithMessage("\r\n Not a secured floppy, or the password is wrong. The disk has not "
                        "been changed.\r\n", 1);
    }
    BreakCheckingOff();
    PrintStandard("\n\n Updating and restoring system area...\n");
    // From the mark's write on, only restoring finishes the disk; from
    // the first sector written on, only a restoring variant kept off the
    // floppy can.
    if (status.bootLost) {
        NoteUnfinished(RestoringProgramName(), driveLetter);
        // What takes the place of the sector that could not be read is the
        // original from here on.
        BuildStandardBootSector(BootCurrent);
        memcpy(BootTarget, BootCurrent, SectorSize);
        SetBusyMark(BootTarget, BusyRestoring, 0);
        HoldBreak(1);
        TransferThroughBios = 1;
        if (WriteBootSectorDurably(DriveNumber, BootTarget) != 0)
            ExitWithMessage(ErrorWritingDisk, 1);
        memcpy(BootCurrent, BootTarget, SectorSize);
        PrintStandard(status.bootLost == BootDamaged ? " Damaged" : " Unreadable");
        PrintStandard(" boot sector replaced: boot code, serial number and label are lost.\n");
    } else if (status.state == FloppySecured) {
        BeginOnSecured(driveLetter);
    } else {
        NoteUnfinished(RestoringProgramName(), driveLetter);
        // Cut off by an earlier version, which left no mark: the boot
        // sector states the whole disk already, and the copy on the floppy
        // may be gone.
        if (BiosReadSectors(DriveNumber, 0, 0, 1, 1, BootCurrent) != 0)
            ExitWithMessage(ErrorReadingFloppy, 1);
        MendBootCurrent();
        MarkRestoring();
    }
    RestoreAndUnmark(status.frontier);
}
