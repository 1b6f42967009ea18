// Keys from the Windows console (ReadConsoleInput): characters come as
// UTF-16 and become the code page 437 bytes a DOS keyboard gives, and a
// function or cursor key gives 0 and its scan code, which the console
// reports as the PC keyboard's. Redirected input is read as bytes and
// decoded as the Linux programs decode a pipe.

#include "platform/hosted/keydecoder.h"
#include "platform/win32/win32.h"

// ---------------------------------------------------------------- redirected input
static int NextPipeByte(KeyDecoder*, int waitMs) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == 0 || input == INVALID_HANDLE_VALUE)
        return InputEnd;
    if (waitMs >= 0 && GetFileType(input) == FILE_TYPE_PIPE) {
        DWORD available = 0;
        if (!PeekNamedPipe(input, 0, 0, 0, &available, 0))
            return InputEnd;
        if (available == 0)
            return NoByte;
    }
    for (;;) {
        uint8_t byte;
        DWORD got = 0;
        BeginKeyRead();
        BOOL read = ReadFile(input, &byte, 1, &got, 0);
        EndKeyRead();
        if (read && got == 1)
            return byte;
        // A break cancels a read that waits on a pipe: the run looks at it,
        // and reads on where it is to go on.
        if (GetLastError() == ERROR_OPERATION_ABORTED) {
            NoticeBreakAlways();
            if (waitMs < 0 && BreakAtPrompt())
                return KeyEnter;
            continue;
        }
        return InputEnd;
    }
}

static KeyDecoder Redirected;
static int Started;

static void StartKeyboard() {
    if (Started)
        return;
    Started = 1;
    KeyboardModes modes = {0, 0, 0};
    StartBufferDecoder(&Redirected, 0, 0, &modes);
    Redirected.next = NextPipeByte;
}

// ---------------------------------------------------------------- the console
static int QueuedScan = -1;
// The same key again, as often as the console counted it held down.
static int RepeatedKey = -1;
static WORD Repeats;
// A character decoded but not yet given (KeyWaiting looked ahead).
static int HeldKey = -1;
// The first half of a character beyond U+FFFF.
static int AwaitingLowSurrogate;

static int IsModifierKey(WORD key) {
    return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_CAPITAL ||
           key == VK_NUMLOCK || key == VK_SCROLL || key == VK_LWIN || key == VK_RWIN ||
           key == VK_APPS || key == VK_LSHIFT || key == VK_RSHIFT || key == VK_LCONTROL ||
           key == VK_RCONTROL || key == VK_LMENU || key == VK_RMENU;
}

// The code of one console key event: 0 to 255, 256 + scan for a function
// or cursor key, or -1 for an event that gives no key.
static int KeyOfEvent(const KEY_EVENT_RECORD* key) {
    wchar_t character = key->uChar.UnicodeChar;
    // Alt and the number pad's digits give their character as Alt rises.
    if (!key->bKeyDown) {
        if (key->wVirtualKeyCode == VK_MENU && character != 0)
            return Cp437OfCharacter(character) >= 0 ? Cp437OfCharacter(character)
                                                    : 256 + UntypableScanCode;
        return -1;
    }
    if (character >= 0xD800 && character <= 0xDBFF) {
        AwaitingLowSurrogate = 1;
        return -1;
    }
    if (character >= 0xDC00 && character <= 0xDFFF) {
        // A character beyond the code page in any case.
        int was = AwaitingLowSurrogate;
        AwaitingLowSurrogate = 0;
        return was ? 256 + UntypableScanCode : -1;
    }
    AwaitingLowSurrogate = 0;
    // Ctrl-C that the console gives as a key is the interrupt all the same.
    if (character == 3) {
        BreakArrived(CtrlCSignal);
        return -1;
    }
    if (character != 0) {
        if (character == 127)
            return KeyBackspace;
        int code = Cp437OfCharacter(character);
        return code >= 0 ? code : 256 + UntypableScanCode;
    }
    if (IsModifierKey(key->wVirtualKeyCode) || key->wVirtualScanCode == 0)
        return -1;
    return 256 + (key->wVirtualScanCode & 0xFF);
}

// The next key of the console, waiting at most waitMs (-1: for ever); -1
// when none came.
static int NextConsoleKey(int waitMs) {
    HANDLE input = ConsoleInput();
    for (;;) {
        HANDLE watched[2] = {input, BreakWakeEvent()};
        DWORD count = watched[1] != 0 ? 2 : 1;
        DWORD ready = WaitForMultipleObjects(count, watched, FALSE,
                                             waitMs < 0 ? INFINITE : (DWORD)waitMs);
        if (ready == WAIT_OBJECT_0 + 1) {
            NoticeBreakAlways();
            // A prompt takes a break at once, even while breaks are held.
            if (waitMs < 0 && BreakAtPrompt())
                return KeyEnter;
            continue;
        }
        if (ready != WAIT_OBJECT_0)
            return -1;
        INPUT_RECORD record;
        DWORD got = 0;
        if (!PeekConsoleInputW(input, &record, 1, &got) || got == 0) {
            if (waitMs >= 0)
                return -1;
            continue;
        }
        ReadConsoleInputW(input, &record, 1, &got);
        if (got == 1 && record.EventType == KEY_EVENT) {
            KEY_EVENT_RECORD key = record.Event.KeyEvent;
            int code = KeyOfEvent(&key);
            if (code >= 0) {
                if (key.bKeyDown && key.wRepeatCount > 1) {
                    RepeatedKey = code;
                    Repeats = (WORD)(key.wRepeatCount - 1);
                }
                return code;
            }
        }
    }
}

static uint8_t ConsoleKey() {
    if (QueuedScan >= 0) {
        uint8_t scan = (uint8_t)QueuedScan;
        QueuedScan = -1;
        return scan;
    }
    int code = HeldKey;
    HeldKey = -1;
    if (code < 0 && Repeats > 0) {
        --Repeats;
        code = RepeatedKey;
    }
    if (code < 0)
        code = NextConsoleKey(-1);
    if (code >= 256) {
        QueuedScan = code - 256;
        return 0;
    }
    return (uint8_t)code;
}

uint8_t ReadKey() {
    NoticeBreakAlways();
    if (BreakAtPrompt())
        return KeyEnter;
    uint8_t key;
    if (!TakeKeyFileKey(&key)) {
        StartKeyboard();
        key = ConsoleInput() != 0 ? ConsoleKey() : DecodeKey(&Redirected);
    }
    return key;
}

int KeyWaiting() {
    NoticeBreakAlways();
    if (KeyFileKeyWaiting())
        return 1;
    StartKeyboard();
    if (ConsoleInput() != 0) {
        if (QueuedScan >= 0 || HeldKey >= 0 || Repeats > 0)
            return 1;
        HeldKey = NextConsoleKey(0);
        return HeldKey >= 0;
    }
    return DecoderKeyWaiting(&Redirected);
}

int KeyInputEnded() {
    StartKeyboard();
    return ConsoleInput() == 0 && Redirected.ended;
}

int KeysFromKeyboard() {
    return !KeyFileInUse() && ConsoleInput() != 0;
}

size_t EarlierPassword(uint8_t* password) {
    if (KeyFileInUse())
        return KeyFileEarlierPassword(password);
    // The Windows console's entry has always stored code page 437 bytes;
    // redirected bytes are what earlier Linux entries stored for them.
    return TakeEarlierBytes(&Redirected, ConsoleInput() == 0, password);
}

void ForgetTypedKeys() {
    ForgetKeptBytes(&Redirected);
    HeldKey = -1;
    RepeatedKey = -1;
    Repeats = 0;
}
