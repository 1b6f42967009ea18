// The guarded sector transfer: one DOS absolute or BIOS transfer with a
// single retry that the user grants after a failure.
#include "disk/disk.h"
#include "frame/frame.h"
#include "platform/platform.h"

uint8_t TransferThroughBios;
uint16_t TransferPrompts;

int PerformTransfer(TransferDirection direction, uint8_t drive, uint32_t firstSector,
                    uint16_t count, uint8_t* buffer) {
    if (direction == TransferRead) {
        if (TransferThroughBios)
            return BiosReadSectors(drive, (uint16_t)firstSector, count, buffer);
        return AbsoluteRead(drive, count, firstSector, buffer);
    }
    // A write that fails may still have reached the disk.
    FloppyChanged = (char)('A' + drive);
    if (TransferThroughBios)
        return BiosWriteSectors(drive, (uint16_t)firstSector, count, buffer);
    return AbsoluteWrite(drive, count, firstSector, buffer);
}

// A key code 0 announces a function or cursor key whose scan code follows:
// the two codes are one key press, and the scan code is never an answer.
static uint8_t ReadWholeKey() {
    uint8_t key = ReadKey();
    if (key == 0 && !KeyInputEnded())
        ReadKey();
    return key;
}

void GuardedTransfer(TransferDirection direction, uint8_t drive, uint32_t firstSector,
                     uint16_t count, uint8_t* buffer) {
    if (PerformTransfer(direction, drive, firstSector, count, buffer) == 0)
        return;
    const int reading = direction == TransferRead;
    // A key typed during the long loop before the failure is no answer; one
    // typed once the prompt is on the screen is.
    while (KeyWaiting())
        ReadWholeKey();
    ++TransferPrompts;
    SetTextColour(ColourYellow);
    PrintText(reading ? "\r\n\r\n Error reading disk, disk not ready, or other error."
                         : "\r\n\r\n Error writing disk, disk not ready, or other error.");
    PrintText("\r\n Press R to retry, A to abort.\r\n\r\n");
    SetTextColour(ColourLightGrey);
    const char* failed = reading ? "\r\n Error reading disk!\r\n" : "\r\n Error writing disk!\r\n";
    // Only R, r, A and a answer; at the end of input ReadKey gives 'A'. A
    // failed transfer is never taken as done, so other keys are ignored.
    for (;;) {
        uint8_t key = ReadWholeKey();
        if (key == 'R' || key == 'r') {
            if (BiosReset(drive) != 0)
                ExitWithMessage("\r\n Error reading disk!\r\n", 1);
            if (PerformTransfer(direction, drive, firstSector, count, buffer) == 0)
                return;
            ExitWithMessage(failed, 1);
        }
        if (key == 'A' || key == 'a')
            ExitWithMessage(failed, 1);
    }
}

void WriteDurably(uint8_t drive, uint32_t firstSector, uint16_t count, uint8_t* buffer) {
    GuardedTransfer(TransferWrite, drive, firstSector, count, buffer);
    if (SyncDisk(drive) != 0)
        ExitWithMessage("\r\n Error writing disk!\r\n", 1);
}
