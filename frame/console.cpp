// Console conventions: coloured texts, the progress line, the re-insert
// prompt and the masked password entry.
#include "frame/frame.h"
#include "platform/platform.h"

void PrintInColour(uint8_t colour, const char* text) {
    SetTextColour(colour);
    ConsolePrint(text);
}

void PrintStandard(const char* text) {
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    WriteStandardOutput(text, length);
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

void PrintProgress(uint32_t counter, uint32_t total) {
    // Rounded to the nearest whole percent, in integers: the counters never
    // exceed the floppy's sector count, so the product stays well in range.
    uint32_t percent = (counter * 200 + total) / (total * 2);
    char line[32] = " Percent done: ";
    size_t at = 15 + FormatDecimal(line + 15, percent);
    memcpy(line + at, "  \r", 3);
    WriteStandardOutput(line, at + 3);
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
    ConsolePrint(" Press any key when ready.\r\n");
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
    WriteStandardOutput("\b", 1);
    ConsolePutChar(' ');
    WriteStandardOutput("\b", 1);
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
            ConsolePutChar(KeyBell);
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
                ConsolePutChar('*');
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
            ConsolePutChar(KeyBell);
            continue;
        }
        PasswordBuffer[count++] = key;
        ConsolePutChar('*');
    }
    PasswordBuffer[count] = 0;
}
