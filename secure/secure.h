// The phases of securing a floppy, in the order SecureDisk runs them.
#ifndef VAULTIX_SECURE_H
#define VAULTIX_SECURE_H

#include <stdint.h>

// Names the capture file in TempName and CapturePath by its number.
void NameCapture(uint16_t number);
// Looks in C: for the capture file of a run cut off while it placed the
// image on this floppy, under the key in KeyBuffer. Non-zero when found:
// TempName names it, and PlaceImage goes on from it.
int FindEarlierCapture(uint8_t drive);
// Shreds the capture file of a run cut off before it placed anything, when
// FindEarlierCapture met one and it equals the capture of this run.
void DropUnplacedCapture();
// Writes the capture file to the ImageArea from the top down, one track a
// transfer, each durable before the next; then shreds the file.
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
