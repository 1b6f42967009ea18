// The floppy that the user's mtools configuration names for a: or b:, so a
// machine already set up for those tools needs no variable of ours. A drive
// is taken from there only when its line says nothing that moves the volume
// away from the start of the file or device.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "platform/hosted/hosted.h"

// Options that leave the volume where a plain 1.44MB floppy has it.
static const char HarmlessOptions[] = " exclusive sync nodelay nolock mformat_only ";

enum { ConfigLimit = 65536 };

// The blanks of the C locale.
static int IsBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The next blank-separated token from *at, a quoted part kept whole;
// comments run from '#' to the line end. Its length, 0 at the end.
static size_t NextToken(const char** at, const char** token) {
    const char* p = *at;
    for (;;) {
        while (*p != 0 && IsBlank(*p))
            ++p;
        if (*p != '#')
            break;
        while (*p != 0 && *p != '\n')
            ++p;
    }
    *token = p;
    int quoted = 0;
    while (*p != 0 && (quoted || (!IsBlank(*p) && *p != '#'))) {
        quoted ^= *p == '"';
        ++p;
    }
    *at = p;
    return (size_t)(p - *token);
}

static int Is(const char* token, size_t length, const char* word) {
    return strlen(word) == length && strncasecmp(token, word, length) == 0;
}

int MtoolsDriveInText(const char* text, uint8_t drive, char* path, size_t size) {
    char letter[3] = {(char)('a' + drive), ':', 0};
    int usable = 0, inDrive = 0;
    path[0] = 0;
    const char* at = text;
    const char* token;
    size_t length;
    while ((length = NextToken(&at, &token)) != 0) {
        // "drive x:" starts a definition; a later one for the same drive,
        // or an addition to it ("drive+"), replaces what came before.
        if (length >= 5 && strncasecmp(token, "drive", 5) == 0 && length <= 6) {
            const char* name;
            size_t nameLength = NextToken(&at, &name);
            inDrive = Is(name, nameLength, letter);
            if (inDrive) {
                usable = length == 5;
                path[0] = 0;
            }
            continue;
        }
        if (!inDrive || (strncasecmp(token, "mtools_", 7) == 0 && memchr(token, '=', length)))
            continue;
        if (length > 5 && strncasecmp(token, "file=", 5) == 0) {
            const char* value = token + 5;
            size_t valueLength = length - 5;
            if (valueLength >= 2 && value[0] == '"' && value[valueLength - 1] == '"') {
                ++value;
                valueLength -= 2;
            }
            if (valueLength == 0 || valueLength >= size || memchr(value, '"', valueLength))
                usable = 0;
            else
                memcpy(path, value, valueLength), path[valueLength] = 0;
            continue;
        }
        // Anything else may move the volume: an offset, a partition, a geometry.
        char option[16] = " ";
        if (length > 13) {
            usable = 0;
            continue;
        }
        memcpy(option + 1, token, length);
        option[length + 1] = ' ';
        option[length + 2] = 0;
        for (size_t i = 1; i <= length; ++i)
            if (option[i] >= 'A' && option[i] <= 'Z')
                option[i] = (char)(option[i] + 'a' - 'A');
        if (strstr(HarmlessOptions, option) == 0)
            usable = 0;
    }
    return usable && path[0] != 0 ? 0 : -1;
}

// The configuration the user has: MTOOLSRC, else ~/.mtoolsrc, else the
// system's file; 0 when there is none.
static FILE* OpenConfiguration(char* chosen, size_t size) {
    const char* variable = getenv("MTOOLSRC");
    if (variable != 0 && variable[0] != 0) {
        snprintf(chosen, size, "%s", variable);
        return fopen(chosen, "re");
    }
    const char* home = getenv("HOME");
    if (home != 0 && home[0] != 0) {
        snprintf(chosen, size, "%s/.mtoolsrc", home);
        FILE* file = fopen(chosen, "re");
        if (file != 0)
            return file;
    }
    static const char System[] = "/etc/mtools.conf";
    memcpy(chosen, System, sizeof System);
    return fopen(chosen, "re");
}

const char* MtoolsDrivePath(uint8_t drive, char* path, size_t size) {
    static char chosen[4096];
    FILE* file = OpenConfiguration(chosen, sizeof chosen);
    if (file == 0)
        return 0;
    static char text[ConfigLimit + 1];
    size_t length = fread(text, 1, ConfigLimit, file);
    fclose(file);
    text[length] = 0;
    return MtoolsDriveInText(text, drive, path, size) == 0 ? chosen : 0;
}
