// Standard output as a text stream and the last lines of a run, alike for
// both console printers: the host writes the bytes (PutConsoleText,
// WriteStandardBytes) and tells what each channel is.
#include <string.h>

#include "platform/platform.h"
#include "platform/hosted/hosted.h"

// The last character each channel wrote, and which channel wrote last.
static char ConsoleLast = '\n';
static char StandardLast = '\n';
static int StandardWroteLast;
static int ErrorsMirrored;

void MirrorErrors(int on) {
    ErrorsMirrored = on;
}

int ErrorsMirrorOn() {
    return ErrorsMirrored;
}

void NoteConsoleText(const char* text, size_t length, int keepsReturns) {
    for (size_t i = length; i > 0; --i) {
        if (text[i - 1] == '\r' && !keepsReturns)
            continue;
        ConsoleLast = text[i - 1];
        StandardWroteLast = 0;
        break;
    }
}

void NoteConsoleEcho(char c) {
    ConsoleLast = c;
}

void ConsolePrint(const char* text) {
    PutConsoleText(text, strlen(text));
}

int PutKeyFileEcho(char c) {
    // No star stands for a password that nobody typed.
    const char* echo = c == '*' ? KeyFileEcho() : 0;
    if (echo == 0)
        return 0;
    PutConsoleText(echo, strlen(echo));
    return 1;
}

// ---------------------------------------------------------------- standard output
enum { StandardBlock = 512 };
static char StandardBuffer[StandardBlock];
static size_t StandardHeld;
// The last progress value written to a standard output that is no
// terminal, -1 when none since the last line of text.
static int LastProgress = -1;

void FlushStandardOutput() {
    size_t held = StandardHeld;
    StandardHeld = 0;
    WriteStandardBytes(StandardBuffer, held);
}

static void PutStandard(char c) {
    StandardBuffer[StandardHeld++] = c;
    if (StandardHeld == StandardBlock)
        FlushStandardOutput();
}

// A carriage return of its own goes only to a terminal, which can overwrite
// the line; a host whose text streams end lines in "\r\n" writes every "\n"
// so, else only a terminal gets the carriage return before it.
static void PutStandardText(const char* text, size_t length) {
    int terminal = StandardOutputIsTerminal();
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\r' &&
            (!terminal || (HostLineEndsCrLf && i + 1 < length && text[i + 1] == '\n')))
            continue;
        if (text[i] == '\n' && (terminal || HostLineEndsCrLf))
            PutStandard('\r');
        PutStandard(text[i]);
        StandardLast = text[i];
    }
    StandardWroteLast = 1;
}

// A text that ends in a carriage return without a line feed is a line that
// the next one overwrites: the progress line. Where nothing can be
// overwritten it becomes a whole line, at most one per ten per cent.
static void PutProgressLine(const char* text, size_t length) {
    size_t end;
    if (!ProgressLineDue(text, length, &LastProgress, &end))
        return;
    PutStandardText(text, end);
    PutStandardText("\n", 1);
}

void WriteStandardOutput(const char* text, size_t length) {
    NoticeBreak();
    FlushConsoleText();
    int terminal = StandardOutputIsTerminal();
    if (!terminal && length > 0 && text[length - 1] == '\r' &&
        memchr(text, '\n', length) == 0) {
        PutProgressLine(text, length);
        return;
    }
    if (memchr(text, '\n', length) != 0)
        LastProgress = -1;
    PutStandardText(text, length);
    if (terminal)
        FlushStandardOutput();
}

// ---------------------------------------------------------------- the last lines
// The last character on the console's screen: standard output shows there
// too when both are terminals.
static char ScreenLast() {
    int console = ConsoleOnTerminal();
    FlushConsoleText();
    int standard = StandardOutputIsTerminal();
    return console && standard && StandardWroteLast ? StandardLast : ConsoleLast;
}

// A note in the form "vaultix: path: reason", kept on one line for tools
// that read it.
void PrintConsoleLine(const char* text) {
    int mirrored = ErrorsMirrored;
    if (ScreenLast() != '\n')
        PutConsoleText("\r\n", 2);
    // The line itself goes to standard error as well.
    ErrorsMirrored = 1;
    PutConsoleText(text, strlen(text));
    PutConsoleText("\r\n", 2);
    ErrorsMirrored = mirrored;
}

void EndOutputLines(uint8_t code, int afterConsole) {
    if (code != 0 && FailureNoted())
        PrintConsoleLine(ExitNoteText());
    // The shell's prompt never joins the last message.
    if (ScreenLast() != '\n')
        PutConsoleText("\r\n", 2);
    if (!StandardOutputIsTerminal() && StandardLast != '\n' && (StandardWroteLast || afterConsole))
        PutStandardText("\n", 1);
    FlushStandardOutput();
}
