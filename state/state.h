// The state of a floppy, read from the floppy itself under the typed
// password: the one place that tells a plain, a secured, a half-secured and
// a half-restored floppy apart. Securing, restoring, the status report, the
// other-build search and recovery all decide through DecideFloppy.
//
// state/ holds the busy mark (mark.cpp), the forward scan (scan.cpp), the
// decider (decide.cpp), the reading of the evidence (read.cpp), the capture
// files' names (capture.cpp) and the status report (report.cpp). It calls
// disk/, cipher/, frame/ and platform/; nothing here calls secure/,
// restore/ or otherbuild/.
//
// Both directions move one frontier W over one layout: sectors 1 to W hold
// the original, the image of W+1 onward lies intact in W+115 to 2878. The
// forward scan finds W: sector s matches when its encryption from the
// stream start equals sector s + 114. The FAT-head test opens the image
// when image sectors 115 and 124 decrypt to the FAT head (F0 FF FF), both,
// or one with the two sectors equal from byte 4 on; a wrong password passes
// with odds below 2^-47.9.
//
// The busy mark in sector 0 (bytes 18 and 22) is tested first:
// | byte 18 | byte 22 | mark                       | who finishes it                     |
// |---------|---------|----------------------------|-------------------------------------|
// | 00      | 09      | not busy                   | the rows of DecideFloppy            |
// | 00      | 00      | restoring cut off          | restoring, from the scan's frontier |
// | 2N+1    | 00 / 09 | placing cut off, capture N | securing while capture N belongs,   |
// |         |         | (09: the mark's write torn)| else restoring                      |
// | 2N      | 00      | rebuilding the system area | securing, or restoring from 1       |
// | 2N      | 09      | system area written        | the small volume states 115         |
// | other, or other fields not standard | no mark of ours | the rows of DecideFloppy |
#ifndef VAULTIX_STATE_H
#define VAULTIX_STATE_H

#include <stdint.h>

enum FloppyState {
    FloppyPlain,                 // nothing opens under the password
    FloppySecured,               // 115 stated, the image opens; restoring starts at 1
    FloppySecuredOtherPassword,  // 115 stated, the image does not open
    FloppyImageWhole,            // 2880 stated, nothing restored, the image whole
    FloppyRestoring,             // 1 to frontier original, every image above intact
    FloppyRestored,              // 1 to 2764 original (frontier 2764)
    FloppyTornPlacement          // a placement transfer torn: only securing ends it
};

// The forward scan, fed one sector at a time in ascending order.
struct ForwardScan {
    uint16_t highest;      // m, the highest match (0: none)
    uint16_t runFirst;     // the first of the run of matches ending at m
    uint16_t firstRunEnd;  // the end of the run from sector 1 (0: 1 did not match)
    uint16_t longRunEnd;   // the end of the highest run of 96 or more (0: none)
    uint16_t lowest;       // the lowest match
    uint16_t lowReachEnd;  // the highest match less than 114 above the lowest
    uint16_t runAtStubEnd; // the first of the run that sector 114 ends (0: none)
    // The first odd gap above the lowest match (no placement transfer ends
    // at its last sector + 114), and the match that closes it.
    uint16_t oddGapFirst;
    uint16_t oddGapClose;
};

enum BusyMark { NotBusy, BusyPlacing, BusyRestoring, ForeignMark, BusyRebuilding };
enum SmallVolume { SmallVolumeUnread, SmallVolumeFinished, SmallVolumeUnfinished };
enum { BootUnreadable = 1, BootDamaged = 2 };

// What the I/O code reads of a floppy: all that the decider takes.
struct FloppyEvidence {
    BusyMark mark;                   // NotBusy where sector 0 carries none
    uint8_t captureNumber;           // the capture the mark names
    uint8_t bootLost;                // BootUnreadable, BootDamaged or 0
    uint16_t total;                  // stated total; 0 when lost or marked
    uint8_t fatHeadsOpen;            // the FAT-head test on the image's foot
    ForwardScan scan;                // empty where not scanned
    uint8_t captureCompared;         // the mark's capture compared:
    uint16_t capturePrefixEnd;       //   P, its agreement below the frontier
    uint16_t captureSuffixFirst;     //   Q, its agreement above it
    uint8_t captureFirstTrackEqual;  //   its first track is the image's foot
    SmallVolume smallVolume;         // the wipe file gone, the copy whole
};

struct FloppyStatus {
    FloppyState state;
    uint16_t frontier;      // last original sector (restoring, restored, torn)
    uint16_t totalSectors;  // stated total; 0 when sector 0 was not read
    uint8_t imageWhole;     // every image sector 115 to 2878 intact
    uint8_t bootLost;       // as the evidence; restoring writes a standard one
    uint8_t busy;           // the busy mark (BusyMark), NotBusy otherwise
    uint8_t captureNumber;
    uint8_t captureBelongs; // the mark's capture belongs to the floppy
    uint8_t finished;       // FloppySecured with its wipe and copy done
    FloppyEvidence evidence;
};

// ---------------------------------------------------------------- busy mark (mark.cpp)
// *captureNumber: 1 to LastCaptureNumber or NoCaptureNumber for placing and
// rebuilding marks, 0 otherwise.
BusyMark BusyMarkOf(const uint8_t* bootSector, uint8_t* captureNumber);
int IsBusyMark(BusyMark mark);
// N of a sector at (2N, 09) with the small volume's total, else 0.
uint8_t WrittenSystemAreaCapture(const uint8_t* bootSector);
// The standard fields, total and bytes per sector aside: only such a
// sector carries the mark.
int HoldsStandardFields(const uint8_t* bootSector);
void SetBusyMark(uint8_t* bootSector, BusyMark mark, uint8_t captureNumber);
[[noreturn]] void RefuseBusyFloppy(const char* cutOff, const char* program, char driveLetter);
// Writes sector 0 through the BIOS, durably; 0 on success.
int WriteBootSectorDurably(uint8_t drive, const uint8_t* bootSector);
// Moves sector 0 from current to target in durable steps whose torn mixes
// all read as the mark before or after; 0 on success.
int MoveBootSector(uint8_t drive, uint8_t* current, const uint8_t* target);
uint16_t BootTotalOf(const uint8_t* bootSector);
int BootStatesSecured(const uint8_t* bootSector);
// Bytes 11 to 23 that securing requires, one bit per field (in the order of
// MendedFieldNames): Mend puts them in (the total as given, no mark).
enum { MendedFieldCount = 8 };
uint8_t MendStandardFields(uint8_t* bootSector, uint16_t total);
uint8_t StandardFieldsDiffering(const uint8_t* bootSector, uint16_t total);
uint16_t StandardFieldValue(const uint8_t* bootSector, uint8_t i);
uint16_t RequiredFieldValue(uint8_t i, uint16_t total);
extern const char* const MendedFieldNames[MendedFieldCount];
// A sector 0 read back through the BIOS is the finished 1.44MB volume that
// states `total`, with no mark: what the success lines claim.
int BootSectorStatesClaimed(const uint8_t* sector, uint16_t total);

// ---------------------------------------------------------------- scan (scan.cpp)
// Image sectors 115 to 124, in order, open under KeyBuffer.
enum { FatHeadSectors = 10 };
int FatHeadsOpen(const uint8_t* imageSectors115To124);
// FatHeadsOpen keeps the image bytes that its test beyond the first byte
// takes under any key in SeenImageFoot (ImageFootOf): image sector 115's
// first three, the last byte of 123 and 124's first three. The tests under
// other keys that follow the reading of the state take them from there;
// ReadFloppyState forgets them first.
enum { ImageFootBytes = 7 };
struct ImageFoot {
    uint8_t seen;
    uint8_t bytes[ImageFootBytes];
};
extern ImageFoot SeenImageFoot;
void ImageFootOf(const uint8_t* imageSectors115To124, uint8_t* foot);
// The sectors that the reading of the state reads (ReadStateSectors), kept
// from HoldStateReads(1) to HoldStateReads(0) where the platform gives the
// room (Linux): the state read again, under the earlier form of the
// password or another build's keys, then reads the floppy no more. A retry
// prompt ends what was kept (another floppy may go in there); nothing may
// write to the floppy while they are held.
void HoldStateReads(int hold);
// Through the BIOS where byBios (a failure ends the run), else guarded.
void ReadStateSectors(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer,
                      uint8_t byBios);
void StartForwardScan(ForwardScan* scan);
void NoteForwardSector(ForwardScan* scan, uint16_t sector, int matches);
// Placement's transfers, top down: a track each (the track of 2764 and 2765
// as 2765 to 2771, then 2754 to 2764), durable as disk/layout.h says.
uint16_t PlacementTransferFirst(uint16_t last);
int PlacementSyncsAfter(uint16_t first, uint16_t last, uint8_t* unsynced);
int IsPlacementTransferLast(uint16_t sector);

// ---------------------------------------------------------------- decider (decide.cpp)
// The rows, tried in order, the first that holds deciding:
// | evidence                                   | state (frontier F)                  |
// |--------------------------------------------|-------------------------------------|
// | restoring mark                             | the restoring rule below (F)        |
// | rebuilding mark                            | image whole when the heads open     |
// | placing mark, capture prefix reaching 2764 | restored (2764)                     |
// | placing mark, heads open, sector 1 no match| image whole                         |
// | placing mark, lowest match 120 or above    | the windowed placing rule below     |
// | placing mark                               | the scan's rows, F the long run's end|
// | no mark, 115 sectors stated                | secured when the heads open, else   |
// |                                            | another password                    |
// | anything else                              | the scan's rows                     |
// The scan's rows: a run from sector 1, or of 113 or more, ending at m: F m;
// m 2764: restored; a run wholly in the top track: restored; a shorter run
// above 114, or at 114 and 96 long: torn placement; else F the end of the
// run from 1; no match: image whole when the heads open, else plain.
// The restoring rule (m: the highest match below the lowest + 114):
// | m                                  | F                                  |
// | above 114                          | m                                  |
// | 114, its run starting at 12 or below | 114                              |
// | otherwise                          | the end of the run from 1          |
// The windowed placing rule (l: the lowest match):
// | l above 2651                       | 2764: nothing below 2765 written   |
// | an odd gap below m                 | the sector below the odd gap       |
// | otherwise                          | m                                  |
// A placing mark's capture belongs when it agrees on both sides of the
// frontier, Q + 114 <= P + 109 (or P 2764, or Q 1 with the heads open); a
// rebuilding mark's, when its first track is the image's foot.
void DecideFloppy(const FloppyEvidence* evidence, FloppyStatus* status);
// Evidence of nothing read: no mark, no total, an empty scan.
void StartEvidence(FloppyEvidence* evidence);

// ---------------------------------------------------------------- reading (read.cpp)
// Reads sector 0; 0 on success. A read that succeeds but moves nothing is
// made through the BIOS (the rest of the run too, with the floppy's files
// kept by the program); where that fails too, the run ends with
// UnreadableMessage.
int ReadBootSector(uint8_t drive, uint8_t* sector);
extern const char UnreadableMessage[];
// A placing floppy where nothing opens under the password.
extern const char PlacingNothingOpens[];
// A success line's check that failed.
extern const char ReadBackFailed[];
// The state under the key in KeyBuffer: sector 0, then the image's foot
// where it states 115, else the forward scan of the whole floppy (through
// the BIOS where sector 0 is lost or busy). Uses SectorBuffer; writes
// nothing; a read that fails ends the run.
void ReadFloppyState(uint8_t drive, FloppyStatus* status);
// The same under the typed password (PasswordBuffer, cleared), and where
// nothing opens, under the earlier versions' form of it where that
// differs. Uses PasswordCopy.
void ReadFloppyStateUnderEitherKey(uint8_t drive, FloppyStatus* status);
// FloppySecured, and the small volume finished: the wipe file gone and the
// copy whole, its flag saying restoring (MZ at CopyFlagOffset, or an
// earlier Linux build's ELF at ElfCopyFlagOffset).
int SecuredAndFinished(FloppyStatus* status, char driveLetter);

// ---------------------------------------------------------------- capture files (capture.cpp)
// Names capture N in TempName and CapturePath, kept in PlacingCapture (0
// for a number that a mark cannot name); Forget clears both names.
void NameCapture(uint16_t number);
void ForgetCaptureName();
extern uint8_t PlacingCapture;
// A capture is the whole image, and one byte more once placement from it
// has begun. Leaves the file at its end.
struct FileStream;
enum CaptureKind { NoCapture, CaptureUnplaced, CapturePlacing };
CaptureKind CaptureKindOf(FileStream* file);
// The next capture file of C: (*number 0 to begin), named and open for
// reading; 0 after a gap of 16 numbers.
FileStream* NextCaptureFile(uint16_t* number);

// ---------------------------------------------------------------- status report (report.cpp)
struct FloppyReport {
    const char* state;
    const char* more;
    const char* bootNote;  // ", its boot sector damaged" or "... unreadable", or ""
    const char* finisher;  // the program that finishes the floppy, or 0
    uint16_t frontier;     // the last original sector, 0 when none or unknown
    uint8_t percent;       // its share of the captured range
    uint8_t busy;          // sector 0 carries the busy mark
    const char* capture;   // placing: "there" or "not there"; 0 otherwise
    const char* token;     // one word for scripts: "secured", "plain", ...
};
// Reads the floppy (the letter as typed) and writes nothing: under the
// password (asked here) where `password`, else by sector 0 alone.
void ReadFloppyReport(char driveLetter, int password, FloppyReport* report);

#endif
