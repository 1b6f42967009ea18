// What both console printers build alike: the colour sequence for a VT
// terminal, and the exit note a failed run prints last.
#include <stdio.h>

#include "platform/platform.h"
#include "platform/hosted/hosted.h"

// The palette's order of red, green and blue is the DOS attributes' own; a
// VT terminal counts them the other way round.
static const uint8_t AnsiOfPalette[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void ColourSequence(uint8_t colour, char sequence[ColourSequenceLength + 1]) {
    static const char reset[] = "\x1b[39m";
    for (size_t i = 0; i < sizeof reset; ++i)
        sequence[i] = reset[i];
    if (colour != ColourLightGrey) {
        unsigned code = (colour & 8 ? 90 : 30) + AnsiOfPalette[colour & 7];
        sequence[2] = (char)('0' + code / 10);
        sequence[3] = (char)('0' + code % 10);
    }
}

static char ExitNote[ExitNoteSize];

void SetExitNote(const char* text) {
    snprintf(ExitNote, sizeof ExitNote, "%s", text);
}

void NoteFailure(const char* path, const char* reason) {
    snprintf(ExitNote, sizeof ExitNote, "vaultix: %s: %s", path, reason);
}

void ClearFailureNote() {
    ExitNote[0] = 0;
}

int FailureNoted() {
    return ExitNote[0] != 0;
}

const char* ExitNoteText() {
    return ExitNote;
}
