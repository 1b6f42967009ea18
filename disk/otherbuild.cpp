// Floppies secured by another build of the format: the typed password
// tried under every initial chain value of the key schedule, the stream's
// solved from the FAT head (the rules and the odds are in disk/state.h).
#include "disk/state.h"

#include "cipher/cipher.h"
#include "cipher/cipherstate.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"

enum {
    SystemAreaSectors = RootDirFirst + 14 - CapturedFirst,  // sectors 1 to 32
    FatCopyBytes = StandardFatSectors * SectorSize,
    DirectoryEntryBytes = 32
};

// The FAT heads of both copies under KeyBuffer, leaving out the one byte
// that meets the stream's initial chain value: the first. Takes image
// sectors 115 to 124.
static int HeadsOpenBeyondFirstByte(const uint8_t* image) {
    uint8_t head[sizeof FatHead];
    memcpy(head, image + 1, sizeof head - 1);
    DecryptPiece(head, sizeof head - 1, 1, image);
    if (memcmp(head, FatHead + 1, sizeof FatHead - 1) != 0)
        return 0;
    memcpy(head, image + FatCopyBytes, sizeof head);
    DecryptPiece(head, sizeof head, FatCopyBytes, image + FatCopyBytes - 1);
    return memcmp(head, FatHead, sizeof FatHead) == 0;
}

// Sectors 1 to 32 (plaintext) as a FAT12 volume has them: both FAT heads,
// the two FAT copies equal, and every root directory entry free, deleted,
// a long-name piece or one whose name and attributes could be.
static int HoldsFat12SystemArea(const uint8_t* sectors) {
    if (memcmp(sectors, FatHead, sizeof FatHead) != 0 ||
        memcmp(sectors, sectors + FatCopyBytes, FatCopyBytes) != 0)
        return 0;
    const uint8_t* entry = sectors + 2 * FatCopyBytes;
    const uint8_t* end = sectors + (uint32_t)SystemAreaSectors * SectorSize;
    for (; entry < end; entry += DirectoryEntryBytes) {
        uint8_t first = entry[0], attributes = entry[11];
        if (first != 0 && first != 0xE5 && first < 0x20)
            return 0;
        if (attributes != 0x0F && (attributes & 0xC0) != 0)
            return 0;
    }
    return 1;
}

static void ReadImageSystemArea(uint8_t drive, uint8_t* buffer) {
    // By place on the disk: a secured volume ends at sector 114.
    if (ReadByBios(drive, ImageFirst, SystemAreaSectors, buffer) != 0)
        ExitWithMessage("\r\n Error reading floppy!\r\n", 1);
}

int OpenUnderAnotherBuild(uint8_t drive, const uint8_t* typed, FloppyStatus* status) {
    uint8_t* image = SectorBuffer;
    ReadImageSystemArea(drive, image);
    for (uint16_t n = 0; n < 256; ++n) {
        // This build's own schedule value first: the stream's may be all
        // that differs.
        ScheduleChainValue = (uint8_t)(ScheduleInitialChain + n);
        memcpy(PasswordBuffer, typed, sizeof PasswordBuffer);
        DeriveKey();
        if (!HeadsOpenBeyondFirstByte(image))
            continue;
        StreamChainValue = (uint8_t)(image[0] ^ KeyBuffer[0] ^ FatHead[0]);
        if (n == 0 && StreamChainValue == StreamInitialChain)
            continue;
        StartStream();
        DecryptBuffer(image, (uint32_t)SystemAreaSectors * SectorSize);
        int opens = HoldsFat12SystemArea(image);
        if (opens) {
            ReadFloppyState(drive, status);
            if (status->state != FloppySecuredOtherPassword && status->state != FloppyPlain) {
                WipeSecret(PasswordBuffer, sizeof PasswordBuffer);
                return 1;
            }
        }
        ReadImageSystemArea(drive, image);
    }
    ScheduleChainValue = ScheduleInitialChain;
    StreamChainValue = StreamInitialChain;
    WipeSecret(PasswordBuffer, sizeof PasswordBuffer);
    return 0;
}
