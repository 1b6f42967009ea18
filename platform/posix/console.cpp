// The colour console printer on the controlling terminal, and standard
// output as a text stream. Output that is no terminal gets plain "\n" line
// ends and no sequences, and the two channels keep the order of writing.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/hosted/hosted.h"

static int Console = -1;
static int ConsoleSequences;
static int ConsoleIsTerminal;
static int StandardIsTerminal = -1;
static uint8_t CurrentColour = ColourLightGrey;
static int CursorHidden;

// The first failed write of each channel: 0 while none, else its errno.
static int StandardFailure;
static int ConsoleFailure;

static int WriteAll(int fd, const char* text, size_t length) {
    while (length != 0) {
        ssize_t done = write(fd, text, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return done < 0 ? errno : EIO;
        text += done;
        length -= (size_t)done;
    }
    return 0;
}

// Standard error, where a terminal shows the console: 1 when the messages
// of a failure are to go there as well, since it is another file.
static int MirrorWanted() {
    static int wanted = -1;
    if (wanted < 0) {
        // Standard error is the console's terminal when it is this
        // session's controlling terminal, which the console opened.
        struct stat errors;
        wanted = ConsoleDescriptor() != 2 && fstat(2, &errors) == 0 &&
                 !(isatty(2) && tcgetsid(2) == getsid(0));
    }
    return wanted;
}

// The same text on standard error, in plain lines.
static void WriteMirror(const char* text, size_t length) {
    if (!ErrorsMirrorOn() || !MirrorWanted())
        return;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && text[i] != '\r')
            continue;
        int error = WriteAll(2, text + start, i - start);
        if (error != 0 && ConsoleFailure == 0)
            ConsoleFailure = error;
        start = i + 1;
    }
}

int ConsoleDescriptor() {
    if (Console < 0) {
        Console = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Console < 0)
            Console = 2;
        ConsoleIsTerminal = isatty(Console);
        // NO_COLOR asks for plain text, and a terminal that says it is dumb,
        // or says nothing, may not understand sequences: none of any kind.
        const char* noColour = getenv("NO_COLOR");
        const char* term = getenv("TERM");
        ConsoleSequences = ConsoleIsTerminal && (noColour == 0 || noColour[0] == 0) &&
                           term != 0 && term[0] != 0 && strcmp(term, "dumb") != 0;
    }
    return Console;
}

int ConsoleOnTerminal() {
    ConsoleDescriptor();
    return ConsoleIsTerminal;
}

int ConsoleTakesSequences() {
    ConsoleDescriptor();
    return ConsoleSequences;
}

// Characters put one at a time on a console that is no terminal (a file,
// a pipe) are held and written together, where each would cost a call of
// its own: the words of every message come that way. They go out before
// anything else is written, before every key read, transfer and file
// service, and at the end. A terminal gets each at once.
static char HeldText[512];
static size_t HeldLength;

void FlushConsoleText() {
    if (HeldLength == 0)
        return;
    size_t length = HeldLength;
    HeldLength = 0;
    PutConsoleText(HeldText, length);
}

void PutConsoleText(const char* text, size_t length) {
    int fd = ConsoleDescriptor();
    FlushConsoleText();
    // What standard output holds was written first.
    FlushStandardOutput();
    if (length == 0)
        return;
    int error = 0;
    if (ConsoleIsTerminal) {
        error = WriteAll(fd, text, length);
    } else {
        // Plain line ends: the carriage returns go.
        size_t start = 0;
        for (size_t i = 0; i <= length && error == 0; ++i) {
            if (i < length && text[i] != '\r')
                continue;
            error = WriteAll(fd, text + start, i - start);
            start = i + 1;
        }
    }
    if (error != 0 && ConsoleFailure == 0)
        ConsoleFailure = error;
    WriteMirror(text, length);
    NoteConsoleText(text, length, ConsoleIsTerminal);
}

// Sequences change no text: they leave the line where it was.
static void WriteSequence(const char* sequence, size_t length) {
    FlushConsoleText();
    FlushStandardOutput();
    WriteAll(ConsoleDescriptor(), sequence, length);
}

static void EmitColour(uint8_t colour) {
    if (!ConsoleSequences)
        return;
    char sequence[ColourSequenceLength + 1];
    ColourSequence(colour, sequence);
    WriteSequence(sequence, ColourSequenceLength);
}

void SetTextColour(uint8_t colour) {
    ConsoleDescriptor();
    CurrentColour = colour & 15;
    EmitColour(CurrentColour);
}

void ConsolePutChar(char c) {
    if (PutKeyFileEcho(c))
        return;
    ConsoleDescriptor();
    if (ConsoleIsTerminal) {
        PutConsoleText(&c, 1);
        return;
    }
    // Held after what standard output holds, which goes first.
    FlushStandardOutput();
    if (HeldLength == sizeof HeldText)
        FlushConsoleText();
    HeldText[HeldLength++] = c;
    if (c == '\n')
        FlushConsoleText();
}

static const char HideSequence[] = "\x1b[?25l";
static const char ShowSequence[] = "\x1b[?25h";

void HideCursor() {
    CursorHidden = 1;
    if (ConsoleTakesSequences())
        WriteSequence(HideSequence, sizeof HideSequence - 1);
}

void ShowCursor() {
    CursorHidden = 0;
    if (ConsoleTakesSequences())
        WriteSequence(ShowSequence, sizeof ShowSequence - 1);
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
const uint8_t HostLineEndsCrLf = 0;

int StandardOutputIsTerminal() {
    if (StandardIsTerminal < 0)
        StandardIsTerminal = isatty(1);
    return StandardIsTerminal;
}

void WriteStandardBytes(const char* bytes, size_t length) {
    int error = WriteAll(1, bytes, length);
    if (error != 0 && StandardFailure == 0)
        StandardFailure = error;
}

// ---------------------------------------------------------------- the last lines
int FinishOutput(uint8_t code) {
    // Standard output's last line is ended even after the console wrote.
    EndOutputLines(code, 1);
    // A channel that could not be written is told once, on the other.
    char note[160];
    if (StandardFailure != 0) {
        snprintf(note, sizeof note, "vaultix: standard output: %s\n", strerror(StandardFailure));
        if (WriteAll(ConsoleDescriptor(), note, strlen(note)) != 0 && ConsoleDescriptor() != 2)
            WriteAll(2, note, strlen(note));
    } else if (ConsoleFailure != 0) {
        snprintf(note, sizeof note, "vaultix: standard error: %s\n", strerror(ConsoleFailure));
        WriteAll(1, note, strlen(note));
    }
    return StandardFailure != 0 || ConsoleFailure != 0;
}
