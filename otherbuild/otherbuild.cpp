// Floppies secured by another build of the format: the typed password
// tried under every initial chain value of the key schedule, the stream's
// solved from the FAT head (otherbuild.h).
#include "otherbuild/otherbuild.h"

#include "cipher/cipher.h"
#include "cipher/cipherstate.h"
#include "disk/buffers.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/fat12.h"
#include "frame/frame.h"
#include "platform/platform.h"

enum { FatCopyBytes = StandardFatSectors * SectorSize };

// The FAT heads of both copies under KeyBuffer, leaving out the one byte
// that meets the stream's initial chain value: the first. Takes the image's
// foot bytes (ImageFootOf).
static int HeadsOpenBeyondFirstByte(const uint8_t* foot) {
    enum { Head = sizeof FatHead };
    uint8_t head[Head];
    memcpy(head, foot + 1, Head - 1);
    DecryptPiece(head, Head - 1, 1, foot);
    if (memcmp(head, FatHead + 1, Head - 1) != 0)
        return 0;
    memcpy(head, foot + Head + 1, Head);
    DecryptPiece(head, Head, FatCopyBytes, foot + Head);
    return memcmp(head, FatHead, Head) == 0;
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
    for (; entry < end; entry += DirEntrySize)
        if (!EntryShapeHolds(entry[0], entry[EntryAttributes]))
            return 0;
    return 1;
}

static void ReadImageSystemArea(uint8_t drive, uint8_t* buffer) {
    // By place on the disk: a secured volume ends at sector 114.
    ReadStateSectors(drive, ImageFirst, SystemAreaSectors, buffer, 1);
}

// The foot bytes as the reading of the state saw them, else read.
static void TakeFoot(uint8_t drive, uint8_t* foot) {
    if (SeenImageFoot.seen) {
        memcpy(foot, SeenImageFoot.bytes, ImageFootBytes);
        return;
    }
    ReadImageSystemArea(drive, SectorBuffer);
    ImageFootOf(SectorBuffer, foot);
}

enum { Candidates = 256 };

// Non-zero when the floppy's plaintext sector encrypts under the key to its
// image, after the ciphertext byte before it (chain); from the second byte
// on for sector 1, whose first meets the stream's initial chain value.
static int SectorEncryptsTo(const uint8_t* plain, const uint8_t* image, const uint8_t* key,
                            uint16_t keyIndex, uint8_t chain, uint16_t from) {
    for (uint16_t i = 0; i < SectorSize; ++i) {
        if (i >= from && (uint8_t)(plain[i] ^ chain ^ key[keyIndex]) != image[i])
            return 0;
        chain = image[i];
        if (++keyIndex == KeyBufferSize)
            keyIndex = 0;
    }
    return 1;
}

enum { KeysBytes = (uint32_t)Candidates * KeyBufferSize };

// The 256 keys of the password (keys), by schedule value, are kept where
// the platform gives the room, and the scans after them; keys is 0 otherwise.

// A restore cut off above sector 114 has lost the image of the FAT heads:
// the forward scan finds the frontier instead, one read of the floppy, a
// track at a time, with every candidate key scanned side by side. Each
// sector up to 2764 waits in a ring of the last 114 until its image, 114
// sectors on, comes in. Non-zero with the schedule value in *schedule, its
// key in KeyBuffer and the state in status when one key finds the run of
// restored sectors that restoring leaves and sectors 1 to 32 hold a FAT12
// system area.
enum { RingBytes = (uint32_t)ImageOffset * SectorSize };
static int ScanCandidates(uint8_t drive, const uint8_t* keys, uint16_t total,
                          FloppyStatus* status, uint8_t* schedule) {
    ForwardScan* scans = (ForwardScan*)(void*)(keys + KeysBytes);
    uint8_t* ring = (uint8_t*)(void*)(scans + Candidates);
    for (uint16_t n = 0; n < Candidates; ++n)
        StartForwardScan(&scans[n]);
    uint8_t* track = SectorBuffer;
    uint8_t chain = 0;
    for (uint16_t first = CapturedFirst; first <= ImageLast;) {
        uint16_t last = (uint16_t)((first / SectorsPerTrack + 1) * SectorsPerTrack - 1);
        if (last > ImageLast)
            last = ImageLast;
        uint16_t count = (uint16_t)(last - first + 1);
        ReadStateSectors(drive, first, count, track, 0);
        for (uint16_t i = 0; i < count; ++i) {
            uint16_t sector = (uint16_t)(first + i);
            const uint8_t* raw = track + (uint32_t)i * SectorSize;
            uint8_t* slot = ring + (uint32_t)(sector % ImageOffset) * SectorSize;
            if (sector >= ImageFirst) {
                // The plaintext candidate of this image sector waits in the
                // slot that this sector's own plaintext takes next.
                uint16_t plain = (uint16_t)(sector - ImageOffset);
                uint16_t keyIndex = (uint16_t)((uint32_t)(plain - CapturedFirst) * SectorSize %
                                               KeyBufferSize);
                uint16_t from = plain == CapturedFirst ? 1 : 0;
                uint8_t before = plain == CapturedFirst ? raw[0] : chain;
                for (uint16_t n = 0; n < Candidates; ++n)
                    NoteForwardSector(&scans[n], plain,
                                      SectorEncryptsTo(slot, raw,
                                                       keys + (uint32_t)n * KeyBufferSize,
                                                       keyIndex, before, from));
            }
            if (sector <= CapturedLast)
                memcpy(slot, raw, SectorSize);
            chain = raw[SectorSize - 1];
        }
        first = (uint16_t)(last + 1);
    }
    int found = -1;
    FloppyEvidence evidence;
    StartEvidence(&evidence);
    evidence.total = total;
    for (uint16_t n = 0; n < Candidates && found < 0; ++n) {
        evidence.scan = scans[n];
        DecideFloppy(&evidence, status);
        if (status->state == FloppyRestoring || status->state == FloppyRestored)
            found = n;
    }
    if (found < 0)
        return 0;
    memcpy(KeyBuffer, keys + (uint32_t)found * KeyBufferSize, KeyBufferSize);
    *schedule = (uint8_t)found;
    // The restored sectors 1 to 32 are the floppy's own.
    ReadStateSectors(drive, CapturedFirst, SystemAreaSectors, SectorBuffer, 0);
    return HoldsFat12SystemArea(SectorBuffer);
}

// Tries each key by the FAT heads, keeping it for the scan where there is
// room: 1 when one opened the floppy.
static int OpenByFatHeads(uint8_t drive, const uint8_t* typed, uint8_t* keys,
                          FloppyStatus* status) {
    uint8_t* image = SectorBuffer;
    uint8_t foot[ImageFootBytes];
    TakeFoot(drive, foot);
    for (uint16_t n = 0; n < Candidates; ++n) {
        // This build's own schedule value first: the stream's may be all
        // that differs.
        uint8_t schedule = (uint8_t)(ScheduleInitialChain + n);
        ScheduleChainValue = schedule;
        memcpy(PasswordBuffer, typed, sizeof PasswordBuffer);
        DeriveKey(PasswordBuffer);
        if (keys != 0)
            memcpy(keys + (uint32_t)schedule * KeyBufferSize, KeyBuffer, KeyBufferSize);
        if (!HeadsOpenBeyondFirstByte(foot))
            continue;
        StreamChainValue = (uint8_t)(foot[0] ^ KeyBuffer[0] ^ FatHead[0]);
        if (n == 0 && StreamChainValue == StreamInitialChain)
            continue;
        ReadImageSystemArea(drive, image);
        StartStream();
        DecryptBuffer(image, (uint32_t)SystemAreaSectors * SectorSize);
        if (HoldsFat12SystemArea(image)) {
            ReadFloppyState(drive, status);
            if (status->state != FloppySecuredOtherPassword && status->state != FloppyPlain)
                return 1;
        }
        StreamChainValue = StreamInitialChain;
    }
    ScheduleChainValue = ScheduleInitialChain;
    return 0;
}

int SolveStreamValue(uint8_t drive) {
    uint8_t* image = SectorBuffer;
    uint8_t foot[ImageFootBytes];
    TakeFoot(drive, foot);
    if (!HeadsOpenBeyondFirstByte(foot))
        return 0;
    uint8_t stream = (uint8_t)(foot[0] ^ KeyBuffer[0] ^ FatHead[0]);
    if (stream == StreamChainValue)
        return 0;
    ReadImageSystemArea(drive, image);
    uint8_t before = StreamChainValue;
    StreamChainValue = stream;
    StartStream();
    DecryptBuffer(image, (uint32_t)SystemAreaSectors * SectorSize);
    if (HoldsFat12SystemArea(image))
        return 1;
    StreamChainValue = before;
    return 0;
}

int OpenUnderAnotherBuild(uint8_t drive, const uint8_t* typed, FloppyStatus* status) {
    uint8_t* keys = TakeWorkMemory(KeysBytes + Candidates * sizeof(ForwardScan) + RingBytes);
    int opened = OpenByFatHeads(drive, typed, keys, status);
    // Sector 0 states the whole disk: restoring may have been cut off.
    FloppyStatus scanned;
    uint8_t schedule = 0;
    if (!opened && keys != 0 && ReadBootSector(drive, SectorBuffer) == 0 &&
        BootTotalOf(SectorBuffer) == RestoredTotalSectors &&
        ScanCandidates(drive, keys, RestoredTotalSectors, &scanned, &schedule)) {
        ScheduleChainValue = schedule;
        *status = scanned;
        opened = 2;
    }
    if (!opened)
        ScheduleChainValue = ScheduleInitialChain;
    if (keys != 0)
        WipeSecret(keys, KeysBytes);
    WipeSecret(PasswordBuffer, sizeof PasswordBuffer);
    return opened;
}
