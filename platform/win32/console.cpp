// The colour console printer on the Windows console, and standard output as
// a text stream. Colours go through the console's VT mode where it has one,
// else through its text attributes; output that is no console gets plain
// lines, and the two channels keep the order of writing.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/win32/win32.h"

static HANDLE Console = INVALID_HANDLE_VALUE;
static int ConsoleIsConsole;
static int ConsoleSequences;   // VT sequences for colour and cursor
static int ConsoleAttributes;  // text attributes for colour
static int ColourWanted;
static WORD StartAttributes = 7;
static DWORD StartOutputMode;
static int OutputModeSaved;
static HANDLE StandardHandle = INVALID_HANDLE_VALUE;
static int StandardIsConsole = -1;
static uint8_t CurrentColour = ColourLightGrey;
static int CursorHidden;
static DWORD StandardFailure;
static DWORD ConsoleFailure;

static int IsConsoleHandle(HANDLE handle) {
    DWORD mode;
    return handle != INVALID_HANDLE_VALUE && handle != 0 && GetConsoleMode(handle, &mode);
}

static DWORD WriteBytes(HANDLE handle, const char* text, size_t length) {
    while (length != 0) {
        DWORD done = 0;
        if (!WriteFile(handle, text, (DWORD)length, &done, 0) || done == 0)
            return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
        text += done;
        length -= done;
    }
    return 0;
}

// Text for a console goes as UTF-16, whatever its code page.
static DWORD WriteConsoleText(HANDLE handle, const char* text, size_t length) {
    while (length != 0) {
        size_t piece = length > 1024 ? 1024 : length;
        // Never cut a UTF-8 character in two.
        while (piece < length && piece > 1 && ((uint8_t)text[piece] & 0xC0) == 0x80)
            --piece;
        wchar_t wide[2 * 1024 + 2];
        int count = WideText(text, piece, wide, sizeof wide / sizeof wide[0]);
        DWORD done;
        if (count < 0 || (count > 0 && !WriteConsoleW(handle, wide, (DWORD)count, &done, 0)))
            return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
        text += piece;
        length -= piece;
    }
    return 0;
}

static void OpenConsole() {
    if (Console != INVALID_HANDLE_VALUE)
        return;
    Console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, 0, OPEN_EXISTING, 0, 0);
    ConsoleIsConsole = IsConsoleHandle(Console);
    if (!ConsoleIsConsole) {
        if (Console != INVALID_HANDLE_VALUE)
            CloseHandle(Console);
        Console = GetStdHandle(STD_ERROR_HANDLE);
    }
    const char* noColour = getenv("NO_COLOR");
    ColourWanted = ConsoleIsConsole && (noColour == 0 || noColour[0] == 0);
    if (ColourWanted) {
        DWORD mode;
        if (GetConsoleMode(Console, &mode)) {
            StartOutputMode = mode;
            OutputModeSaved = 1;
            ConsoleSequences =
                SetConsoleMode(Console, mode | ENABLE_PROCESSED_OUTPUT |
                                            ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
        }
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!ConsoleSequences && GetConsoleScreenBufferInfo(Console, &info)) {
            StartAttributes = info.wAttributes;
            ConsoleAttributes = 1;
        }
    }
}

int ConsoleDescriptor() {
    OpenConsole();
    return ConsoleIsConsole ? 3 : 2;
}

int ConsoleOnTerminal() {
    OpenConsole();
    return ConsoleIsConsole;
}

int ConsoleTakesSequences() {
    OpenConsole();
    return ConsoleSequences;
}

// Standard error, where the console shows elsewhere: the messages of a
// failure go there as well.
static int MirrorWanted() {
    OpenConsole();
    return ConsoleIsConsole && !IsConsoleHandle(GetStdHandle(STD_ERROR_HANDLE));
}

static DWORD WritePlainLines(HANDLE handle, const char* text, size_t length) {
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && text[i] != '\r')
            continue;
        DWORD error = WriteBytes(handle, text + start, i - start);
        if (error != 0)
            return error;
        start = i + 1;
    }
    return 0;
}

static void WriteMirror(const char* text, size_t length) {
    if (!ErrorsMirrorOn() || !MirrorWanted())
        return;
    DWORD error = WritePlainLines(GetStdHandle(STD_ERROR_HANDLE), text, length);
    if (error != 0 && ConsoleFailure == 0)
        ConsoleFailure = error;
}

void PutConsoleText(const char* text, size_t length) {
    OpenConsole();
    FlushStandardOutput();
    if (length == 0)
        return;
    DWORD error = ConsoleIsConsole ? WriteConsoleText(Console, text, length)
                                   : WritePlainLines(Console, text, length);
    if (error != 0 && ConsoleFailure == 0)
        ConsoleFailure = error;
    WriteMirror(text, length);
    NoteConsoleText(text, length, ConsoleIsConsole);
}

// The Windows console gets every character at once: nothing is held.
void FlushConsoleText() {
}

static void WriteSequence(const char* sequence) {
    FlushStandardOutput();
    WriteConsoleText(Console, sequence, strlen(sequence));
}

static void ShowColour(uint8_t colour) {
    if (ConsoleSequences) {
        char sequence[ColourSequenceLength + 1];
        ColourSequence(colour, sequence);
        WriteSequence(sequence);
    } else if (ConsoleAttributes) {
        FlushStandardOutput();
        // The background stays the console's own.
        WORD attributes = (WORD)((StartAttributes & 0xFFF0) |
                                 (colour == ColourLightGrey ? (StartAttributes & 0x0F) : colour));
        SetConsoleTextAttribute(Console, attributes);
    }
}

void SetTextColour(uint8_t colour) {
    OpenConsole();
    CurrentColour = colour & 15;
    ShowColour(CurrentColour);
}

void ConsolePutChar(char c) {
    if (PutKeyFileEcho(c))
        return;
    // A typed character echoed is a code page 437 byte.
    if ((uint8_t)c >= 0x80 && ConsoleIsConsole) {
        wchar_t wide[2];
        if (WideText(&c, 1, wide, 2) == 1) {
            FlushStandardOutput();
            DWORD done;
            WriteConsoleW(Console, wide, 1, &done, 0);
            NoteConsoleEcho(c);
            return;
        }
    }
    PutConsoleText(&c, 1);
}

// Through the console's own cursor, which every console keeps, VT mode or
// not.
static void ShowCursorAs(int visible) {
    OpenConsole();
    if (ConsoleIsConsole) {
        CONSOLE_CURSOR_INFO info;
        if (GetConsoleCursorInfo(Console, &info)) {
            info.bVisible = visible ? TRUE : FALSE;
            SetConsoleCursorInfo(Console, &info);
        }
    }
}

void HideCursor() {
    CursorHidden = 1;
    ShowCursorAs(0);
}

void ShowCursor() {
    CursorHidden = 0;
    ShowCursorAs(1);
}

void ResetConsoleLook() {
    if (Console == INVALID_HANDLE_VALUE || !ConsoleIsConsole)
        return;
    if (ColourWanted)
        ShowColour(ColourLightGrey);
    ShowCursorAs(1);
}

void RepaintConsoleLook() {
    if (Console == INVALID_HANDLE_VALUE || !ConsoleIsConsole)
        return;
    if (ColourWanted)
        ShowColour(CurrentColour);
    if (CursorHidden)
        ShowCursorAs(0);
}

// ---------------------------------------------------------------- the console's modes
static HANDLE InputConsole;
static DWORD StartInputMode;
static int InputModeSaved;

HANDLE ConsoleInput() {
    return InputConsole;
}

void StartTerminal() {
    OpenConsole();
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (input != INVALID_HANDLE_VALUE && input != 0 && GetConsoleMode(input, &mode)) {
        InputConsole = input;
        StartInputMode = mode;
        InputModeSaved = 1;
        // Keys arrive one by one, unechoed; Ctrl-C stays the interrupt.
        DWORD run = mode & ~(DWORD)(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                    ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT |
                                    ENABLE_VIRTUAL_TERMINAL_INPUT);
        SetConsoleMode(input, run | ENABLE_PROCESSED_INPUT);
    }
}

void RestoreTerminal() {
    if (InputModeSaved)
        SetConsoleMode(InputConsole, StartInputMode);
    ResetConsoleLook();
    if (ConsoleAttributes)
        SetConsoleTextAttribute(Console, StartAttributes);
    if (OutputModeSaved)
        SetConsoleMode(Console, StartOutputMode);
}

// ---------------------------------------------------------------- standard output
// A text stream: every "\n" goes out as "\r\n".
const uint8_t HostLineEndsCrLf = 1;

static void OpenStandard() {
    if (StandardIsConsole >= 0)
        return;
    StandardHandle = GetStdHandle(STD_OUTPUT_HANDLE);
    StandardIsConsole = IsConsoleHandle(StandardHandle);
}

int StandardOutputIsTerminal() {
    OpenStandard();
    return StandardIsConsole;
}

void WriteStandardBytes(const char* bytes, size_t length) {
    OpenStandard();
    if (length == 0)
        return;
    DWORD error = StandardIsConsole ? WriteConsoleText(StandardHandle, bytes, length)
                                    : WriteBytes(StandardHandle, bytes, length);
    // Standard output closed or never given: nothing to report on it.
    if (StandardHandle == 0 || StandardHandle == INVALID_HANDLE_VALUE)
        error = ERROR_INVALID_HANDLE;
    if (error != 0 && StandardFailure == 0)
        StandardFailure = error;
}

// ---------------------------------------------------------------- the last lines
int FinishOutput(uint8_t code) {
    // Standard output's last line is ended only where it wrote last.
    EndOutputLines(code, 0);
    char note[400];
    if (StandardFailure != 0 && StandardHandle != 0 && StandardHandle != INVALID_HANDLE_VALUE) {
        snprintf(note, sizeof note, "vaultix: standard output: %s\r\n",
                 WindowsReason(StandardFailure));
        PutConsoleText(note, strlen(note));
    } else if (ConsoleFailure != 0) {
        snprintf(note, sizeof note, "vaultix: standard error: %s\r\n",
                 WindowsReason(ConsoleFailure));
        WriteBytes(StandardHandle, note, strlen(note));
    }
    return StandardFailure != 0 || ConsoleFailure != 0;
}
