// SecureDisk: the checks before anything is written, and the capture.
#include "cipher/cipher.h"
#include "disk/buffers.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/fat12.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"
#include "state/state.h"

static const char* const ReadFailed = "\r\n\r\n Error reading disk!\r\n";
static const char* const NotStandardDisk = "\r\n\r\n The disk is not a 1.44MB disk.\r\n";
static const char* const CaptureOpenFailed = "\r\n Error opening file on drive C: .\r\n";
static const char* const CaptureWriteFailed = "\r\n Error writing disk!\r\n";

// A capture that found no room says where it needed it, with the folder
// named as the user finds it. The text is put together in SectorBuffer,
// which nothing reads once the run ends.
[[noreturn]] static void FailCaptureWrite(FileStream* capture) {
    if (!StreamFull(capture))
        ExitWithMessage(CaptureWriteFailed, 1);
    static const char Full[] = "\r\n The capture folder is full: ";
    // The file's path as the user finds it, less the file's name.
    const char* folder = HostPathOf(CapturePath);
    size_t length = 0, name = 0;
    while (folder[length] != 0 && length < SectorBufferSize - sizeof Full - 4)
        ++length;
    while (TempName[name] != 0)
        ++name;
    if (length >= name)
        length -= name;
    // A host folder without the separator before the name.
    if (length > 1 && folder[length - 1] == '/')
        --length;
    char* text = (char*)SectorBuffer;
    memcpy(text, Full, sizeof Full - 1);
    memcpy(text + sizeof Full - 1, folder, length);
    memcpy(text + sizeof Full - 1 + length, "\r\n", 3);
    ExitWithMessage(text, 1);
}

// The free space of the standard volume, counted in the first FAT that
// TestStandardDisk left in SectorBuffer: the figure of a free-space query,
// without reading the FAT again (DOS would, a sector at a time), and from
// the floppy itself, whatever a system read of it before.
static void TestFreeSpace() {
    const uint8_t* fat = SectorBuffer + (uint32_t)FirstFatFirst * SectorSize;
    uint32_t freeBytes = (uint32_t)CountFreeClusters(fat, StandardTotalClusters) *
                         StandardSectorsPerCluster * SectorSize;
    if (freeBytes < RequiredFreeBytes)
        ExitWithMessage("\r\n There must be at least 58,880 bytes free on the disk.\r\n", 1);
}

static const char* CopySource() {
    const char* path = CopySourcePath();
    return path != 0 ? path : ProgramPath;
}

// The secured disk is useless without its restoring copy, so the file it is
// made from (the program's own under DOS, the DOS program carried inside on
// Linux) has to be copyable onto the small volume before anything happens,
// and the program must not lie on the disk that securing overwrites.
static void TestProgramFile(uint8_t drive) {
    static const char* const OpenFailed = "\r\n Error opening file!\r\n";
    FileStream* program = OpenStream(CopySource(), "rb");
    if (program == 0)
        ExitWithMessage(OpenFailed, 1);
    uint32_t size = 0;
    for (;;) {
        uint32_t got = ReadStream(program, SectorBuffer, SectorBufferSize);
        size += got;
        if (got < SectorBufferSize || size > StubDataBytes)
            break;
    }
    SeekStream(program, 0, SeekFromEnd);
    int32_t end = StreamPosition32(program);
    CloseStream(program);
    if (size > StubDataBytes || end < 0 || (uint32_t)end != size)
        ExitWithMessage(OpenFailed, 1);
    if (ProgramIsOnDrive(drive))
        ExitWithMessage("\r\n Run VAULTIX from another disk than the one it secures.\r\n", 1);
}

static const char* const CaptureDriveMissing =
    "\r\n Securing needs drive C: with 1,415,168 bytes free for its temporary file. The "
    "disk has not been changed.\r\n";

// A capture file that a run cut off during placement left in C: is used
// again, and needs no room of its own. Which disk it belongs to takes the
// key to tell, so here any file of a capture's size counts.
static int CaptureFileFound() {
    int found = 0;
    uint16_t number = 0;
    FileStream* file;
    while (!found && (file = NextCaptureFile(&number)) != 0) {
        SeekStream(file, 0, SeekFromEnd);
        found = StreamPosition32(file) == (int32_t)ImageBytes;
        CloseStream(file);
    }
    ForgetCaptureName();
    return found;
}

// Drive C: takes the whole capture, so it has to be there with room for it,
// counted in its own clusters, before the password is asked. A drive that
// cannot be written reports no room.
static void TestCaptureDrive() {
    enum { DriveC = 3 };
    DiskFreeSpace space;
    GetDiskFreeSpace(DriveC, &space);
    if (space.sectorsPerCluster == 0xFFFF)
        ExitWithMessage(CaptureDriveMissing, 1);
    uint32_t clusterBytes = (uint32_t)space.sectorsPerCluster * space.bytesPerSector;
    if (clusterBytes == 0)
        ExitWithMessage(CaptureDriveMissing, 1);
    uint32_t needed = (ImageBytes + clusterBytes - 1) / clusterBytes;
    if (space.availableClusters < needed && !CaptureFileFound())
        ExitWithMessage(CaptureDriveMissing, 1);
}

// What a 1.44MB disk formatted with another layout is told, by the bits of
// StandardFieldsDiffering; 0 where the field says the disk is no 1.44MB
// disk at all.
static const char* const LayoutNames[MendedFieldCount] = {
    0, " sectors per cluster", " reserved sectors", " FATs", " root directory entries", 0, 0,
    " sectors per FAT"};

// A disk of 2,880 sectors of 512 bytes is a 1.44MB disk formatted with
// another layout: the first field that differs is named with the value it
// needs.
[[noreturn]] static void RefuseLayout(const uint8_t* boot, uint8_t differing) {
    uint8_t field = 0;
    while ((differing & 1 << field) == 0)
        ++field;
    for (uint8_t i = 0; i < MendedFieldCount; ++i)
        if ((differing & 1 << i) != 0 && LayoutNames[i] == 0)
            ExitWithMessage(NotStandardDisk, 1);
    char has[6], needs[6];
    has[FormatDecimal(has, StandardFieldValue(boot, field))] = 0;
    needs[FormatDecimal(needs, RequiredFieldValue(field, DiskSectors))] = 0;
    SetTextColour(ColourYellow);
    const char* const parts[] = {NotStandardDisk, " The disk has ", has, LayoutNames[field],
                                 "; VAULTIX needs a floppy formatted with ", needs};
    PrintParts(parts, 6);
    ExitWithMessage(".\r\n", 1);
}

// Every position on the disk that the layout relies on follows from the
// standard parameters. The boot sector, the first FAT and the head of the
// second lie on the first track: one transfer reads them into SectorBuffer.
static void TestStandardDisk(uint8_t drive) {
    uint8_t* boot = SectorBuffer;
    uint8_t* fat = SectorBuffer + (uint32_t)FirstFatFirst * SectorSize;
    uint8_t* secondFatHead = SectorBuffer + (uint32_t)SecondFatFirst * SectorSize;
    if (PerformTransfer(TransferRead, drive, 0, SecondFatFirst + 1, boot) != 0)
        ExitWithMessage(ReadFailed, 1);
    uint8_t differing = StandardFieldsDiffering(boot, DiskSectors);
    if (differing != 0)
        RefuseLayout(boot, differing);
    if (memcmp(fat, FatHead, sizeof FatHead) != 0 ||
        memcmp(secondFatHead, FatHead, sizeof FatHead) != 0)
        ExitWithMessage(NotStandardDisk, 1);
}

// The layout keeps sectors 2765 to 2879 neither saved nor enciphered, so
// a disk whose files reach there would lose them. Reads the first FAT that
// TestStandardDisk left in SectorBuffer.
static void TestDiskEnd() {
    const uint8_t* fat = SectorBuffer + (uint32_t)FirstFatFirst * SectorSize;
    for (uint16_t cluster = DiskEndFirstCluster; cluster <= DiskEndLastCluster; ++cluster)
        if (FatEntry(fat, cluster) != 0)
            ExitWithMessage("\r\n\r\n The end of the disk is in use. Copy the files off, "
                            "reformat, and copy them back.\r\n", 1);
}

// The file is only ever created new: an existing file or link of the chosen
// name, even one that appears after the test, is passed over.
static FileStream* CreateCaptureFile() {
    // A busy mark names its capture in seven bits.
    for (uint32_t number = 1; number <= LastCaptureNumber; ++number) {
        NameCapture((uint16_t)number);
        if (FileExists(TempName) || FileExists(CapturePath))
            continue;
        FileStream* capture = OpenStream(CapturePath, "wbx");
        if (capture != 0) {
            CaptureCreated = 1;
            return capture;
        }
        if (!FileExists(CapturePath))
            break;
    }
    ExitWithMessage(CaptureOpenFailed, 1);
}

// The capture reads the floppy a whole track at a time, from track 0, and
// on the way does the forward scan of the disk's state: every sector j from
// 115 up is compared with the ciphertext of sector j - 114, which lies at
// least 114 sectors back in the capture file and is read back from there.
// So only the tracks above sector 2771 are read for the scan alone.

static void CompareWithCapture(FileStream* capture, uint16_t first, uint16_t count,
                               ForwardScan* scan) {
    uint8_t* back = SectorBuffer + (uint32_t)SectorsPerTrack * SectorSize;
    uint16_t trackFirst = first;
    if (first < ImageFirst) {
        if (first + count <= ImageFirst)
            return;
        count = (uint16_t)(count - (ImageFirst - first));
        first = ImageFirst;
    }
    while (count > 0) {
        uint16_t piece = count < CaptureReadBackSectors ? count : (uint16_t)CaptureReadBackSectors;
        uint32_t bytes = (uint32_t)piece * SectorSize;
        if (SeekStream(capture, (int32_t)(first - ImageFirst) * SectorSize, SeekFromStart) != 0 ||
            ReadStream(capture, back, bytes) != bytes)
            ExitWithMessage("\r\n Error reading from C: drive!\r\n", 1);
        for (uint16_t i = 0; i < piece; ++i) {
            const uint8_t* raw = SectorBuffer + (uint32_t)(first + i - trackFirst) * SectorSize;
            NoteForwardSector(scan, (uint16_t)(first + i - ImageOffset),
                              memcmp(raw, back + (uint32_t)i * SectorSize, SectorSize) == 0);
        }
        first = (uint16_t)(first + piece);
        count = (uint16_t)(count - piece);
    }
}

static void CaptureTrack(FileStream* capture, uint8_t drive, uint16_t track, ForwardScan* scan,
                         int* fatHeads) {
    uint16_t first = (uint16_t)(track * SectorsPerTrack);
    uint16_t count = SectorsPerTrack;
    if (count > ImageLast + 1 - first)
        count = (uint16_t)(ImageLast + 1 - first);
    GuardedTransfer(TransferRead, drive, first, count, SectorBuffer);
    if (first <= ImageFirst && ImageFirst + SecondFatFirst <= first + count)
        *fatHeads = FatHeadsOpen(SectorBuffer + (uint32_t)(ImageFirst - first) * SectorSize);
    CompareWithCapture(capture, first, count, scan);
    // The captured sectors of the track: from 1 up to 2764.
    uint16_t from = first < CapturedFirst ? (uint16_t)CapturedFirst : first;
    uint16_t to = (uint16_t)(first + count - 1);
    if (to > CapturedLast)
        to = CapturedLast;
    if (from > to)
        return;
    uint8_t* data = SectorBuffer + (uint32_t)(from - first) * SectorSize;
    uint32_t bytes = (uint32_t)(to - from + 1) * SectorSize;
    EncryptBuffer(data, bytes);
    if (SeekStream(capture, (int32_t)(from - CapturedFirst) * SectorSize, SeekFromStart) != 0 ||
        WriteStream(capture, data, bytes) != bytes)
        FailCaptureWrite(capture);
}

// The placement overwrites the disk from this file alone, so it has to be
// whole and on its medium before the first sector of the floppy is written.
static void CaptureImage(uint8_t drive, FloppyStatus* status) {
    FileStream* capture = CreateCaptureFile();
    // Written and read back in turn.
    if (CloseStream(capture) != 0 || (capture = OpenStream(CapturePath, "r+b")) == 0)
        ExitWithMessage(CaptureOpenFailed, 1);
    if (SetStreamBuffer(capture, StreamBuffer, StreamBufferSize) != 0)
        ExitWithMessage("\r\n Error creating buffer!\r\n", 1);
    StartStream();
    ForwardScan scan;
    StartForwardScan(&scan);
    int fatHeads = 0;
    PrintStandard("\n\n Encrypting 1.44MB disk...\n");
    enum { Tracks = (ImageLast + SectorsPerTrack) / SectorsPerTrack };
    for (uint16_t track = 0; track < Tracks; ++track) {
        uint32_t first = (uint32_t)track * SectorsPerTrack;
        if (first <= CapturedLast)
            PrintProgress(first == 0 ? 0 : first - CapturedFirst, CapturedSectors);
        CaptureTrack(capture, drive, track, &scan, &fatHeads);
    }
    PrintProgress(CapturedSectors, CapturedSectors);
    if (SyncStream(capture) != 0 || CloseStream(capture) != 0)
        FailCaptureWrite(capture);
    capture = OpenStream(CapturePath, "rb");
    if (capture == 0)
        ExitWithMessage(CaptureWriteFailed, 1);
    SeekStream(capture, 0, SeekFromEnd);
    int32_t size = StreamPosition32(capture);
    CloseStream(capture);
    if (size != (int32_t)ImageBytes)
        ExitWithMessage(CaptureWriteFailed, 1);
    FloppyEvidence evidence;
    StartEvidence(&evidence);
    evidence.total = RestoredTotalSectors;
    evidence.scan = scan;
    evidence.fatHeadsOpen = (uint8_t)fatHeads;
    DecideFloppy(&evidence, status);
}

static int SamePassword(const uint8_t* a, const uint8_t* b) {
    for (size_t i = 0;; ++i) {
        if (a[i] != b[i])
            return 0;
        if (a[i] == 0)
            return 1;
    }
}

// A typo while securing would lock the disk for good, so keys from a keyboard
// give the password twice. Redirected input comes from a script and gives it
// once, as for other tools that read a passphrase from a pipe.
static void ReadNewPassword() {
    PrintInColour(ColourLightGrey, "\r\n\r\n   Enter your password(up to 30 characters): ");
    ReadPassword();
    if (!KeysFromKeyboard())
        return;
    memcpy(PasswordCopy, PasswordBuffer, sizeof PasswordCopy);
    PrintInColour(ColourLightGrey, "\r\n   Enter the password again: ");
    ReadPassword();
    int same = SamePassword(PasswordCopy, PasswordBuffer);
    WipeSecret(PasswordCopy, sizeof PasswordCopy);
    if (!same)
        ExitWithMessage("\r\n Passwords do not match. The disk has not been changed.\r\n", 1);
}

// From the first write to the floppy until its restoring copy is verified,
// a run stops only between two transfers, and every message that ends it
// names the program that finishes the disk. Before the first in-place
// write, sector 0 takes the busy mark of a placement, naming this run's
// capture, which is kept from here on: with the mark on the floppy, it is
// what securing finishes the disk from.
void HoldInPlace(char driveLetter) {
    static uint8_t held;
    if (held)
        return;
    held = 1;
    BreakCheckingOff();
    HoldBreak(1);
    NoteUnfinished(SecuringProgramName(), driveLetter);
}

void BeginInPlace(uint8_t drive, char driveLetter) {
    static uint8_t begun;
    if (begun)
        return;
    begun = 1;
    HoldInPlace(driveLetter);
    TransferThroughBios = 1;
    uint8_t* current = SectorBuffer;
    if (BiosReadSectors(drive, 0, 1, current) != 0)
        ExitWithMessage(ReadFailed, 1);
    uint8_t number;
    BusyMark mark = BusyMarkOf(current, &number);
    // The small volume states 115 sectors: nothing written to it reaches
    // the image, and it is no busy floppy.
    if (mark == BusyPlacing || mark == BusyRebuilding ||
        (mark != BusyRestoring && BootTotalOf(current) == SecuredTotalSectors))
        return;
    uint8_t* marked = SectorBuffer + SectorSize;
    memcpy(marked, current, SectorSize);
    SetBusyMark(marked, BusyPlacing, PlacingCapture != 0 ? PlacingCapture : (uint8_t)NoCaptureNumber);
    if (PlacingCapture != 0)
        CaptureKept = 1;
    else
        // No capture: by the mark, restoring finishes the floppy.
        NoteUnfinished(RestoringProgramName(), driveLetter);
    // The mark alone changes, in one write: the first in-place transfer,
    // guarded like the placement's, and durable before the placement.
    WriteDurably(drive, 0, 1, marked);
}

// The image is whole on the floppy: the rest of securing depends on
// nothing else, so a run cut off anywhere from here does it all again.
[[noreturn]] static void FinishOnWholeImage(uint8_t drive, char driveLetter) {
    BeginInPlace(drive, driveLetter);
    RebuildSystemArea(drive);
    NoteUnfinished(SecuringProgramName(), driveLetter);
    WipeFreeSpace(drive, driveLetter);
    CopyProgramToFloppy(driveLetter, CopySource());
    FinishSecuring();
}

// A floppy whose securing got as far as the system area: it is done when
// its restoring copy is complete, with the flag written last.
[[noreturn]] static void SecureStubVolume(uint8_t drive, char driveLetter) {
    FloppyStatus status;
    ReadFloppyState(drive, &status);
    if (SecuredAndFinished(&status, driveLetter)) {
        PrintInColour(ColourLightCyan, "\r\n The disk is already secure.\r\n\r\n");
        ExitWithMessage(" To restore it, run the VAULTIX.EXE on it.\r\n", 0);
    }
    if (status.state != FloppySecured)
        ExitWithMessage("\r\n The disk is already secured, under another password. The disk "
                        "has not been changed.\r\n", 1);
    ShredCaptureOfImage(drive);
    FinishOnWholeImage(drive, driveLetter);
}

// A floppy whose placement was cut off (the busy mark says so): it goes on
// from the capture that the mark names, when that capture belongs to the
// floppy; otherwise only restoring can give the disk back.
[[noreturn]] static void SecurePlacingFloppy(uint8_t drive, char driveLetter) {
    TestProgramFile(drive);
    ReadNewPassword();
    DeriveKey(PasswordBuffer);
    FloppyStatus status;
    ReadFloppyState(drive, &status);
    if (status.state == FloppyPlain || status.state == FloppySecuredOtherPassword)
        ExitWithMessage(status.busy == BusyPlacing
                            ? PlacingNothingOpens
                            : "\r\n This floppy's securing was cut off, under another "
                              "password. The disk has not been changed.\r\n",
                        1);
    // With the whole image placed (the system area's rebuild begun), the
    // floppy needs no capture to go on.
    if (!status.captureBelongs && !status.imageWhole)
        RefuseBusyFloppy("This floppy's securing was cut off, and the encrypted copy in C: that "
                         "finishes it is not there.", RestoringProgramName(), driveLetter);
    WipeAllSecrets();
    // The capture that the mark names: the only copy of what the floppy
    // held, shredded once the small volume's system area is on the disk.
    if (status.captureBelongs)
        ResumeFromCapture(status.captureNumber);
    BeginInPlace(drive, driveLetter);
    if (!status.imageWhole)
        PlaceImage(drive, driveLetter);
    FinishOnWholeImage(drive, driveLetter);
}

// Every refusal that needs no password comes before the password is asked,
// in this order, and none of them writes anything. Non-zero for a floppy
// whose securing got as far as the system area: 115 sectors stated, the
// free space the small volume's. A floppy cut off earlier, or while
// restoring, still has the free space it had when securing began.
static int CheckBeforePassword(uint8_t drive, char driveLetter) {
    // Direct access to the floppy.
    if (ReadBootSector(drive, SectorBuffer) != 0)
        ExitWithMessage(ReadFailed, 1);
    // The busy mark first of all: DOS refuses a busy floppy, whose free
    // space and files mean nothing then.
    uint8_t number;
    BusyMark mark = BusyMarkOf(SectorBuffer, &number);
    if (mark == BusyRestoring)
        RefuseBusyFloppy("This floppy's restoring was cut off.", RestoringProgramName(),
                         driveLetter);
    if (mark == BusyPlacing || mark == BusyRebuilding)
        SecurePlacingFloppy(drive, driveLetter);
    int stub = BootStatesSecured(SectorBuffer);
    // A standard 1.44MB FAT12 disk.
    if (!stub)
        TestStandardDisk(drive);
    // The free space. A floppy past its system area needs none (and one cut
    // off while the mark went may still state a stray root size).
    if (!stub)
        TestFreeSpace();
    // The end of the disk not in use.
    if (!stub)
        TestDiskEnd();
    // The file the restoring copy is made from.
    TestProgramFile(drive);
    // Drive C: for the capture, which a floppy past its system area no
    // longer needs.
    if (!stub)
        TestCaptureDrive();
    return stub;
}

void SecureDisk(char driveLetter) {
    uint8_t drive = DriveNumberOf(driveLetter);
    int stub = CheckBeforePassword(drive, driveLetter);
    ReadNewPassword();
    DeriveKey(PasswordBuffer);
    if (stub)
        SecureStubVolume(drive, driveLetter);
    if (!FindEarlierCapture(drive)) {
        FloppyStatus status;
        CaptureImage(drive, &status);
        if (status.imageWhole) {
            // A restore cut off before it reached the image: the image is
            // whole, and this capture of the rest is of no use.
            DeleteFile(CapturePath);
            CaptureCreated = 0;
            PlacingCapture = 0;
            FinishOnWholeImage(drive, driveLetter);
        }
        if (status.state == FloppyRestoring) {
            NoteUnfinished(RestoringProgramName(), driveLetter);
            ExitWithMessage("\r\n The restoring of this disk was cut off. It has not been "
                            "changed.\r\n", 1);
        }
        if (status.state == FloppyTornPlacement)
            ExitWithMessage("\r\n The securing of this disk was cut off, and the encrypted copy "
                            "in C: that finishes it is not there.\r\n The disk has not been "
                            "changed.\r\n", 1);
        // Plain, or restored: the capture is the disk's.
        DropUnplacedCapture();
    }
    // The key has done its work: none of it may outlive the capture.
    WipeAllSecrets();
    // The busy mark goes on once the top track holds its image (PlaceImage).
    PlaceImage(drive, driveLetter);
    FinishOnWholeImage(drive, driveLetter);
}
