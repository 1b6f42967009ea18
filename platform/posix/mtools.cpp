// The floppy that the user's mtools configuration names for a: or b:, so a
// machine already set up for those tools needs no variable of ours. A drive
// is taken from there only when its line says nothing that moves the volume
// away from the start of the file or device.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "platform/posix/posix.h"

// Options that leave the volume where a plain 1.44MB floppy has it.
static const char* const HarmlessOptions[] = {
    "exclusive", "sync", "nodelay", "nolock", "mformat_only", "1.44m",
    "cylinders=80", "tracks=80", "heads=2", "sectors=18",
};

enum { ConfigLimit = 65536 };

static int IsHarmless(const char* token) {
    for (const char* option : HarmlessOptions)
        if (strcasecmp(token, option) == 0)
            return 1;
    return 0;
}

// The next token of text from *at: a run of non-blanks in which a quoted
// part may hold blanks. Comments run from '#' to the line end.
static int NextToken(const char** at, char* token, size_t size) {
    const char* p = *at;
    for (;;) {
        while (*p != 0 && isspace((unsigned char)*p))
            ++p;
        if (*p != '#')
            break;
        while (*p != 0 && *p != '\n')
            ++p;
    }
    if (*p == 0)
        return 0;
    size_t length = 0;
    int quoted = 0;
    while (*p != 0 && (quoted || (!isspace((unsigned char)*p) && *p != '#'))) {
        if (*p == '"')
            quoted = !quoted;
        if (length + 1 < size)
            token[length++] = *p;
        ++p;
    }
    token[length] = 0;
    *at = p;
    return 1;
}

// The value of a file= option without its quotes.
static int TakeFileValue(const char* token, char* path, size_t size) {
    const char* value = token + 5;
    size_t length = strlen(value);
    if (length >= 2 && value[0] == '"' && value[length - 1] == '"') {
        ++value;
        length -= 2;
    }
    if (length == 0 || length >= size || memchr(value, '"', length) != 0)
        return -1;
    memcpy(path, value, length);
    path[length] = 0;
    return 0;
}

int MtoolsDriveInText(const char* text, uint8_t drive, char* path, size_t size) {
    char token[4096];
    char letter[3] = {(char)('a' + drive), ':', 0};
    int found = 0, usable = 0, inDrive = 0;
    const char* at = text;
    while (NextToken(&at, token, sizeof token)) {
        if (strcasecmp(token, "drive") == 0 || strcasecmp(token, "drive+") == 0 ||
            strcasecmp(token, "drive-") == 0) {
            char name[8];
            const char* before = at;
            if (!NextToken(&at, name, sizeof name)) {
                inDrive = 0;
                break;
            }
            inDrive = strcasecmp(name, letter) == 0;
            if (!inDrive) {
                // Not a drive name after all ("drive" as a value): read on.
                if (strchr(name, ':') == 0)
                    at = before;
                continue;
            }
            // A later definition or an addition to one replaces what came before.
            found = 1;
            usable = strcasecmp(token, "drive") == 0;
            path[0] = 0;
            continue;
        }
        if (!inDrive)
            continue;
        // A global setting may follow the drive's options.
        if (strncasecmp(token, "mtools_", 7) == 0 && strchr(token, '=') != 0)
            continue;
        if (strncasecmp(token, "file=", 5) == 0) {
            if (TakeFileValue(token, path, size) != 0)
                usable = 0;
            continue;
        }
        if (!IsHarmless(token))
            usable = 0;
    }
    return found && usable && path[0] != 0 ? 0 : -1;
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
    snprintf(chosen, size, "/etc/mtools.conf");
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
