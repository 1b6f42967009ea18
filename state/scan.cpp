// The forward scan of a floppy under one key: the rules that note each
// sector, the FAT-head test, the scans in one pass and side by side, and
// placement's transfers, whose ends the scan's rules name.
// Calls disk/ (transfers, layout), cipher/ and frame/.
#include "state/scan.h"

#include "cipher/cipher.h"
#include "disk/buffers.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "state/state.h"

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

enum { SecondOffset = (SecondFatFirst - CapturedFirst) * SectorSize };
static_assert(ImageFootBytes == 2 * sizeof FatHead + 1, "the foot: two heads, a byte between");

ImageFoot SeenImageFoot;

void ImageFootOf(const uint8_t* image, uint8_t* foot) {
    memcpy(foot, image, sizeof FatHead);
    memcpy(foot + sizeof FatHead, image + SecondOffset - 1, sizeof FatHead + 1);
}

int FatHeadsOpen(const uint8_t* image) {
    ImageFootOf(image, SeenImageFoot.bytes);
    SeenImageFoot.seen = 1;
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

// The held sectors: the whole floppy, then a byte per sector that is
// non-zero once the sector is held. Taken at the first hold, kept to the
// end of the process.
enum { HeldSectors = RestoredTotalSectors };
static uint8_t* Held;
static uint8_t Holding;
static uint16_t HeldSincePrompts;

void HoldStateReads(int hold) {
    if (hold && Held == 0)
        Held = TakeWorkMemory((uint32_t)HeldSectors * (SectorSize + 1));
    Holding = (uint8_t)(hold && Held != 0);
    if (Held != 0)
        memset(Held + (uint32_t)HeldSectors * SectorSize, 0, HeldSectors);
    HeldSincePrompts = TransferPrompts;
}

static int HoldingNow() {
    return Holding && HeldSincePrompts == TransferPrompts;
}

static void ReadFromFloppy(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer,
                           uint8_t byBios) {
    if (!byBios)
        GuardedTransfer(TransferRead, drive, first, count, buffer);
    else if (BiosReadSectors(drive, first, count, buffer) != 0)
        ExitWithMessage("\r\n Error reading floppy!\r\n", 1);
}

// The sectors from the floppy itself, kept where they are held (fresh), or
// from what is held where all of them are.
static void ReadHeldOrFresh(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer,
                            uint8_t byBios, int fresh) {
    int holds = HoldingNow() && (uint32_t)first + count <= HeldSectors;
    uint8_t* kept = holds ? Held + (uint32_t)HeldSectors * SectorSize + first : 0;
    int whole = holds && !fresh;
    for (uint16_t i = 0; whole && i < count; ++i)
        whole = kept[i] != 0;
    if (whole) {
        memcpy(buffer, Held + (uint32_t)first * SectorSize, (uint32_t)count * SectorSize);
        return;
    }
    ReadFromFloppy(drive, first, count, buffer, byBios);
    // A prompt during this read ends the holding.
    if (holds && HoldingNow()) {
        memcpy(Held + (uint32_t)first * SectorSize, buffer, (uint32_t)count * SectorSize);
        memset(kept, 1, count);
    }
}

void ReadStateSectors(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer,
                      uint8_t byBios) {
    ReadHeldOrFresh(drive, first, count, buffer, byBios, 0);
}

// Where sector 0 could not be read, DOS knows no volume on the floppy and
// its transfers fail: the BIOS reads the sectors by their place.
static uint8_t ScanByBios;

static void ReadForScan(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer) {
    ReadStateSectors(drive, first, count, buffer, ScanByBios);
}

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
// 0). It reads the floppy itself, whatever is held: a fallback goes to
// the disk again.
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
        ReadHeldOrFresh(drive, first, count, plain, ScanByBios, 1);
        ReadHeldOrFresh(drive, (uint16_t)(first + ImageOffset), count, image, ScanByBios, 1);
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
// and encrypting from the kept chain byte (from the floppy itself, never
// from what is held). Should one not be confirmed, the
// scan is made again side by side. A wrong match inside a run can only
// join two runs across a one-sector gap (or fill an odd gap) with the same
// odds of 2^-32.
struct ScanMatch {
    uint16_t sector;  // 0 when there is none
    uint8_t chain;    // the ciphertext byte before the sector's own
};

// The matches the rules rest on, as the forward scan names them, in the
// order they are confirmed: each is kept with its chain byte whenever the
// scan's field names the sector just matched; the run that sector 114 ends
// is kept as the run's first match when sector 114 matches.
enum RestingMatch {
    RestHighest, RestRunFirst, RestFirstRunEnd, RestLongRunEnd, RestLowest,
    RestLowReachEnd, RestRunAtStubEnd, RestOddGapClose, RestingMatches
};
enum { KeptFromRunFirst = 0xFF };
static const uint8_t RestingFields[RestingMatches] = {
    offsetof(ForwardScan, highest),     offsetof(ForwardScan, runFirst),
    offsetof(ForwardScan, firstRunEnd), offsetof(ForwardScan, longRunEnd),
    offsetof(ForwardScan, lowest),      offsetof(ForwardScan, lowReachEnd),
    KeptFromRunFirst,                   offsetof(ForwardScan, oddGapClose)};

static void KeepRestingMatches(const ForwardScan* scan, ScanMatch match, ScanMatch* kept) {
    for (uint8_t i = 0; i < RestingMatches; ++i) {
        uint8_t field = RestingFields[i];
        if (field == KeptFromRunFirst) {
            if (match.sector == StubDataLast)
                kept[i] = kept[RestRunFirst];
        } else if (*(const uint16_t*)(const void*)((const uint8_t*)scan + field) ==
                   match.sector) {
            kept[i] = match;
        }
    }
}

// The pass reads a track into SectorBuffer and enciphers one sector after
// it; the hashes and chain bytes of the last 114 sectors take the room
// behind those (disk/buffers.h), so the scan needs no memory of its own in
// the DOS data segment.
static uint32_t* const CipherHashes = (uint32_t*)(void*)(SectorBuffer + ScanHashesOffset);
static uint8_t* const ChainsBefore = SectorBuffer + ScanChainsOffset;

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
    ReadFromFloppy(drive, match->sector, 1, plain, ScanByBios);
    ReadFromFloppy(drive, (uint16_t)(match->sector + ImageOffset), 1, image, ScanByBios);
    ResumeStream((uint32_t)(match->sector - CapturedFirst) * SectorSize,
                 match->sector == CapturedFirst ? 0 : &match->chain);
    EncryptBuffer(plain, SectorSize);
    return memcmp(plain, image, SectorSize) == 0;
}

static void ScanInOnePass(uint8_t drive, ForwardScan* scan, int* fatHeadsOpen) {
    uint8_t* track = SectorBuffer;
    uint8_t* cipher = SectorBuffer + ScanCipherOffset;
    ScanMatch kept[RestingMatches];
    memset(kept, 0, sizeof kept);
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
                if (matches)
                    KeepRestingMatches(scan, match, kept);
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
    for (uint8_t i = 0; i < RestingMatches; ++i) {
        uint8_t seen = 0;
        for (uint8_t j = 0; j < i; ++j)
            seen |= kept[j].sector == kept[i].sector;
        if (!seen && !MatchHolds(drive, &kept[i])) {
            ScanSideBySide(drive, scan, fatHeadsOpen, 0);
            return;
        }
    }
}

void ScanFloppy(uint8_t drive, uint8_t byBios, ForwardScan* scan, int* fatHeadsOpen,
                CaptureAgreement* agreement) {
    ScanByBios = byBios;
    if (agreement != 0)
        ScanSideBySide(drive, scan, fatHeadsOpen, agreement);
    else
        ScanInOnePass(drive, scan, fatHeadsOpen);
}
