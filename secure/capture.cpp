// SecureDisk: the checks before anything is written, and the capture.
#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"

static const char ReadFailed[] = "\r\n\r\n Error reading disk!\r\n";
static const char NotStandardDisk[] = "\r\n\r\n The disk is not a 1.44MB disk.\r\n";
static const char CaptureOpenFailed[] = "\r\n Error opening file on drive C: .\r\n";
static const char CaptureWriteFailed[] = "\r\n Error writing disk!\r\n";

static uint16_t ReadWord(const uint8_t* bytes) {
    return (uint16_t)(bytes[0] | (bytes[1] << 8));
}

static void TestFreeSpace(uint8_t drive) {
    DiskFreeSpace space;
    GetDiskFreeSpace((uint8_t)(drive + 1), &space);
    if (space.sectorsPerCluster == 0xFFFF)
        ExitWithMessage("\r\n Error getting free space.\r\n", 1);
    if ((int32_t)FreeBytes(&space) < (int32_t)RequiredFreeBytes)
        ExitWithMessage("\r\n There must be at least 58,880 bytes free on the disk.\r\n", 1);
}

// The secured disk is useless without its restoring copy, so the program's
// own file has to be copyable onto the small volume before anything happens,
// and must not be the disk that securing overwrites.
static void TestProgramFile(uint8_t drive) {
    static const char OpenFailed[] = "\r\n Error opening file!\r\n";
    FileStream* program = OpenStream(ProgramPath, "rb");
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

struct BootParameter {
    uint8_t offset;
    uint8_t width;
    uint16_t value;
};

// Every position on the disk that the layout relies on follows from these.
static const BootParameter StandardParameters[] = {
    {BootMediaDescriptor, 1, StandardMediaDescriptor},
    {BootBytesPerSector, 2, SectorSize},
    {BootSectorsPerCluster, 1, StandardSectorsPerCluster},
    {BootReservedSectors, 2, StandardReservedSectors},
    {BootFatCount, 1, StandardFatCount},
    {BootRootEntries, 2, StandardRootEntries},
    {BootTotalSectors, 2, DiskSectors},
    {BootFatSectors, 2, StandardFatSectors},
};

static uint16_t FatEntry(const uint8_t* fat, uint16_t cluster) {
    const uint8_t* at = fat + cluster + (cluster >> 1);
    uint16_t pair = ReadWord(at);
    return (cluster & 1) ? (uint16_t)(pair >> 4) : (uint16_t)(pair & 0x0FFF);
}

// The layout keeps sectors 2765 to 2879 neither saved nor enciphered, so
// a disk whose files reach there would lose them.
static void TestDisk(uint8_t drive) {
    uint8_t* boot = SectorBuffer;
    if (AbsoluteRead(drive, 1, 0, boot) != 0)
        ExitWithMessage(ReadFailed, 1);
    for (const BootParameter& parameter : StandardParameters) {
        const uint8_t* field = boot + parameter.offset;
        uint16_t value = parameter.width == 1 ? field[0] : ReadWord(field);
        if (value != parameter.value)
            ExitWithMessage(NotStandardDisk, 1);
    }
    uint8_t* fat = SectorBuffer;
    uint8_t* secondFatHead = SectorBuffer + StandardFatSectors * SectorSize;
    if (AbsoluteRead(drive, StandardFatSectors, FirstFatFirst, fat) != 0 ||
        AbsoluteRead(drive, 1, SecondFatFirst, secondFatHead) != 0)
        ExitWithMessage(ReadFailed, 1);
    if (memcmp(fat, FatHead, sizeof FatHead) != 0 ||
        memcmp(secondFatHead, FatHead, sizeof FatHead) != 0)
        ExitWithMessage(NotStandardDisk, 1);
    for (uint16_t cluster = DiskEndFirstCluster; cluster <= DiskEndLastCluster; ++cluster)
        if (FatEntry(fat, cluster) != 0)
            ExitWithMessage("\r\n\r\n The end of the disk is in use. Copy the files off, "
                            "reformat, and copy them back.\r\n", 1);
}

static void NameCapture(uint16_t number) {
    memcpy(TempName, "TMP", 3);
    size_t length = 3 + FormatDecimal(TempName + 3, number);
    memcpy(TempName + length, ".$$$", 5);
    memcpy(CapturePath, "C:\\", 3);
    memcpy(CapturePath + 3, TempName, length + 5);
}

// The file is only ever created new: an existing file or link of the chosen
// name, even one that appears after the test, is passed over.
static FileStream* CreateCaptureFile() {
    for (uint32_t number = 1; number <= 0xFFFF; ++number) {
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

static void CaptureBlock(FileStream* capture, uint8_t drive, uint32_t firstSector,
                         uint16_t count) {
    uint32_t bytes = (uint32_t)count * SectorSize;
    GuardedTransfer(TransferRead, drive, firstSector, count, SectorBuffer);
    EncryptBuffer(SectorBuffer, bytes);
    if (WriteStream(capture, SectorBuffer, bytes) != bytes)
        ExitWithMessage(CaptureWriteFailed, 1);
}

// The placement overwrites the disk from this file alone, so it has to be
// whole and on its medium before the first sector of the floppy is written.
static void CaptureImage(uint8_t drive) {
    FileStream* capture = CreateCaptureFile();
    if (SetStreamBuffer(capture, StreamBuffer, StreamBufferSize) != 0)
        ExitWithMessage("\r\n Error creating buffer!\r\n", 1);
    StartStream();
    PrintStandard("\n\n Encrypting 1.44MB disk...\n");
    uint32_t counter = CapturedFirst;
    for (uint16_t block = 0; block < CaptureBlocks; ++block) {
        PrintProgress(counter, CapturedSectors);
        CaptureBlock(capture, drive, counter, CaptureBlockSectors);
        counter += CaptureBlockSectors;
    }
    CaptureBlock(capture, drive, counter, CaptureTailSectors);
    PrintProgress(CapturedSectors, CapturedSectors);
    if (SyncStream(capture) != 0 || CloseStream(capture) != 0)
        ExitWithMessage(CaptureWriteFailed, 1);
    capture = OpenStream(CapturePath, "rb");
    if (capture == 0)
        ExitWithMessage(CaptureWriteFailed, 1);
    SeekStream(capture, 0, SeekFromEnd);
    int32_t size = StreamPosition32(capture);
    CloseStream(capture);
    if (size != (int32_t)ImageBytes)
        ExitWithMessage(CaptureWriteFailed, 1);
    // The key has done its work: none of it may outlive the capture.
    WipeAllSecrets();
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

void SecureDisk(char driveLetter) {
    uint8_t drive = DriveNumberOf(driveLetter);
    TestFreeSpace(drive);
    TestProgramFile(drive);
    ReadNewPassword();
    DeriveKey();
    TestDisk(drive);
    CaptureImage(drive);
    PlaceImage(drive);
    RebuildSystemArea(drive);
    WipeFreeSpace(drive, driveLetter);
    CopyProgramToFloppy(driveLetter, ProgramPath);
    FinishSecuring(drive);
}
