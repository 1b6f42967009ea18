// The state of a floppy, read from the floppy itself under the typed
// password: the one place that tells a plain, a secured, a half-secured and
// a half-restored floppy apart. Securing, restoring and the status report
// all decide through it.
//
// How the disk tells its state. Restoring writes upward, each sector 114
// below its image; securing places the image from the top down. Both move
// one frontier over one layout: at every point between two transfers the
// floppy holds the original in sectors 1 to W and the image of W+1 onward
// in W+115 to 2878 (W = 0: nothing restored, or placement complete; the
// sectors between hold what either direction leaves there).
//
// The forward scan finds W. Encrypt the floppy's sectors 1, 2, 3 ... as
// plaintext from the stream start; a sector s (1 to 2764) matches when its
// ciphertext equals the floppy's sector s + 114. Let m be the highest match
// and R the run of consecutive matches that ends at m:
// - R starting at sector 1, or at least 113 long (a half-written sector may
//   sit at its foot): sectors 1 to m hold the original and every image from
//   m + 1 up is intact, so restoring goes on from m + 1;
// - m = 2764, whatever the run: sectors 1 to 2764 hold the original, the
//   floppy is restored (or its placement never got below sector 2765);
// - a run whose images all lie in the top track (2862 up), with no run of
//   96 or more below: only that track, placement's first, was written,
//   above the captured range: sectors 1 to 2764 hold the original;
// - any shorter run ending above sector 114, or at 114 and at least 96
//   long: a placement transfer (at most a track) was cut off, and one of n
//   sectors leaves a run of 114 - n: only securing, from its capture file,
//   ends it;
// - any other short run lies in the small volume, where a sector of the
//   program's volume can equal the original one (an empty FAT or directory
//   sector): such a sector matches once the chain byte before it does, so
//   it says nothing of the frontier, which is the end of the run from
//   sector 1 (nothing restored when sector 1 did not match);
// - no match at all: the FAT-head test below tells a whole image (nothing
//   restored yet: the system-area rebuild, the wipe, the copy, a restore
//   before its first sector) from a plain floppy or a wrong password.
// The busy mark (disk/layout.h) is tested first, before anything else in
// the boot sector: from the first in-place write to the last, sector 0
// carries it, and it tells the direction of the run that was cut off. A
// busy floppy's total is not read (a torn write may have changed it): the
// scan decides, read through the BIOS, since DOS refuses the volume.
//
// | byte 18 | byte 22 | mark                       | who finishes it                     |
// |---------|---------|----------------------------|-------------------------------------|
// | 00      | 09      | not busy: the rules below  | as they say                         |
// | 00      | 00      | restoring cut off          | restoring, from the scan's frontier |
// | 2N+1    | 00      | placing cut off, capture N | securing while capture N belongs to |
// | 2N+1    | 09      | the same (the mark's own   | the floppy (below), else restoring, |
// |         |         | write torn)                | which gives the original back       |
// | 2N      | 00      | rebuilding the system area | securing, with or without capture N;|
// |         |         | from capture N: the whole  | restoring, from sector 1            |
// |         |         | image placed and durable   |                                     |
// | 2N      | 09      | system area written, the   | the rules below: the small volume   |
// |         |         | mark being taken off       | states 115 sectors                  |
// | other, or other fields not standard | no mark of ours | the rules below          |
//
// Placing turns into rebuilding by one byte (2N+1 to 2N), so a torn write
// reads as one or the other; the rebuild's last steps are the total of 115
// under the mark, then 09 at byte 22 (2N, 09), then capture N shredded,
// then 0 at byte 18. Under the rebuilding mark the image is whole, since
// placement made its last transfer durable before it: the FAT-head test
// alone proves the password, and restoring from sector 1 gives the disk
// back whatever the rebuild's writes left in sectors 1 to 32.
//
// Under either mark the scan's frontier F means, as everywhere, sectors 1
// to F hold the original and the images of F+1 up are intact from F+115:
// between two placement transfers, after a torn one (the torn track's
// originals have their images in the durable tracks above it), and in a
// restore; a placement torn in its top track has placed nothing below
// sector 2765 (F is 2764). So restoring finishes every busy floppy from F. A busy floppy
// where nothing opens under the password is refused with nothing written,
// but for a placement cut off before its first sector below the top track:
// there nothing opens under any password, and the capture, if it is this
// floppy's encryption under the key, proves the key (nothing to restore).
// Sector 0 is moved in steps (MoveBootSector) so that every byte-prefix
// mix of each write reads as the mark before it or after it, never as a
// plain-looking sector; the rebuild writes the small volume's total under
// the mark first and takes the mark off last.
//
// A capture belongs to a floppy placing from capture N when the capture
// (N) agrees with the floppy on both sides of the placement's frontier:
// the floppy's sectors 1 to P, encrypted, equal the capture's, and its
// image sectors from Q + 114 up equal the capture's sectors from Q, with
// at most a window of placement transfers (six tracks, any of them lost or
// torn) between: Q + 114 <= P + 109. Or P is
// 2764 (nothing placed below sector 2765), or Q is 1 and the image opens
// (the whole image placed). A capture of another floppy, or of this one
// before it was changed, fails on one side.
//
// A boot sector that states 115 sectors is written only once placement is
// complete and is given 2880 again before restoring writes its first
// sector, so there the FAT-head test alone decides and no scan is needed.
// A boot sector that cannot be read (a write to it cut off leaves a bad
// sector on a real floppy) states nothing, and neither does one that reads
// but describes no FAT volume (stray bytes over sector 0), or holds the
// start of the standard boot sector that restoring writes in place of such
// a one but not its boot code and the rest (that write torn on an image,
// which leaves the old bytes behind the new): the scan
// decides alone, and where it finds the image or restored sectors, restoring
// puts a standard boot sector in its place. A plain floppy's boot sector is never
// judged: nothing opens there.
//
// The FAT-head test. Captured sectors 1 and 10, the first sectors of the
// two FATs, both begin with the FAT head F0 FF FF (securing requires it),
// and on a sound disk they are equal. Decrypted from image sectors 115 and
// 124, a head "opens" when its three bytes come out as the FAT head. The
// image opens when
//   (a) both heads open, or
//   (b) one head opens, and the two decrypted sectors are equal from their
//       byte 4 to their byte 511.
// One damaged image byte at stream position q spoils the plaintext at q and
// q + 1 only. It can spoil at most one head (the heads lie 4,605 bytes
// apart), and where it spoils one, the bytes it spoils lie in the first
// four of sector 1 or 10 (q = 0 to 2, or q = 4,607 to 4,610): (b) holds.
// Anywhere else, (a) holds. So one damaged byte never makes the right
// password look wrong.
// The odds of a wrong password passing. A wrong password gives key bytes
// that differ from the right ones by some D; a decrypted byte at position p
// is then the right plaintext XOR D[p], whatever the disk holds. Taking the
// bytes of D as independent and uniform:
//   (a) needs D zero at six positions: 2^-48;
//   (b) needs D[p] = D[p + 4608] for the 508 pairs from byte 4 on, with or
//       without a head: at most 2^-(8 x 508) = 2^-4064.
// In all at most 2^-48 + 2^-4064, below 2^-47.9, within the 2^-40 that is
// allowed. The bound of (b) leaves its head out on purpose: the first key
// bytes of two similar passwords can coincide (the schedule starts every
// key alike), and a transposed pair of characters was measured to open
// head 1 alone; the 508 pairs that (b) compares lie far from that start and
// were measured to agree no more often than chance (at most 10 of 512 in
// 1,725 pairs of a password and its typo).
// On a floppy that holds no image (a plain one, two equal empty sectors at
// 115 and 124 included), a decrypted byte is the disk's bytes XOR the key
// byte, and the same count holds with the key's own bytes in place of D
// (measured: at most 5 of the 508 pairs equal in 120 keys, passwords of 1,
// 2, 3 and 8 characters among them, whose first stage repeats every 4,608
// bytes).
#ifndef VAULTIX_STATE_H
#define VAULTIX_STATE_H

#include <stdint.h>

// (Reads that report success but never reach the floppy, on a system
// without direct disk access, tell nothing: ReadBootSector ends the run.)
enum FloppyState {
    // No image opens under the password: a plain floppy, a floppy secured
    // or half restored under another password.
    FloppyPlain,
    // The boot sector states 115 sectors and the image opens: secured, or
    // its system area, wipe or copy not finished. Restoring starts at 1.
    FloppySecured,
    // The boot sector states 115 sectors and the image does not open.
    FloppySecuredOtherPassword,
    // 2880 sectors stated, nothing restored, the whole image in place:
    // a restore cut off before its first sector write. Restoring starts at 1.
    FloppyImageWhole,
    // Sectors 1 to Frontier hold the original, every image above intact:
    // a restore cut off, or a placement cut off between whole transfers.
    FloppyRestoring,
    // Sectors 1 to 2764 hold the original: restored (Frontier 2764).
    FloppyRestored,
    // A placement transfer cut off inside: securing finishes it from its
    // capture file; restoring must not touch it.
    FloppyTornPlacement
};

// The forward scan, fed one sector at a time in ascending order by whoever
// reads the floppy: the capture of securing does it on the way, the whole
// reading above on its own.
struct ForwardScan {
    uint16_t highest;    // m, 0 while no sector matched
    uint16_t runFirst;   // the first sector of the run of matches ending at m
    uint16_t firstRunEnd; // the last sector of the run from sector 1, 0 if 1 did not match
    // The last sector of the highest run at least 96 long, 0 if none: under
    // a placing mark, the frontier of a torn placement (after the torn
    // track's unwritten sectors a short run of chance matches can follow,
    // where the chain byte before one happens to agree).
    uint16_t longRunEnd;
    // The lowest match (0 while none), the highest match less than 114
    // above it, and the first sector of the run that sector 114 ends when
    // it matches (0 when it does not): the restoring mark's rule.
    uint16_t lowest;
    uint16_t lowReachEnd;
    uint16_t runAtStubEnd;
    // The first run of non-matches above the lowest match, closed by a
    // match less than 114 above the lowest, whose last sector s has no
    // placement transfer ending at s + 114: its first sector and the match
    // that closes it (both 0 while there is none). The placing mark's rule.
    uint16_t oddGapFirst;
    uint16_t oddGapClose;
};
// What the I/O code reads of a floppy, all that the decider takes.
enum BusyMark { NotBusy, BusyPlacing, BusyRestoring, ForeignMark, BusyRebuilding };
enum SmallVolume { SmallVolumeUnread, SmallVolumeFinished, SmallVolumeUnfinished };
struct FloppyEvidence {
    // The mark of sector 0 (NotBusy where it carries none or states
    // nothing) and the capture it names.
    BusyMark mark;
    uint8_t captureNumber;
    // BootUnreadable or BootDamaged where sector 0 states nothing, else 0.
    uint8_t bootLost;
    // The total that sector 0 states; 0 where it states nothing or carries
    // a mark (a torn write may have changed it).
    uint16_t total;
    // The FAT-head test on the image's foot.
    uint8_t fatHeadsOpen;
    // The forward scan (empty where the floppy was not scanned).
    ForwardScan scan;
    // The capture that the mark names, where it was compared: P and Q of
    // its agreement with the floppy, and whether its first track is the
    // floppy's image foot.
    uint8_t captureCompared;
    uint16_t capturePrefixEnd;
    uint16_t captureSuffixFirst;
    uint8_t captureFirstTrackEqual;
    // The small volume's files: the wipe file gone and the copy whole with
    // its flag saying restoring (SecuredAndFinished reads them).
    SmallVolume smallVolume;
};

enum { BootUnreadable = 1, BootDamaged = 2 };

struct FloppyStatus {
    FloppyState state;
    // The last sector known to hold the original (FloppyRestoring,
    // FloppyRestored), or the last below the transfer that was cut off
    // (FloppyTornPlacement); 0 otherwise.
    uint16_t frontier;
    // The total sector count that the boot sector states; 0 when sector 0
    // could not be read.
    uint16_t totalSectors;
    // Non-zero when every image sector, 115 to 2878, is intact (secured,
    // nothing restored yet, or restored no further than sector 114 with
    // no torn sector above): securing then finishes by redoing the system
    // area, the wipe and the copy.
    uint8_t imageWhole;
    // BootUnreadable or BootDamaged when sector 0 states nothing: the state
    // is the scan's alone, and restoring, where it goes on
    // (FloppyImageWhole, FloppyRestoring, FloppyRestored), writes a
    // standard boot sector there first. 0 for a boot sector that is sound.
    uint8_t bootLost;
    // The busy mark of sector 0 (BusyMarkOf), and for a floppy cut off
    // placing, the number of its capture and whether that capture belongs
    // to the floppy (read under the password).
    uint8_t busy;
    uint8_t captureNumber;
    uint8_t captureBelongs;
    // FloppySecured with its wipe and copy done (read where the evidence
    // holds the small volume's files).
    uint8_t finished;
    // What the state was decided from.
    FloppyEvidence evidence;
};

// ---------------------------------------------------------------- busy mark
// The mark of a boot sector; for BusyPlacing and BusyRebuilding,
// *captureNumber names the capture (1 to LastCaptureNumber, or
// NoCaptureNumber), 0 otherwise.
BusyMark BusyMarkOf(const uint8_t* bootSector, uint8_t* captureNumber);
// Non-zero for the marks of a floppy rewritten in place.
int IsBusyMark(BusyMark mark);
// The capture number that sector 0 still names after the system area is
// written and the mark's FAT size is back (2N, 09), 0 for any other sector.
uint8_t WrittenSystemAreaCapture(const uint8_t* bootSector);
// Non-zero when a boot sector states the standard parameters that securing
// requires, the total and bytes per sector aside: only such a sector can
// carry the mark.
int HoldsStandardFields(const uint8_t* bootSector);
// Puts a mark into a boot sector (NotBusy: bytes per sector 512 again).
void SetBusyMark(uint8_t* bootSector, BusyMark mark, uint8_t captureNumber);
// Ends a run that refuses a busy floppy, with nothing written: the first
// sentence says what was cut off, the rest names the program that finishes
// it and the password.
[[noreturn]] void RefuseBusyFloppy(const char* cutOff, const char* program, char driveLetter);
// Writes sector 0 through the BIOS and makes it durable; 0 on success.
int WriteBootSectorDurably(uint8_t drive, const uint8_t* bootSector);
// Moves sector 0 (now as in `current`) to `target` in durable steps whose
// torn mixes all read as a mark before or after (see above); current ends
// as target. 0 on success.
int MoveBootSector(uint8_t drive, uint8_t* current, const uint8_t* target);

// ---------------------------------------------------------------- whole reading
// Reads the state of the floppy in the drive (0 = A:, 1 = B:) under the key
// in KeyBuffer (DeriveKey has run). Reads sector 0 first; where it states
// 115 sectors, reads only image sectors 115 to 132, otherwise the whole
// floppy once more (the forward scan: sectors 1 to 2878 once each, a track
// at a time, then each match the rules rest on again, once), through the BIOS
// where sector 0 could not be read (DOS then knows no volume on the
// floppy). Uses SectorBuffer and the stream state; writes nothing. A read
// that fails ends the run through the retry prompt's messages. This is the
// reading for a run that has nothing else to read the floppy for
// (restoring, a status report).
void ReadFloppyState(uint8_t drive, FloppyStatus* status);
// The same under the typed password (PasswordBuffer; DeriveKey runs here),
// and where no image opens under it, once more under the password as the
// entry of earlier versions stored it, only when that differs from the
// typed one (DeriveKey runs again then). Uses PasswordCopy.
void ReadFloppyStateUnderEitherKey(uint8_t drive, FloppyStatus* status);

// ---------------------------------------------------------------- another build
// The key is the password together with the two initial chain values, the
// key schedule's and the stream's, which each build of the format fixes for
// itself. Where no image opens under the password with this build's values
// (the state read FloppySecuredOtherPassword or FloppyPlain), restoring
// tries the password under each of the 256 schedule values, this build's
// first. For each key, the stream's value is solved from the FAT head: the
// first image byte decrypts to the media byte 0xF0. A key opens the floppy
// when
// 1. the five other FAT-head bytes (1 and 2 of sector 1, 0 to 2 of sector
//    10) decrypt to FF FF F0 FF FF, none of which meets the stream's value;
// 2. the whole of sectors 1 to 32 then decrypts to a FAT12 system area:
//    both heads, the two FAT copies equal byte for byte, every root entry
//    of a possible shape;
// 3. the state read under it is not FloppySecuredOtherPassword or
//    FloppyPlain.
// The odds that a wrong password passes. Under a wrong key each decrypted
// byte is as good as random: step 1 passes with 2^-40 per key, so one of the
// 256 keys with at most 256 x 2^-40 = 2^-32 (1 in 4.3 billion), against
// 2^-48 for this build's own six-byte test alone; step 2 then asks 4,608 FAT
// bytes to repeat their copy, 2^-36,864 more. A wrong password is still told
// as one, with odds of 1 in 2^36,000 and more of being taken for right.
// A floppy whose restoring was cut off above sector 114 has lost the image
// of its FAT heads, and with it the only byte that tells the stream's value,
// which the rest of the image does not need. Where sector 0 states the
// whole disk, the forward scan then runs under all 256 keys side by side,
// in one read of the floppy, where the platform gives the memory for them
// (8.3 MB: Linux; not DOS, where such a floppy opens only under this
// build's values). A key opens it when its scan shows the run of restored
// sectors that restoring leaves (at least 113 whole sectors of 512 bytes
// encrypting to their images: 256 x 2^-462,000 for a wrong password) and
// the restored sectors 1 to 32 hold a FAT12 system area.
//
// Under the key in KeyBuffer (this build's schedule value): where the FAT
// heads of the image open beyond their first byte but that byte does not
// open under StreamChainValue, and sectors 1 to 32 decrypt as FAT12 under
// the stream's value solved from it, sets StreamChainValue to that value
// and gives non-zero. A damaged first image byte does not pass for another
// value: it spoils the second plaintext byte as well. Uses SectorBuffer;
// writes nothing. Restoring asks this once the state opened under this
// build's values, and reads the state again where it gives non-zero, so
// that a floppy whose stream value alone differs is not taken for one whose
// first FAT head is damaged.
int SolveStreamValue(uint8_t drive);

// Tries the password (typed: PasswordBuffer's 31 bytes as typed) under
// the other values: 1 when a key opened the floppy by its FAT heads, 2 when
// by the scan (the stream's value is then not known, and this build's
// stays), 0 when none did. A key that opened is left in KeyBuffer, its
// values in ScheduleChainValue and StreamChainValue and the state read
// under it in status; otherwise this build's values again and status as it
// was. Clears PasswordBuffer. Uses SectorBuffer; writes nothing.
int OpenUnderAnotherBuild(uint8_t drive, const uint8_t* typed, FloppyStatus* status);

// ---------------------------------------------------------------- pieces
// Reads sector 0 into the 512 bytes at sector; 0 on success. A read that
// reports success but leaves two different fill patterns untouched is made
// again through the BIOS; where that reads the sector, the rest of the run
// transfers through the BIOS (TransferThroughBios) and keeps the floppy's
// files itself (DosViewBypassed). Where the BIOS fails too, the run ends
// with UnreadableMessage: the system gives no direct disk access.
int ReadBootSector(uint8_t drive, uint8_t* sector);
extern const char UnreadableMessage[];
// The refusal of a floppy cut off placing where nothing opens under the
// password: another password, or (cut off by a build that put the mark on
// before the top track) nothing placed that could prove one. No program
// takes the mark off on such a guess; recovery gives the floppy back.
extern const char PlacingNothingOpens[];
// A success line's check that failed: what was read back is not what the
// run claims.
extern const char ReadBackFailed[];
// The 16-bit total sector count at its place in a boot sector.
uint16_t BootTotalOf(const uint8_t* bootSector);

// The fields of bytes 11 to 23 that every floppy securing takes states,
// the total and the mark's two bytes included: a secured floppy whose
// sector 0 holds another value there was damaged, and the required value
// goes back. Puts them into the sector (the total as given, no mark) and
// gives one bit per field it changed (MendedFieldNames names them).
enum { MendedFieldCount = 8 };
uint8_t MendStandardFields(uint8_t* bootSector, uint16_t total);
// The same bits, the sector left as it is: 0 where every field holds its
// required value.
uint8_t StandardFieldsDiffering(const uint8_t* bootSector, uint16_t total);
// Field i of those (MendedFieldNames' order) as a boot sector states it, and
// the value every securing requires there.
uint16_t StandardFieldValue(const uint8_t* bootSector, uint8_t i);
uint16_t RequiredFieldValue(uint8_t i, uint16_t total);
extern const char* const MendedFieldNames[MendedFieldCount];
// Non-zero when sector 0, read back through the BIOS into the 512 bytes at
// sector, describes the 1.44MB FAT12 volume that a finished run leaves,
// stating `total` sectors, with no mark: what "Disk restored." and "The
// disk is secure." claim of it.
int BootSectorAsClaimed(uint8_t drive, uint16_t total, uint8_t* sector);

// Non-zero when image sectors 115 and 124 (at image and image + 9 x 512,
// with the last byte of sector 123 just before the second) open under
// KeyBuffer by the FAT-head test above. Takes the first 10 image sectors,
// 115 to 124, in order.
enum { FatHeadSectors = 10 };
int FatHeadsOpen(const uint8_t* imageSectors115To124);

void StartForwardScan(ForwardScan* scan);
void NoteForwardSector(ForwardScan* scan, uint16_t sector, int matches);

// ---------------------------------------------------------------- the decider
// The one place where a floppy's state is decided, from the evidence that
// the I/O code reads (FloppyEvidence); securing, restoring, the status
// report, the other-build search and recovery all ask it. The rows, in the
// order they are tried, the first that holds deciding:
// | evidence                                   | state (frontier F)                  |
// |--------------------------------------------|-------------------------------------|
// | restoring mark                             | the restoring rule below (F)        |
// | rebuilding mark                            | image whole when the FAT heads      |
// |                                            | open, else nothing opens            |
// | placing mark, the capture's prefix reaching| restored (2764): nothing below the  |
// | 2764 (this floppy's encryption, all of it) | top track was placed                |
// | placing mark, FAT heads open, sector 1 not | image whole: an earlier build's     |
// | matching                                   | rebuild under the placing mark      |
// | placing mark, lowest match 120 or above    | the windowed placing rule below     |
// | placing mark                               | the single-transfer rule (the scan's|
// |                                            | rows, a tear's F its long run's end)|
// | no mark, 115 sectors stated                | secured when the FAT heads open     |
// |                                            | (finished by its small volume's     |
// |                                            | files), else another password       |
// | anything else                              | the scan's rows (the header above)  |
// The capture that a placing mark names belongs to the floppy by its
// agreement (above); the one a rebuilding mark names, by its first track.
void DecideFloppy(const FloppyEvidence* evidence, FloppyStatus* status);
// Evidence of nothing read: no mark, no total, an empty scan.
void StartEvidence(FloppyEvidence* evidence);

// A floppy whose mark says restoring cut off: restoring makes its writes
// durable after every transfer up to sector 125 (the track of sectors 108
// to 125 written as 108 to 114 and 115 to 125) and after at most six
// transfers above, so that at most 113 sectors were in flight, any of them
// lost and the newest kept one torn. F is the scan's frontier:
// | highest match below the lowest + 114, m | F                           |
// |-----------------------------------------|-----------------------------|
// | above 114                               | m                           |
// | 114, its run starting at 12 or below    | 114                         |
// | otherwise                               | the end of the run from 1   |
// Above sector 114, a lost sector g leaves the image of g - 114 there, and
// every sector below g holds its original: the match at g - 114 (114 or
// more below any match past g) bars a match that follows g by a chain come
// right again. Below 115, only sectors of the small volume were in flight:
// every image is intact and the run from sector 1 holds the original.
// With no match, or F 0, the FAT-head test tells a whole image from a
// plain floppy; the image is whole where every sector 1 to 114 matches.

// Placement's transfers, from the top down (PlaceImage): each one a track,
// or what of it lies in the image area, but the track that holds 2764 and
// 2765, which is written as 2765 to 2771, then 2754 to 2764. Its writes are
// made durable after the top track, after 2765 to 2771, after every
// transfer that ends at PlaceAloneLast (233) or below and the one that
// begins just above it, and else after every PlaceWritesPerSync (6)
// transfers: at most 108 sectors in flight, whole transfers of them lost
// and the newest kept one torn.
// The first sector of the transfer that ends at `last`.
uint16_t PlacementTransferFirst(uint16_t last);
// Non-zero when placement makes its writes durable after the transfer
// first to last; *unsynced counts the transfers since the last point.
int PlacementSyncsAfter(uint16_t first, uint16_t last, uint8_t* unsynced);
// Non-zero when a placement transfer ends at the sector.
int IsPlacementTransferLast(uint16_t sector);


// A floppy whose mark says placing cut off, read without its capture.
// Placement has written nothing below sector 115 yet, so sectors 1 to 114
// hold the original, and the chain of the scan is right up to the lowest
// sector X that does not hold its original (a placed or torn one); a match
// proves its own sector and image whatever lies below it. Let l be the
// lowest match (its image, at l + 114, is the lowest whole image) and m the
// highest match less than 114 above it:
// | l                   | F                                                    |
// |---------------------|------------------------------------------------------|
// | none                | the single-transfer rule (the capture decides)       |
// | below 120           | the single-transfer rule: only a transfer durable on |
// |                     | its own was in flight                                |
// | above 2651          | 2764: nothing below 2765 was written                 |
// | an odd gap below m  | the sector below the odd gap                         |
// | otherwise           | m                                                    |
// Why. Every transfer lost, and the part of the torn one above its tear,
// leaves non-matches that end where a transfer's image ends, 114 below it.
// Where the newest kept transfer is torn in its first sector, X is that
// sector, which lies on a track's start: the match at X - 1 always holds
// (the image at X + 113 is durable), and above X either nothing matches
// (the chain stays wrong over the original sectors that follow) or, where
// the torn bytes XOR to the original's, the chain is right again and
// everything matches up to l + 113: the lone non-match at X is the odd gap.
// Otherwise X is the lowest whole image, l + 114, and m is l + 113.
// scripts/placement-rules-sim.py tries every cut state of these transfers.

// ---------------------------------------------------------------- secured and finished
// Whether a floppy is secured, and whether its securing is finished, decided
// here for securing, restoring and the status report alike. Secured: the
// boot sector states the small volume (without the password, the only sign),
// and under the password the image opens (FloppySecured). Finished, besides:
// the wipe's file is gone and the restoring copy is whole, its flag, written
// last, saying restoring. A finished copy is the DOS program (MZ, its flag at
// CopyFlagOffset) or, on a floppy that an earlier Linux build secured, the
// Linux program (ELF, its flag at ElfCopyFlagOffset), which is left as it is.
int BootStatesSecured(const uint8_t* bootSector);
// Non-zero when the status, read under the password, is FloppySecured and
// the floppy in the drive (the letter as typed) is finished; reads its small
// volume through the file services.
int SecuredAndFinished(FloppyStatus* status, char driveLetter);

// ---------------------------------------------------------------- the status report
// What the status report tells of a floppy (report.cpp): the state and what
// follows it, as texts; the program that finishes a floppy left half done,
// or 0; and for such a floppy the last sector that holds the original (0
// when none does or it is not known), with its share of the captured range
// in whole percent.
struct FloppyReport {
    const char* state;
    const char* more;
    // ", its boot sector damaged" or "... unreadable" where restoring would
    // put a standard boot sector in its place, "" otherwise.
    const char* bootNote;
    const char* finisher;
    uint16_t frontier;
    uint8_t percent;
    // For a floppy whose sector 0 carries the busy mark: non-zero, and for
    // a placement cut off, whether its capture file is there ("there" or
    // "not there"; 0 for a restore).
    uint8_t busy;
    const char* capture;
};
// Reads the floppy in the drive (the letter as typed) for the report and
// writes nothing: with password, asks for it and reads the state under it;
// without, tells what the boot sector alone shows. A floppy that cannot be
// read ends the run with its message.
void ReadFloppyReport(char driveLetter, int password, FloppyReport* report);

#endif
