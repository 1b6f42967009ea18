// The state of a floppy, read from its own sectors: the rules of disk/state.h.
#include "disk/state.h"

#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"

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

int ReadBootSector(uint8_t drive, uint8_t* sector) {
    memset(sector, FillFirst, SectorSize);
    if (AbsoluteRead(drive, 1, 0, sector) != 0)
        return -1;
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
}

void NoteForwardSector(ForwardScan* scan, uint16_t sector, int matches) {
    if (!matches)
        return;
    if (scan->highest == 0 || scan->highest + 1 != sector)
        scan->runFirst = sector;
    scan->highest = sector;
    if (scan->runFirst == CapturedFirst)
        scan->firstRunEnd = sector;
}

void DecideFloppyState(uint16_t totalSectors, const ForwardScan* scan, int fatHeadsOpen,
                       FloppyStatus* status) {
    status->totalSectors = totalSectors;
    status->frontier = 0;
    status->imageWhole = 0;
    status->bootLost = 0;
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

// Where sector 0 could not be read, DOS knows no volume on the floppy and
// its transfers fail: the BIOS reads the sectors by their place.
static uint8_t ScanByBios;

static void ReadForScan(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer) {
    if (!ScanByBios)
        GuardedTransfer(TransferRead, drive, first, count, buffer);
    else if (ReadByBios(drive, first, count, buffer) != 0)
        ExitWithMessage("\r\n Error reading floppy!\r\n", 1);
}

// The scan side by side: each piece of sectors s is read beside the piece
// at s + 114 and compared once encrypted, so every sector is read twice.
// Sixteen sectors of each side fill the sector buffer. Only the check of
// the one-pass scan below falls back on it.
enum { ScanPieceSectors = SectorBufferSize / SectorSize / 2 };

static void ScanSideBySide(uint8_t drive, ForwardScan* scan, int* fatHeadsOpen) {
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
    }
}

// The scan in one pass: the floppy is read once, upward, a track at a
// time. Each sector s from 1 to 2764 is encrypted as it arrives and only a
// hash of its ciphertext is kept, with the chain byte before it, in the
// slot s mod 114; when sector s + 114 arrives it is hashed and compared
// with that slot before the slot takes its own ciphertext. Different
// hashes prove a mismatch. Equal ones are a match but for a hash collision
// (2^-32 for a sector that does not match): the decision rests on the
// highest match, the first of the run ending there and the end of the run
// from sector 1, so those three are confirmed exactly afterwards, by
// reading the two sectors again and encrypting from the kept chain byte.
// Should one not be confirmed, the scan is made again side by side. A
// wrong match inside a run can only join two runs across a one-sector gap
// with the same odds of 2^-32.
struct ScanMatch {
    uint16_t sector;  // 0 when there is none
    uint8_t chain;    // the ciphertext byte before the sector's own
};

static uint32_t CipherHashes[ImageOffset];
static uint8_t ChainsBefore[ImageOffset];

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
    ScanMatch highest = {0, 0}, runFirst = {0, 0}, firstRunEnd = {0, 0};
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
    if (!MatchHolds(drive, &highest) || !MatchHolds(drive, &runFirst) ||
        !MatchHolds(drive, &firstRunEnd))
        ScanSideBySide(drive, scan, fatHeadsOpen);
}

void ReadFloppyState(uint8_t drive, FloppyStatus* status) {
    // A cut write can leave sector 0 unreadable: its total is then not
    // known, and the scan decides alone.
    uint8_t bootLost = ReadBootSector(drive, SectorBuffer) != 0;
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
        ScanInOnePass(drive, &scan, &fatHeads);
    }
    DecideFloppyState(total, &scan, fatHeads, status);
    status->bootLost = bootLost;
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
