// The keyboard bytes decoded as ReadKey gives them (see keydecoder.h): the
// same for a terminal, a pipe and a key file on every hosted system.
#include <string.h>

#include "platform/platform.h"
#include "platform/hosted/cp437table.h"
#include "platform/hosted/keydecoder.h"

int TakeByte(KeyDecoder* d, int waitMs) {
    if (d->held != NoByte) {
        int byte = d->held;
        if (byte != InputEnd)
            d->held = NoByte;
        return byte;
    }
    return d->next(d, waitMs);
}

// A buffer stands for a terminal on which nothing more is typed: a wait runs
// out at its end, and only a read that waits for ever finds the input ended.
static int NextBufferByte(KeyDecoder* d, int waitMs) {
    if (d->at < d->length)
        return d->bytes[d->at++];
    return waitMs < 0 ? InputEnd : NoByte;
}

void StartBufferDecoder(KeyDecoder* d, const void* bytes, size_t length,
                               const KeyboardModes* modes) {
    memset(d, 0, sizeof *d);
    d->next = NextBufferByte;
    d->bytes = (const uint8_t*)bytes;
    d->length = length;
    d->modes = *modes;
    d->held = NoByte;
    d->queued = NoByte;
}

// The earlier entry, replayed byte by byte on what this one reads, so that a
// floppy secured under those bytes still opens (RestoreDisk asks for them).
static void Remember(KeyDecoder* d, int byte) {
    if (d->earlierDone)
        return;
    if (d->earlierCount == EarlierLimit) {
        d->earlierDone = 1;
        return;
    }
    if (byte == '\r' || byte == '\n' || byte == 0) {
        d->earlierDone = d->earlierCount != 0;
        return;
    }
    if (byte == KeyBackspace) {
        if (d->earlierCount != 0)
            --d->earlierCount;
        return;
    }
    if (byte >= 32)
        d->earlier[d->earlierCount++] = (uint8_t)byte;
}

int Cp437OfCharacter(uint32_t character) {
    if (character < 0x80)
        return (int)character;
    for (int i = 0; i < 128; ++i)
        if (Cp437Upper[i] == character)
            return 128 + i;
    return Untypable;
}

// The code page 437 byte of the character whose UTF-8 form starts with lead
// (128 or more), the rest read from the input; Untypable for bytes that are
// not UTF-8 or a character the code page lacks. A byte that cannot continue
// the character is left to start the next key.
static int DecodeCharacter(KeyDecoder* d, int lead) {
    int more;
    uint32_t character;
    int low = 0x80, high = 0xBF;
    if (lead < 0xC2 || lead > 0xF4)
        return Untypable;
    if (lead < 0xE0) {
        more = 1;
        character = (uint32_t)lead & 0x1F;
    } else if (lead < 0xF0) {
        more = 2;
        character = (uint32_t)lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else {
        more = 3;
        character = (uint32_t)lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    int wait = d->modes.terminal ? SequenceWaitMs : -1;
    while (more-- > 0) {
        int byte = TakeByte(d, wait);
        if (byte < low || byte > high) {
            if (byte != NoByte)
                d->held = byte;
            return Untypable;
        }
        Remember(d, byte);
        character = character << 6 | (uint32_t)(byte & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return Cp437OfCharacter(character);
}

struct KeySequence {
    char final;     // the sequence's last character
    uint8_t number; // its number before '~', or 0
    uint8_t scan;
};

static const KeySequence Sequences[] = {
    {'A', 0, 72}, {'B', 0, 80}, {'C', 0, 77}, {'D', 0, 75}, {'H', 0, 71}, {'F', 0, 79},
    {'P', 0, 59}, {'Q', 0, 60}, {'R', 0, 61}, {'S', 0, 62},
    {'~', 1, 71}, {'~', 2, 82}, {'~', 3, 83}, {'~', 4, 79}, {'~', 5, 73}, {'~', 6, 81},
    {'~', 7, 71}, {'~', 8, 79}, {'~', 11, 59}, {'~', 12, 60}, {'~', 13, 61}, {'~', 14, 62},
    {'~', 15, 63}, {'~', 17, 64}, {'~', 18, 65}, {'~', 19, 66}, {'~', 20, 67}, {'~', 21, 68},
};
enum { ScanF1 = 59 };

// After an Escape: the scan code of the key whose sequence follows, 0 for a
// sequence of no key the program knows, or NoByte for a lone Escape. The
// whole sequence is read: CSI (ESC [, parameters, a final byte), SS3 (ESC O
// and a final byte), and the Linux console's F1 to F5 (ESC [ [ A to E).
static int ReadSequence(KeyDecoder* d) {
    int introducer = TakeByte(d, SequenceWaitMs);
    if (introducer != '[' && introducer != 'O') {
        if (introducer != NoByte)
            d->held = introducer;
        return NoByte;
    }
    // Only the first number counts: modifiers such as ";5" change nothing.
    int number = 0, inFirst = 1, first = 1;
    for (;;) {
        int byte = TakeByte(d, SequenceWaitMs);
        if (byte < 0) {
            if (byte == InputEnd)
                d->held = byte;
            return 0;
        }
        if (first && introducer == '[' && byte == '[') {
            int final = TakeByte(d, SequenceWaitMs);
            if (final == InputEnd)
                d->held = final;
            return final >= 'A' && final <= 'E' ? ScanF1 + (final - 'A') : 0;
        }
        first = 0;
        if (byte >= '0' && byte <= '9') {
            if (inFirst && number < 100)
                number = number * 10 + (byte - '0');
            continue;
        }
        if (byte == ';') {
            inFirst = 0;
            continue;
        }
        if (byte < 0x40 || byte > 0x7E)
            continue;
        for (const KeySequence& key : Sequences) {
            if (key.final != byte)
                continue;
            if (key.final == '~' ? key.number == number : (number <= 1))
                return key.scan;
        }
        return 0;
    }
}

// One code as ReadKey gives it.
uint8_t DecodeKey(KeyDecoder* d) {
    if (d->queued != NoByte) {
        uint8_t code = (uint8_t)d->queued;
        d->queued = NoByte;
        return code;
    }
    for (;;) {
        int byte = d->ended ? InputEnd : TakeByte(d, -1);
        if (byte == InputEnd) {
            d->ended = 1;
            d->earlierDone = 1;
            return 'A';
        }
        if (byte == KeyEscape && d->modes.terminal) {
            int scan = ReadSequence(d);
            if (scan == NoByte) {
                Remember(d, byte);
                return KeyEscape;
            }
            if (scan == 0)
                continue;
            d->queued = scan;
            return 0;
        }
        Remember(d, byte);
        if (byte >= 0x80) {
            int code = DecodeCharacter(d, byte);
            if (code == Untypable) {
                d->queued = UntypableScanCode;
                return 0;
            }
            return (uint8_t)code;
        }
        // A NUL would read as the first code of a function key.
        if (byte == 0)
            continue;
        if (byte == KeyDelete)
            return KeyBackspace;
        if (d->modes.terminal && d->modes.erase != 0 && byte == d->modes.erase)
            return KeyBackspace;
        if (d->modes.terminal && d->modes.kill != 0 && byte == d->modes.kill)
            return KeyClear;
        return (uint8_t)byte;
    }
}

size_t DecodeKeyBytes(const uint8_t* bytes, size_t length, const KeyboardModes* modes,
                      uint8_t* keys, size_t size) {
    KeyDecoder d;
    StartBufferDecoder(&d, bytes, length, modes);
    size_t count = 0;
    while (count < size) {
        uint8_t code = DecodeKey(&d);
        if (d.ended)
            break;
        keys[count++] = code;
    }
    return count;
}

int DecodeTypedText(const char* text, size_t length, uint8_t* out, size_t outSize) {
    static const KeyboardModes Redirected = {0, 0, 0};
    KeyDecoder d;
    StartBufferDecoder(&d, text, length, &Redirected);
    size_t count = 0;
    for (;;) {
        int byte = TakeByte(&d, -1);
        if (byte == InputEnd)
            break;
        int code = byte >= 0x80 ? DecodeCharacter(&d, byte) : byte;
        if (code == Untypable || code < 32 || code == KeyDelete)
            return -1;
        // As at the entry's limit, characters past the room are dropped.
        if (count < outSize)
            out[count++] = (uint8_t)code;
    }
    return (int)count;
}

int DecoderKeyWaiting(KeyDecoder* d) {
    if (d->queued != NoByte || (d->held != NoByte && d->held != InputEnd))
        return 1;
    if (d->ended || d->held == InputEnd)
        return 0;
    int byte = d->next(d, 0);
    if (byte == NoByte)
        return 0;
    if (byte == InputEnd) {
        d->ended = 1;
        d->earlierDone = 1;
        return 0;
    }
    d->held = byte;
    return 1;
}

void ForgetEarlierBytes(KeyDecoder* d) {
    volatile uint8_t* byte = d->earlier;
    for (size_t i = 0; i < sizeof d->earlier; ++i)
        byte[i] = 0;
    d->earlierCount = 0;
    d->earlierDone = 1;
}

size_t TakeEarlierBytes(const KeyDecoder* d, int kept, uint8_t* password) {
    size_t count = kept ? d->earlierCount : 0;
    memcpy(password, d->earlier, count);
    password[count] = 0;
    ForgetTypedKeys();
    return count;
}

void ForgetKeptBytes(KeyDecoder* d) {
    uint8_t none[KeyFileRawSize];
    KeyFileEarlierPassword(none);
    ForgetEarlierBytes(d);
}
