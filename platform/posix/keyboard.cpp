// Keys from standard input: a terminal's escape sequences become the two
// codes of a function or cursor key; redirected input gives its bytes as
// they are.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix.h"

enum { NoByte = -1, InputEnd = -2 };
// How long the rest of an escape sequence may take before the Escape key
// counts as pressed on its own.
enum { SequenceWaitMs = 40 };

static int InputIsTerminal = -1;
static int Ended;
static int HeldByte = NoByte;
static int QueuedScan = NoByte;

static int IsTerminalInput() {
    if (InputIsTerminal < 0)
        InputIsTerminal = isatty(0);
    return InputIsTerminal;
}

// The next input byte, NoByte when none comes within the wait (a negative
// wait waits for ever), or InputEnd. A break signal arriving meanwhile is
// acted on here.
static int NextByte(int waitMs) {
    if (HeldByte != NoByte) {
        int byte = HeldByte;
        HeldByte = NoByte;
        return byte;
    }
    for (;;) {
        struct pollfd watch[2] = {{0, POLLIN, 0}, {BreakWakeDescriptor(), POLLIN, 0}};
        int ready = poll(watch, watch[1].fd >= 0 ? 2 : 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && watch[1].revents != 0) {
            NoticeBreakAlways();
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
        return byte;
    }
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

// After an Escape: the scan code of the key whose sequence follows, 0 for a
// sequence of no key the program knows, or NoByte for a lone Escape.
static int ReadSequence() {
    int introducer = NextByte(SequenceWaitMs);
    if (introducer != '[' && introducer != 'O') {
        if (introducer >= 0)
            HeldByte = introducer;
        return NoByte;
    }
    // Only the first number counts: modifiers such as ";5" change nothing.
    int number = 0, inFirst = 1;
    for (;;) {
        int byte = NextByte(SequenceWaitMs);
        if (byte < 0)
            return 0;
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

uint8_t ReadKey() {
    NoticeBreakAlways();
    if (QueuedScan != NoByte) {
        uint8_t scan = (uint8_t)QueuedScan;
        QueuedScan = NoByte;
        return scan;
    }
    for (;;) {
        int byte = Ended ? InputEnd : NextByte(-1);
        if (byte == InputEnd) {
            Ended = 1;
            return 'A';
        }
        if (byte != 27 || !IsTerminalInput())
            return (uint8_t)byte;
        int scan = ReadSequence();
        if (scan == NoByte)
            return 27;
        if (scan != 0) {
            QueuedScan = scan;
            return 0;
        }
    }
}

int KeyWaiting() {
    NoticeBreakAlways();
    if (QueuedScan != NoByte || HeldByte != NoByte)
        return 1;
    if (Ended)
        return 0;
    int byte = NextByte(0);
    if (byte == InputEnd) {
        Ended = 1;
        return 0;
    }
    if (byte == NoByte)
        return 0;
    HeldByte = byte;
    return 1;
}

int KeyInputEnded() {
    return Ended;
}
