// PlaceImage: the enciphered capture written to the ImageArea, then shredded.
#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"

// The transfer buffer takes the key's storage, which the capture no longer
// needs.
static uint8_t* const TransferBuffer = KeyBuffer;

static void PlaceBlock(FileStream* capture, uint8_t drive, uint32_t placed, uint16_t count) {
    uint32_t bytes = (uint32_t)count * SectorSize;
    if (ReadStream(capture, TransferBuffer, bytes) != bytes)
        ExitWithMessage("\r\n Error reading from C: drive!\r\n", 1);
    if (placed == 0) {
        // From here until the restoring copy is verified an interruption could
        // only leave a disk that nothing restores; and until the last block is
        // written, the capture file alone holds what the floppy held.
        HoldBreak(1);
        CaptureKept = 1;
    }
    GuardedTransfer(TransferWrite, drive, ImageFirst + placed, count, TransferBuffer);
}

void PlaceImage(uint8_t drive) {
    FileStream* capture = OpenStream(CapturePath, "rb");
    if (capture == 0)
        ExitWithMessage("\r\n Error opening file on drive C: .\r\n", 1);
    if (SetStreamBuffer(capture, StreamBuffer, StreamBufferSize) != 0)
        ExitWithMessage("\r\n Error creating buffer!\r\n", 1);
    BreakCheckingOff();
    PrintStandard("\n\n Now securing disk with encrypted data...\n");
    uint32_t placed = 0;
    for (uint16_t block = 0; block < PlaceBlocks; ++block) {
        PrintProgress(placed, CapturedSectors);
        PlaceBlock(capture, drive, placed, PlaceBlockSectors);
        placed += PlaceBlockSectors;
    }
    PlaceBlock(capture, drive, placed, PlaceTailSectors);
    CaptureKept = 0;
    PrintProgress(CapturedSectors, CapturedSectors);
    CloseStream(capture);
    CloseAllStreams();
    ShredFile(CapturePath);
}
