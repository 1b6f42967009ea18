// Keys from standard input. From a terminal, an escape sequence is one key
// press, given as the two codes of a function or cursor key, and the
// terminal's erase and kill characters edit the entry; in both forms of input
// DEL is Backspace and UTF-8 text becomes code page 437 bytes, the bytes a DOS
// keyboard gives for the same characters.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/hosted/keydecoder.h"
#include "platform/hosted/hosted.h"

// ---------------------------------------------------------------- the keyboard

static int NextInputByte(KeyDecoder* d, int waitMs) {
    for (;;) {
        struct pollfd watch[2] = {{0, POLLIN, 0}, {BreakWakeDescriptor(), POLLIN, 0}};
        int ready = poll(watch, watch[1].fd >= 0 ? 2 : 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && watch[1].revents != 0) {
            NoticeBreakAlways();
            // A prompt takes a break at once, even while breaks are held.
            if (waitMs < 0 && BreakAtPrompt())
                return KeyEnter;
            continue;
        }
        if (ready == 0)
            return NoByte;
        if (ready < 0)
            return InputEnd;
        unsigned char byte;
        ssize_t got = read(0, &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return InputEnd;
        // Ctrl-C that a terminal gives as a key (its signals off) is the
        // interrupt all the same.
        if (byte == KeyInterrupt && d->modes.terminal) {
            raise(SIGINT);
            continue;
        }
        return byte;
    }
}

// An editing character that the terminal names, when it is one that no
// password character could be: a control code other than Enter and Escape.
static uint8_t EditingCharacter(cc_t c) {
    if (c == 127 || (c > 0 && c < 32 && c != '\r' && c != '\n' && c != KeyEscape))
        return (uint8_t)c;
    return 0;
}

static KeyDecoder Keyboard;
static int KeyboardStarted;

static KeyDecoder* TheKeyboard() {
    if (!KeyboardStarted) {
        KeyboardStarted = 1;
        KeyboardModes modes = {0, 0, 0};
        struct termios terminal;
        if (isatty(0) && tcgetattr(0, &terminal) == 0) {
            modes.terminal = 1;
            modes.erase = EditingCharacter(terminal.c_cc[VERASE]);
            modes.kill = EditingCharacter(terminal.c_cc[VKILL]);
        } else {
            modes.terminal = (uint8_t)isatty(0);
        }
        StartBufferDecoder(&Keyboard, 0, 0, &modes);
        Keyboard.next = NextInputByte;
    }
    return &Keyboard;
}

uint8_t ReadKey() {
    FlushConsoleText();
    NoticeBreakAlways();
    if (BreakAtPrompt())
        return KeyEnter;
    uint8_t key;
    if (!TakeKeyFileKey(&key))
        key = DecodeKey(TheKeyboard());
    if (key == KeyEnter || key == KeyLineFeed)
        CheckHoldersAfterAnswer();
    return key;
}

int KeyWaiting() {
    FlushConsoleText();
    NoticeBreakAlways();
    if (KeyFileKeyWaiting())
        return 1;
    return DecoderKeyWaiting(TheKeyboard());
}

int KeyInputEnded() {
    return TheKeyboard()->ended;
}

int KeysFromKeyboard() {
    // A key file gives the password once, like a pipe.
    return !KeyFileInUse() && TheKeyboard()->modes.terminal;
}

size_t EarlierPassword(uint8_t* password) {
    if (KeyFileInUse())
        return KeyFileEarlierPassword(password);
    return TakeEarlierBytes(TheKeyboard(), 1, password);
}

void ForgetTypedKeys() {
    ForgetKeptBytes(&Keyboard);
}
