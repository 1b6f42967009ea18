// Texts between the program's bytes (UTF-8 paths, code page 437 keys) and
// Windows' UTF-16, and the system's reasons for its errors.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/hosted/cp437table.h"
#include "platform/win32/win32.h"

// The character of a UTF-8 sequence at text (length bytes left), and its
// length in *used; -1 when the bytes are no UTF-8.
static long Utf8Character(const uint8_t* text, size_t length, size_t* used) {
    uint8_t lead = text[0];
    size_t more;
    long character;
    if (lead < 0x80) {
        *used = 1;
        return lead;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        character = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        character = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        character = lead & 0x07;
    } else {
        return -1;
    }
    if (more >= length)
        return -1;
    for (size_t i = 1; i <= more; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return -1;
        character = character << 6 | (text[i] & 0x3F);
    }
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    static const long least[] = {0, 0x80, 0x800, 0x10000};
    if (character < least[more] || (character >= 0xD800 && character <= 0xDFFF) ||
        character > 0x10FFFF)
        return -1;
    *used = more + 1;
    return character;
}

int WideText(const char* text, size_t length, wchar_t* out, size_t size) {
    const uint8_t* bytes = (const uint8_t*)text;
    size_t at = 0;
    for (size_t i = 0; i < length;) {
        size_t used;
        long character = Utf8Character(bytes + i, length - i, &used);
        if (character < 0) {
            character = Cp437Upper[bytes[i] - 128];
            used = 1;
        }
        if (character >= 0x10000) {
            if (at + 2 >= size)
                return -1;
            character -= 0x10000;
            out[at++] = (wchar_t)(0xD800 + (character >> 10));
            out[at++] = (wchar_t)(0xDC00 + (character & 0x3FF));
        } else {
            if (at + 1 >= size)
                return -1;
            out[at++] = (wchar_t)character;
        }
        i += used;
    }
    out[at] = 0;
    return (int)at;
}

int WidePath(const char* path, wchar_t* out, size_t size) {
    return WideText(path, strlen(path), out, size) < 0 ? -1 : 0;
}

int NarrowText(const wchar_t* text, char* out, size_t size) {
    int written = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, (int)size, 0, 0);
    if (written <= 0) {
        if (size > 0)
            out[0] = 0;
        return -1;
    }
    return 0;
}

const char* WindowsReason(DWORD error) {
    static char reason[320];
    wchar_t wide[256];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, 0,
                                  error, 0, wide, sizeof wide / sizeof wide[0], 0);
    if (length == 0 || NarrowText(wide, reason, sizeof reason) != 0)
        snprintf(reason, sizeof reason, "Windows error %lu", (unsigned long)error);
    // One line, without the full stop that ends the system's sentence.
    size_t end = strlen(reason);
    while (end > 0 && (reason[end - 1] == '\r' || reason[end - 1] == '\n' ||
                       reason[end - 1] == ' ' || reason[end - 1] == '.'))
        reason[--end] = 0;
    for (char* c = reason; *c != 0; ++c)
        if (*c == '\r' || *c == '\n')
            *c = ' ';
    if (reason[0] == 0)
        snprintf(reason, sizeof reason, "Windows error %lu", (unsigned long)error);
    return reason;
}

void NoteWindowsFailure(const char* path, DWORD error) {
    NoteFailure(path, WindowsReason(error));
}

void DebugTrace(const char* text) {
    const char* wanted = getenv("VAULTIX_DEBUG");
    if (wanted == 0 || wanted[0] == 0)
        return;
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    WriteFile(errors, "vaultix: debug: ", 16, &written, 0);
    WriteFile(errors, text, (DWORD)strlen(text), &written, 0);
    WriteFile(errors, "\r\n", 2, &written, 0);
}
