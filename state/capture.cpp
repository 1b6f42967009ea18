// The capture files in the root of C:, as a busy mark names them: their
// names by number, their kind by length, and the walk over them.
// Calls frame/ (the names it sets) and disk/layout.h.
#include "state/state.h"

#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"

uint8_t PlacingCapture;

void NameCapture(uint16_t number) {
    PlacingCapture = number <= LastCaptureNumber ? (uint8_t)number : 0;
    memcpy(TempName, "TMP", 3);
    size_t length = 3 + FormatDecimal(TempName + 3, number);
    memcpy(TempName + length, ".$$$", 5);
    memcpy(CapturePath, "C:\\", 3);
    memcpy(CapturePath + 3, TempName, length + 5);
}

void ForgetCaptureName() {
    TempName[0] = 0;
    CapturePath[3] = 0;
}

CaptureKind CaptureKindOf(FileStream* file) {
    if (SeekStream(file, 0, SeekFromEnd) != 0)
        return NoCapture;
    int32_t length = StreamPosition32(file);
    if (length == (int32_t)ImageBytes)
        return CaptureUnplaced;
    return length == (int32_t)ImageBytes + 1 ? CapturePlacing : NoCapture;
}

// Capture files are numbered from 1 up; the walk ends at a long gap.
enum { CaptureNameGap = 16 };

FileStream* NextCaptureFile(uint16_t* number) {
    for (uint16_t missing = 0; missing < CaptureNameGap && *number < 0xFFFF; ++missing) {
        ++*number;
        NameCapture(*number);
        FileStream* file = OpenStream(CapturePath, "rb");
        if (file != 0)
            return file;
    }
    return 0;
}
