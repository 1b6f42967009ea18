// The decoding of keyboard bytes that the hosted programs share: escape
// sequences of a terminal as function and cursor keys, UTF-8 text as the
// code page 437 bytes a DOS keyboard gives, and the bytes that the entry of
// earlier versions stored for the same keys.
#ifndef VAULTIX_KEYDECODER_H
#define VAULTIX_KEYDECODER_H

#include <stddef.h>
#include <stdint.h>

#include "platform/hosted/hosted.h"

enum { NoByte = -1, InputEnd = -2, Untypable = -3 };
// How long the rest of an escape sequence or of a character may take before
// what came counts as complete: a lone Escape, or bytes that are not UTF-8.
enum { SequenceWaitMs = 40 };
enum { KeyInterrupt = 3, KeyBackspace = 8, KeyLineFeed = 10, KeyEnter = 13, KeyClear = 21, KeyEscape = 27, KeyDelete = 127 };
// The entry of earlier versions, replayed on the raw bytes (see Remember).
enum { EarlierLimit = 30 };

struct KeyDecoder {
    // The next input byte, NoByte when none comes within the wait (a
    // negative wait waits for ever), or InputEnd.
    int (*next)(KeyDecoder* decoder, int waitMs);
    const uint8_t* bytes;  // the input of a decoder over a buffer
    size_t length;
    size_t at;
    KeyboardModes modes;
    int held;    // a byte read ahead, or InputEnd once seen
    int queued;  // the second code of a pair
    uint8_t ended;
    // What the entry of earlier versions stored for the same bytes: every
    // byte from 32 up as it came, UTF-8 and DEL included, and 8 erasing.
    uint8_t earlier[EarlierLimit + 1];
    uint8_t earlierCount;
    uint8_t earlierDone;
};

// The next byte, from what was read ahead or from the decoder's source.
int TakeByte(KeyDecoder* d, int waitMs);
// A decoder over a buffer, which stands for a terminal on which nothing more
// is typed; a keyboard sets next to its own source afterwards.
void StartBufferDecoder(KeyDecoder* d, const void* bytes, size_t length,
                        const KeyboardModes* modes);
// The code page 437 byte of a character, or Untypable.
int Cp437OfCharacter(uint32_t character);
// One code as ReadKey gives it.
uint8_t DecodeKey(KeyDecoder* d);
// Non-zero when a key can be read at once, looking ahead without waiting;
// notes the input's end when it comes.
int DecoderKeyWaiting(KeyDecoder* d);
// Clears the bytes kept for the entry of earlier versions, and ends it.
void ForgetEarlierBytes(KeyDecoder* d);
// The keyboard's side of EarlierPassword: the bytes d kept for the entry of
// earlier versions (none when kept is 0) into password with a 0 after them,
// then every typed key forgotten (ForgetTypedKeys); their count.
size_t TakeEarlierBytes(const KeyDecoder* d, int kept, uint8_t* password);
// The shared part of ForgetTypedKeys: the key file's line and the bytes d
// kept are cleared.
void ForgetKeptBytes(KeyDecoder* d);

#endif
