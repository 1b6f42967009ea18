// The restoring procedure: gives a secured floppy back its contents, in place.
#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"

static const char ErrorUpdatingDisk[] = "\r\n Error updating disk!\r\n";
static const char ErrorReadingFloppy[] = "\r\n Error reading floppy!\r\n";
static const char ErrorWritingDisk[] = "\r\n Error writing disk!\r\n";

// 'J' is built in only by the restoring variant, the program for a disk whose
// own copy is lost or damaged; the copy that securing leaves on a disk carries
// 'j' built in and 'J' only in its file.
static const int RestoringVariant = VAULTIX_MODE_FLAG_VALUE == 'J';

static uint8_t DriveNumber;
// Bytes 19 and 20 of the boot sector as the secured disk held them, put back
// by every failure that ends the run before the first image write.
static uint8_t SecuredTotal[2];

// Reads logical sectors through the BIOS, which addresses cylinder, head and
// sector and reads no further than the end of a track in one call.
static uint8_t ReadSectorsByBios(uint16_t first, uint16_t count, uint8_t* buffer) {
    while (count > 0) {
        uint16_t track = first / SectorsPerTrack;
        uint8_t sector = (uint8_t)(first % SectorsPerTrack);
        uint16_t piece = SectorsPerTrack - sector;
        if (piece > count) piece = count;
        uint8_t status = BiosReadSectors(DriveNumber, (uint8_t)(track / DiskHeads),
                                         (uint8_t)(track % DiskHeads), (uint8_t)(sector + 1),
                                         (uint8_t)piece, buffer);
        if (status != 0) return status;
        first += piece;
        count -= piece;
        buffer += (uint32_t)piece * SectorSize;
    }
    return 0;
}

// Nothing on a secured disk tells a wrong password from the right one, and
// restoring under a wrong one would overwrite the image with garbage. The
// original disk's two FAT heads are known, so decrypting the image of both
// FATs on a stream of its own tells them apart before anything is written.
// The volume is still only 115 sectors long here, so DOS reads might refuse
// the image; the BIOS reads it by its place on the disk.
static int KeyOpensDisk() {
    if (ReadSectorsByBios(ImageFirst, FatImageSectors, SectorBuffer) != 0)
        ExitWithMessage(ErrorReadingFloppy, 1);
    StartStream();
    DecryptBuffer(SectorBuffer, (uint32_t)FatImageSectors * SectorSize);
    const uint8_t* firstFat = SectorBuffer + (uint32_t)(FirstFatFirst - CapturedFirst) * SectorSize;
    const uint8_t* secondFat = SectorBuffer + (uint32_t)(SecondFatFirst - CapturedFirst) * SectorSize;
    return memcmp(firstFat, FatHead, sizeof FatHead) == 0 &&
           memcmp(secondFat, FatHead, sizeof FatHead) == 0;
}

// Earlier versions stored the typed bytes as they came on Linux (UTF-8, DEL
// as a character); a disk secured under those opens with the same keys.
static int EarlierKeyOpensDisk() {
    if (EarlierPassword(PasswordBuffer) == 0)
        return 0;
    DeriveKey();
    return KeyOpensDisk();
}

static void CheckPassword() {
    if (!KeyOpensDisk() && !EarlierKeyOpensDisk())
        ExitWithMessage("\r\n Wrong password. The disk has not been changed.\r\n", 1);
}

// Ends the run with the disk as it came: the secured total goes back into the
// boot sector. The first 512 bytes of SectorBuffer still hold the boot sector
// this run wrote; only a disk whose boot sector is still exactly that one is
// changed, so a different floppy put in at the re-insert prompt is left alone.
[[noreturn]] static void FailBeforeImage(const char* message) {
    uint8_t* current = SectorBuffer + SectorSize;
    BiosReset(DriveNumber);
    if (BiosReadSectors(DriveNumber, 0, 0, 1, 1, current) == 0 &&
        memcmp(current, SectorBuffer, SectorSize) == 0) {
        SectorBuffer[BootTotalSectors] = SecuredTotal[0];
        SectorBuffer[BootTotalSectors + 1] = SecuredTotal[1];
        if (BiosWriteSectors(DriveNumber, 0, 0, 1, 1, SectorBuffer) == 0)
            BiosReset(DriveNumber);
    }
    ExitWithMessage(message, 1);
}

// Gives the boot sector its full total of 2880 sectors again. Control-Break
// is held from the write on: from here a run may only end where it can leave
// the disk whole.
static void RestoreBootSector() {
    if (BiosReset(DriveNumber) != 0) ExitWithMessage(ErrorUpdatingDisk, 1);
    if (BiosReadSectors(DriveNumber, 0, 0, 1, 1, SectorBuffer) != 0)
        ExitWithMessage(ErrorReadingFloppy, 1);
    SecuredTotal[0] = SectorBuffer[BootTotalSectors];
    SecuredTotal[1] = SectorBuffer[BootTotalSectors + 1];
    SectorBuffer[BootTotalSectors] = (uint8_t)(RestoredTotalSectors & 0xFF);
    SectorBuffer[BootTotalSectors + 1] = (uint8_t)(RestoredTotalSectors >> 8);
    HoldBreak(1);
    if (BiosWriteSectors(DriveNumber, 0, 0, 1, 1, SectorBuffer) != 0)
        ExitWithMessage(ErrorWritingDisk, 1);
    if (BiosReset(DriveNumber) != 0) FailBeforeImage(ErrorUpdatingDisk);
}

// The sector loop writes by DOS logical sector far beyond the secured
// volume's 115 sectors, so DOS must have read the new boot sector first.
static int IsRestoredVolume(const DiskFreeSpace* space) {
    return space->bytesPerSector == SectorSize &&
           space->sectorsPerCluster == StandardSectorsPerCluster &&
           space->totalClusters == StandardTotalClusters;
}

static void AwaitRestoredVolume() {
    if (!AwaitVolume(DriveNumber, IsRestoredVolume))
        FailBeforeImage("\r\n The disk was not seen again. The disk has not been changed.\r\n");
}

// The program copy on the disk shows that this is still the secured disk
// whose boot sector was just changed. The restoring variant exists for disks
// that lost their copy; for it the password test alone vouches for the disk.
static void CheckProgramCopy(char driveLetter) {
    if (RestoringVariant) return;
    char path[] = "  \\VAULTIX.EXE";
    path[0] = driveLetter;
    path[1] = ':';
    if (OpenStream(path, "rb") == 0) FailBeforeImage(ErrorUpdatingDisk);
    CloseAllStreams();
}

// One pass: a block of the image is read before anything is written over
// it. Each destination lies 114 sectors below its source and the passes go
// upward, so no write reaches an image sector that is still to be read.
static void RestoreBlock(uint16_t counter, uint16_t count) {
    GuardedTransfer(TransferRead, DriveNumber, (uint32_t)counter + ImageFirst, count, SectorBuffer);
    DecryptBuffer(SectorBuffer, (uint32_t)count * SectorSize);
    GuardedTransfer(TransferWrite, DriveNumber, (uint32_t)counter + CapturedFirst, count,
                    SectorBuffer);
}

static void DecryptImage() {
    uint16_t counter = 0;
    while (counter + CaptureBlockSectors <= CapturedSectors) {
        PrintProgress(counter, CapturedSectors);
        RestoreBlock(counter, CaptureBlockSectors);
        counter += CaptureBlockSectors;
    }
    RestoreBlock(counter, CaptureTailSectors);
    PrintProgress(CapturedSectors, CapturedSectors);
}

void RestoreDisk(char driveLetter) {
    DriveNumber = DriveNumberOf(driveLetter);
    PrintInColour(ColourLightGrey, "\r\n\r\n Restoring data...\r\n\r\n");
    PrintInColour(ColourLightGrey, "   Enter the password: ");
    ReadPassword();
    DeriveKey();
    CheckPassword();
    BreakCheckingOff();
    PrintStandard("\n\n Updating and restoring system area...\n");
    RestoreBootSector();
    AwaitRestoredVolume();
    CheckProgramCopy(driveLetter);
    PrintStandard("\n Decrypting data and restoring 1.44MB disk...\n");
    StartStream();
    DecryptImage();
    HoldBreak(0);
    CloseAllStreams();
    // The reset makes every write durable before the disk is called restored.
    if (BiosReset(DriveNumber) != 0) ExitWithMessage(ErrorUpdatingDisk, 1);
    PrintInColour(ColourWhite,
                  "\r\n\r\n Done. This program has self-destructed and the disk has been restored.");
    PrintInColour(ColourLightCyan, "\r\n\r\n Disk restored.\r\n\r\n");
    ExitWithMessage(" Thank you for using this program by Orlimund.\r\n", 0);
}
