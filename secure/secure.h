// The phases of securing a floppy, in the order SecureDisk runs them.
// secure/ calls state/, disk/, cipher/ and frame/; entry/ calls it, and
// restore/ for the capture files that a cut-off securing leaves.
#ifndef VAULTIX_SECURE_H
#define VAULTIX_SECURE_H

#include <stdint.h>

// The securing procedure: checks, capture, placement, system area, wipe and
// copy; never returns.
[[noreturn]] void SecureDisk(char driveLetter);

// Removes capture file N where a run cut off while it shredded the file
// left it: nothing in it but the shredding's fill, or nothing at all.
void DropHalfShreddedCapture(uint8_t number);
// Records that placement from this run's capture begins.
void MarkCapturePlacing();
// Takes the capture that a busy floppy's mark names, found to belong to
// it, as this run's: PlaceImage goes over the floppy from it.
void ResumeFromCapture(uint8_t number);
// Shreds any capture file that is the image on the floppy in the drive:
// one left by a run cut off just after its busy mark went. bootSector:
// sector 0 as just read (it is read otherwise). Uses SectorBuffer.
void ShredCaptureOfImage(uint8_t drive, const uint8_t* bootSector = 0);
// Shreds this run's capture, once the busy mark is off the floppy.
void ShredPlacedCapture();
// Shreds what a run cut off while it shredded capture N left of it (the
// shred's fill alone), once the floppy's system area is written. Uses the
// first half of SectorBuffer.
void ShredCaptureRemnant(uint8_t number);
// Looks in C: for the capture file of a run cut off while it placed the
// image on this floppy, under the key in KeyBuffer. Non-zero when found:
// TempName names it, and PlaceImage goes on from it.
int FindEarlierCapture(uint8_t drive);
// Shreds the capture files of runs of this floppy and password cut off
// before they placed anything (killed while capturing, too): those equal
// to this run's capture, or a prefix of it.
void DropUnplacedCapture();
// From the first in-place write on: the busy mark of a placement, naming
// this run's capture (once per run; a floppy that carries a mark already
// keeps it).
void BeginInPlace(uint8_t drive, char driveLetter);
// From placement's first write on, a run stops only between two transfers,
// and its last message names the program that finishes the disk.
void HoldInPlace(char driveLetter);
// Writes the capture file to the ImageArea from the top down, one track a
// transfer. The top track, which lies in the free end of the disk, goes
// first and durable, then the capture's record of a placement begun, then
// the busy mark (BeginInPlace): a marked floppy always holds an image that
// proves the password. The file stays.
void PlaceImage(uint8_t drive, char driveLetter);
// Shrinks the volume to the StubVolume with empty FATs and root directory,
// and waits until the operating system sees the new volume.
void RebuildSystemArea(uint8_t drive);
// Non-zero when free-space figures are those of the freshly rebuilt
// StubVolume: its whole data area free, in clusters of one sector.
struct DiskFreeSpace;
int IsStubVolume(const DiskFreeSpace* space);
extern const char StubVolumeNotSeen[];
// Overwrites the StubVolume's free space four times through a file.
void WipeFreeSpace(uint8_t drive, char driveLetter);
// Writes the restoring copy of the program to the floppy, compares it with
// the program, sets its flag, and once every write is durable reads back
// that sector 0 states the small volume without a mark, that its two FATs
// agree and that the copy's entry, chain and head are the program's.
void CopyProgramToFloppy(char driveLetter, const char* programPath);
// Says the disk is secure: called once CopyProgramToFloppy has read it back.
[[noreturn]] void FinishSecuring();

#endif
