// Inside state/: the whole-floppy scans that the reading of the evidence
// (read.cpp) runs, and the run lengths that the scan and the decider share.
#ifndef VAULTIX_STATE_SCAN_H
#define VAULTIX_STATE_SCAN_H

#include <stdint.h>

#include "disk/layout.h"
#include "state/state.h"

// A run of matches this long cannot come from a torn placement transfer of
// two sectors or more; a torn restoring transfer with a half-written sector
// at the foot of the run leaves exactly this many.
enum { IntactRunSectors = ImageOffset - 1 };
// A placement transfer moves at most a track: torn, it leaves a run of at
// least this many.
enum { TornPlacementRunSectors = ImageOffset - SectorsPerTrack };

// How a capture file agrees with the floppy: P, the last sector of the run
// from 1 whose encryption equals the capture, and Q, the first captured
// sector from which every image sector equals the capture.
struct FileStream;
struct CaptureAgreement {
    FileStream* capture;  // 0: no capture compared
    uint16_t prefixEnd;   // P
    uint16_t suffixFirst; // Q
    uint8_t prefixBroken;
};

// The forward scan of sectors 1 to 2878 under the key in KeyBuffer, with
// the FAT-head test on the way: in one pass, or side by side where a
// capture is compared (agreement, else 0). byBios: read by place through
// the BIOS (sector 0 states no volume for DOS). Uses SectorBuffer.
void ScanFloppy(uint8_t drive, uint8_t byBios, ForwardScan* scan, int* fatHeadsOpen,
                CaptureAgreement* agreement);

#endif
