// The colour console printer on the controlling terminal, and standard
// output as a text stream.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix.h"

static int Console = -1;
static int ConsoleSequences;
static uint8_t CurrentColour = ColourLightGrey;
static int CursorHidden;

static void WriteAll(int fd, const char* text, size_t length) {
    while (length != 0) {
        ssize_t done = write(fd, text, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;
        text += done;
        length -= (size_t)done;
    }
}

int ConsoleDescriptor() {
    if (Console < 0) {
        Console = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Console < 0)
            Console = 2;
        // NO_COLOR asks for plain text: no sequences of any kind.
        const char* noColour = getenv("NO_COLOR");
        ConsoleSequences = isatty(Console) && (noColour == 0 || noColour[0] == 0);
    }
    return Console;
}

int ConsoleTakesSequences() {
    ConsoleDescriptor();
    return ConsoleSequences;
}

static void WriteConsole(const char* text, size_t length) {
    WriteAll(ConsoleDescriptor(), text, length);
}

static size_t TextLength(const char* text) {
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

// The palette's order of red, green and blue differs from the terminal's.
static const uint8_t AnsiOfPalette[8] = {0, 4, 2, 6, 1, 5, 3, 7};

static void EmitColour(uint8_t colour) {
    if (!ConsoleSequences)
        return;
    char sequence[8] = "\x1b[39m";
    if (colour != ColourLightGrey) {
        unsigned code = (colour & 8 ? 90 : 30) + AnsiOfPalette[colour & 7];
        sequence[2] = (char)('0' + code / 10);
        sequence[3] = (char)('0' + code % 10);
    }
    WriteConsole(sequence, 5);
}

void SetTextColour(uint8_t colour) {
    ConsoleDescriptor();
    CurrentColour = colour & 15;
    EmitColour(CurrentColour);
}

void ConsolePrint(const char* text) {
    WriteConsole(text, TextLength(text));
}

void ConsolePutChar(char c) {
    WriteConsole(&c, 1);
}

static const char HideSequence[] = "\x1b[?25l";
static const char ShowSequence[] = "\x1b[?25h";

void HideCursor() {
    CursorHidden = 1;
    if (ConsoleTakesSequences())
        WriteConsole(HideSequence, sizeof HideSequence - 1);
}

void ShowCursor() {
    CursorHidden = 0;
    if (ConsoleTakesSequences())
        WriteConsole(ShowSequence, sizeof ShowSequence - 1);
}

void ResetConsoleLook() {
    if (Console < 0 || !ConsoleSequences)
        return;
    WriteAll(Console, "\x1b[39m", 5);
    WriteAll(Console, ShowSequence, sizeof ShowSequence - 1);
}

void RepaintConsoleLook() {
    if (Console < 0 || !ConsoleSequences)
        return;
    EmitColour(CurrentColour);
    if (CursorHidden)
        WriteAll(Console, HideSequence, sizeof HideSequence - 1);
}

// ---------------------------------------------------------------- standard output
enum { StandardBlock = 512 };
static char StandardBuffer[StandardBlock];
static size_t StandardHeld;
static int StandardIsTerminal = -1;

void FlushStandardOutput() {
    WriteAll(1, StandardBuffer, StandardHeld);
    StandardHeld = 0;
}

static void PutStandard(char c) {
    StandardBuffer[StandardHeld++] = c;
    if (StandardHeld == StandardBlock)
        FlushStandardOutput();
}

void WriteStandardOutput(const char* text, size_t length) {
    NoticeBreak();
    if (StandardIsTerminal < 0)
        StandardIsTerminal = isatty(1);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n')
            PutStandard('\r');
        PutStandard(text[i]);
    }
    if (StandardIsTerminal)
        FlushStandardOutput();
}
