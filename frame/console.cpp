// Console conventions: coloured texts broken into screen lines, the
// progress line, the re-insert prompt and the masked password entry.
#include "frame/frame.h"
#include "platform/platform.h"

static void Write(LineState* line, char c, CharacterSink sink) {
    sink(c);
    ++line->column;
    line->blankLast = c == ' ';
}

// Blanks that would reach past the line are dropped: at its end they show
// nothing, and the next word begins a new line anyway.
void ReleaseHeld(LineState* line, const char* word, CharacterSink sink) {
    for (; line->blanks != 0; --line->blanks)
        if (line->column < LineWidth)
            Write(line, ' ', sink);
    for (uint8_t i = 0; i < line->wordLength; ++i)
        Write(line, word[i], sink);
    line->wordLength = 0;
}

static void BreakLine(LineState* line, CharacterSink sink) {
    sink('\r');
    sink('\n');
    line->column = 0;
    for (uint8_t i = 0; i < line->indent; ++i) {
        sink(' ');
        ++line->column;
    }
    line->blanks = 0;
    line->blankLast = 0;
}

void PutWrapped(LineState* line, char* word, char c, CharacterSink sink) {
    if (c == ' ') {
        if (line->atStart) {
            sink(' ');
            ++line->column;
            ++line->indent;
            return;
        }
        if (line->wordLength != 0)
            ReleaseHeld(line, word, sink);
        ++line->blanks;
        return;
    }
    if ((uint8_t)c < 32) {
        ReleaseHeld(line, word, sink);
        sink(c);
        NoteWritten(line, c);
        return;
    }
    line->atStart = 0;
    if (line->column + line->blanks + line->wordLength + 1 > LineWidth) {
        // At the last blank; a word longer than a line is cut where it
        // reaches the end.
        if (line->blanks == 0 && !line->blankLast)
            ReleaseHeld(line, word, sink);
        BreakLine(line, sink);
    }
    word[line->wordLength++] = c;
}

// "\n" alone moves down without returning, on the console; standard output
// writes it as a line end.
void NoteWritten(LineState* line, char c) {
    if (c == '\r' || c == '\n') {
        if (c == '\r' || line->column == 0) {
            line->column = 0;
            line->atStart = 1;
            line->indent = 0;
        }
        line->blankLast = 0;
    } else if (c == '\b') {
        if (line->column != 0)
            --line->column;
    } else if ((uint8_t)c >= 32) {
        ++line->column;
        line->atStart = 0;
        line->blankLast = c == ' ';
    }
}

static LineState ConsoleLine = {0, 0, 1, 0, 0, 0};

static void PutConsole(char c) {
    ConsolePutChar(c);
}

void PrintParts(const char* const* parts, uint8_t count) {
    char word[LineWidth];
    for (uint8_t i = 0; i < count; ++i)
        for (const char* text = parts[i]; *text != 0; ++text)
            PutWrapped(&ConsoleLine, word, *text, PutConsole);
    ReleaseHeld(&ConsoleLine, word, PutConsole);
}

void PrintText(const char* text) {
    PrintParts(&text, 1);
}

void PutText(char c) {
    char text[2] = {c, 0};
    PrintText(text);
}

void PrintInColour(uint8_t colour, const char* text) {
    SetTextColour(colour);
    PrintText(text);
}

// Standard output shows on the same screen.
static void WriteStandard(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n')
            NoteWritten(&ConsoleLine, '\r');
        NoteWritten(&ConsoleLine, text[i]);
    }
    WriteStandardOutput(text, length);
}

void PrintStandard(const char* text) {
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    WriteStandard(text, length);
}

size_t FormatDecimal(char* text, uint32_t number) {
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = (char)('0' + number % 10);
        number /= 10;
    } while (number != 0);
    for (size_t i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];
    return count;
}

uint32_t PercentOf(uint32_t counter, uint32_t total) {
    // Rounded to the nearest whole percent, in integers: the counters never
    // exceed the floppy's sector count, so the product stays well in range.
    return (counter * 200 + total) / (total * 2);
}

void PrintProgress(uint32_t counter, uint32_t total) {
    uint32_t percent = PercentOf(counter, total);
    char line[32] = " Percent done: ";
    size_t at = 15 + FormatDecimal(line + 15, percent);
    memcpy(line + at, "  \r", 3);
    WriteStandard(line, at + 3);
}

// A key code 0 announces a function or cursor key whose scan code follows;
// both together are one key press.
static void DropKey() {
    if (ReadKey() == 0 && !KeyInputEnded())
        ReadKey();
}

void PromptReinsert() {
    PrepareForDiskChange();
    if (!ReinsertWanted())
        return;
    while (KeyWaiting())
        DropKey();
    PrintInColour(ColourWhite,
                  "\r\n Please eject and then re-insert the floppy disk to complete update.\r\n");
    PrintText(" Press any key when ready.\r\n");
    // Ctrl-C or Ctrl-Break is no answer: the caller acts on it once the key
    // is read (restoring puts the secured boot sector back first).
    DropKey();
}

enum {
    PasswordLimit = 30,
    KeyEnter = 13,
    KeyLineFeed = 10,
    KeyBackspace = 8,
    KeyClear = 21,  // Ctrl-U
    KeyBell = 7
};

// Takes the last '*' off the screen and leaves the cursor where it stood.
static void EraseStar() {
    WriteStandard("\b", 1);
    PutText(' ');
    WriteStandard("\b", 1);
}

// Nothing stores the password, so no key may change it unseen: function and
// cursor keys are dropped whole, the limit never ends the entry, and a
// character the disk could not be opened with under DOS is refused.
void ReadPassword() {
    uint8_t count = 0;
    for (;;) {
        uint8_t key = ReadKey();
        if (KeyInputEnded()) {
            if (count == 0)
                ExitWithMessage("\r\n\r\n No password entered.\r\n", 1);
            break;
        }
        if (key == 0) {
            if (ReadKey() != UntypableScanCode)
                continue;
            if (!KeysFromKeyboard())
                ExitWithMessage("\r\n\r\n The password holds a character that DOS cannot type, "
                                "or bytes that are not UTF-8.\r\n", 1);
            PutText(KeyBell);
            continue;
        }
        if (key == KeyEnter || key == KeyLineFeed) {
            if (count == 0)
                continue;
            break;
        }
        if (key == KeyBackspace) {
            // With nothing typed a '*' is put up first, so that erasing it
            // leaves the screen as it was.
            if (count == 0) {
                PutText('*');
                count = 1;
            }
            --count;
            EraseStar();
            continue;
        }
        if (key == KeyClear) {
            for (; count != 0; --count)
                EraseStar();
            continue;
        }
        if (key < 32)
            continue;
        if (count == PasswordLimit) {
            PutText(KeyBell);
            continue;
        }
        PasswordBuffer[count++] = key;
        PutText('*');
    }
    PasswordBuffer[count] = 0;
}
