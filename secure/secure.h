// The phases of securing a floppy, in the order SecureDisk runs them.
#ifndef VAULTIX_SECURE_H
#define VAULTIX_SECURE_H

#include <stdint.h>

// Names the capture file in TempName and CapturePath by its number, which
// PlacingCapture keeps (0 for a number that a busy mark cannot name).
void NameCapture(uint16_t number);
extern uint8_t PlacingCapture;
// Takes the capture that a busy floppy's mark names, found to belong to
// it, as this run's: PlaceImage goes over the floppy from it.
void ResumeFromCapture(uint8_t number);
// Shreds any capture file that is the image on the floppy in the drive:
// one left by a run cut off just after its busy mark went.
void ShredCaptureOfImage(uint8_t drive);
// Shreds this run's capture, once the busy mark is off the floppy.
void ShredPlacedCapture();
// Looks in C: for the capture file of a run cut off while it placed the
// image on this floppy, under the key in KeyBuffer. Non-zero when found:
// TempName names it, and PlaceImage goes on from it.
int FindEarlierCapture(uint8_t drive);
// Shreds the capture files of runs of this floppy and password cut off
// before they placed anything (killed while capturing, too): those equal
// to this run's capture, or a prefix of it.
void DropUnplacedCapture();
// Writes the capture file to the ImageArea from the top down, one track a
// transfer, each durable before the next; the file stays.
void PlaceImage(uint8_t drive);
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
// Writes the restoring copy of the program to the floppy and verifies it.
void CopyProgramToFloppy(char driveLetter, const char* programPath);
[[noreturn]] void FinishSecuring(uint8_t drive);

#endif
