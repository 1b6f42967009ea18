// The password from a key file, for unattended runs: the file's first line,
// read once before anything else happens, and given to the password entry as
// if typed, followed by Enter.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/hosted/hosted.h"

// Windows' C library has neither flag, and reads the file as text unless
// told otherwise.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

enum { KeyFileLimit = 30, LineLimit = 4 * KeyFileLimit + 2 };

static uint8_t KeyFileKeys[KeyFileLimit + 2];
static size_t KeyFileCount;
static size_t KeyFileAt;
static int KeyFileLoaded;
// The line's bytes as they came: what the entry of earlier versions stored.
static uint8_t KeyFileRaw[KeyFileLimit + 1];
static size_t KeyFileRawCount;

static void Wipe(volatile uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

// Reads the first line, byte by byte so that standard input keeps the rest
// for the prompts that may follow. -1 when it is longer than the limit.
static int ReadFirstLine(int fd, char* line, size_t* length) {
    *length = 0;
    for (;;) {
        char byte;
        ssize_t got = read(fd, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -2;
        if (got == 0 || byte == '\n')
            break;
        if (*length == LineLimit)
            return -1;
        line[(*length)++] = byte;
    }
    while (*length > 0 && line[*length - 1] == '\r')
        --*length;
    // The byte-order mark that some editors put first is no character.
    if (*length >= 3 && memcmp(line, "\xEF\xBB\xBF", 3) == 0) {
        memmove(line, line + 3, *length - 3);
        *length -= 3;
    }
    return 0;
}

int LoadKeyFile(const char* path, char* error, size_t size) {
    int fromInput = strcmp(path, "-") == 0;
    int fd = fromInput ? 0 : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_BINARY);
    char line[LineLimit];
    size_t length = 0;
    int read = fd < 0 ? -2 : ReadFirstLine(fd, line, &length);
    const char* reason = strerror(errno);
    if (fd > 0)
        close(fd);
    int count = read == 0 ? DecodeTypedText(line, length, KeyFileKeys, KeyFileLimit + 1) : 0;
    if (read == -1 || count > KeyFileLimit)
        reason = "longer than 30 characters";
    else if (read == 0 && length == 0)
        reason = "empty first line";
    else if (count < 0)
        reason = "a control character, one DOS cannot type, or not UTF-8";
    if (read == 0 && count > 0 && count <= KeyFileLimit) {
        KeyFileCount = (size_t)count;
        KeyFileKeys[KeyFileCount++] = '\r';
        KeyFileRawCount = length < KeyFileLimit ? length : (size_t)KeyFileLimit;
        memcpy(KeyFileRaw, line, KeyFileRawCount);
        KeyFileLoaded = 1;
    } else {
        snprintf(error, size, "%s: %s", fromInput ? "standard input" : path, reason);
        Wipe(KeyFileKeys, sizeof KeyFileKeys);
    }
    Wipe((volatile uint8_t*)line, sizeof line);
    return KeyFileLoaded ? 0 : -1;
}

int KeyFileInUse() {
    return KeyFileLoaded;
}

// The key file's characters given to the entry whose echo ('*') has not
// been shown yet, and whether the entry has shown where they come from.
static size_t EchoesPending;
static int SourceShown;

int TakeKeyFileKey(uint8_t* key) {
    if (KeyFileAt == KeyFileCount)
        return 0;
    *key = KeyFileKeys[KeyFileAt];
    KeyFileKeys[KeyFileAt++] = 0;
    if (*key != '\r') {
        ++EchoesPending;
    } else {
        EchoesPending = 0;
        SourceShown = 0;
    }
    return 1;
}

const char* KeyFileEcho() {
    if (EchoesPending == 0)
        return 0;
    --EchoesPending;
    if (SourceShown)
        return "";
    SourceShown = 1;
    return "(from the key file)";
}

int KeyFileKeyWaiting() {
    return KeyFileAt < KeyFileCount;
}

size_t KeyFileEarlierPassword(uint8_t* password) {
    memcpy(password, KeyFileRaw, KeyFileRawCount);
    password[KeyFileRawCount] = 0;
    size_t count = KeyFileRawCount;
    Wipe(KeyFileRaw, sizeof KeyFileRaw);
    KeyFileRawCount = 0;
    return count;
}

int ReinsertWanted() {
    // An image file has nothing to eject; the run is unattended. A restore
    // into a new image works on a file, whatever the floppy.
    if (OutputImage != 0)
        return 0;
    return !(KeyFileLoaded && (FloppyIsImageFile(0) || FloppyIsImageFile(1)));
}
