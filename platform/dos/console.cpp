// The colour console over the video BIOS and standard output over DOS.
#include "platform/dos/dos.h"
#include "platform/platform.h"

enum { VideoInterrupt = 0x10 };
enum { HiddenCursorShape = 0x2000, StandardOutputHandle = 1 };

static uint8_t Background;
static uint8_t Attribute = ColourLightGrey;
static uint16_t NormalCursorShape = 0x0607;

// Video BIOS function AX with BX and CX given and the other registers
// prepared; its results are left in the structure.
static void CallVideo(Registers* r, uint16_t ax, uint16_t bx = 0, uint16_t cx = 0) {
    PrepareRegisters(r);
    r->ax = ax;
    r->bx = bx;
    r->cx = cx;
    CallInterrupt(VideoInterrupt, r, 0);
}

static uint8_t ActivePage() {
    Registers r;
    CallVideo(&r, 0x0F00);
    return r.bh;
}

void PrepareConsole() {
    Registers r;
    CallVideo(&r, 0x0800, (uint16_t)(ActivePage() << 8));
    // Setting a colour clears blinking and keeps the screen's background.
    Background = r.ah & 0x70;
    Attribute = Background | ColourLightGrey;
    CallVideo(&r, 0x0300, (uint16_t)(ActivePage() << 8));
    if ((r.cx & HiddenCursorShape) == 0)
        NormalCursorShape = r.cx;
}

void SetTextColour(uint8_t colour) {
    Attribute = Background | (colour & 0x0F);
}

// Function 09h puts the attribute (and the character) at the cursor without
// moving it; the teletype then writes the character again and advances,
// handling line ends, backspace and scrolling. Control characters get no
// 09h, which would leave their glyph on the screen.
void ConsolePutChar(char c) {
    uint8_t page = ActivePage();
    Registers r;
    uint8_t code = (uint8_t)c;
    if (code != '\r' && code != '\n' && code != '\b' && code != 7) {
        CallVideo(&r, (uint16_t)(0x0900 | code), (uint16_t)(page << 8 | Attribute), 1);
    }
    CallVideo(&r, (uint16_t)(0x0E00 | code), (uint16_t)(page << 8 | Attribute));
}

void ConsolePrint(const char* text) {
    while (*text != 0)
        ConsolePutChar(*text++);
}

// Some BIOSes scroll with the attribute of the cell at the cursor, so the
// lines DOS prints after the program would take the colour of its last
// message: the rest of the cursor's line gets the current colour.
void ColourRestOfLine() {
    Registers r;
    CallVideo(&r, 0x0F00);
    uint8_t columns = r.ah, page = r.bh;
    CallVideo(&r, 0x0300, (uint16_t)(page << 8));
    uint8_t column = r.dl;
    if (column >= columns)
        return;
    CallVideo(&r, 0x0920, (uint16_t)(page << 8 | Attribute), (uint16_t)(columns - column));
}

static void SetCursorShape(uint16_t shape) {
    Registers r;
    CallVideo(&r, 0x0100, 0, shape);
}

void HideCursor() {
    SetCursorShape(HiddenCursorShape);
}

void ShowCursor() {
    SetCursorShape(NormalCursorShape);
}

static void WriteHandle(uint16_t handle, const char* bytes, uint16_t count) {
    Registers r;
    PrepareRegisters(&r);
    r.ah = 0x40;
    r.bx = handle;
    r.cx = count;
    r.edx = (uint16_t)(uintptr_t)bytes;
    CallDos(&r);
}

// On the console, standard output goes straight to DOS, so its characters
// appear in order with the colour printer's; redirected to a file or
// device it is collected in blocks of 512 bytes.
enum { OutputBlockSize = 512, DeviceFlag = 0x80, ConsoleOutputFlag = 0x02 };
static char OutputBlock[OutputBlockSize];
static uint16_t OutputUsed;
static uint8_t OutputRedirected;

void PrepareStandardOutput() {
    Registers r;
    PrepareRegisters(&r);
    r.ax = 0x4400;
    r.bx = StandardOutputHandle;
    OutputRedirected =
        !CallDos(&r) && (r.dx & (DeviceFlag | ConsoleOutputFlag)) != (DeviceFlag | ConsoleOutputFlag);
}

void FlushStandardOutput() {
    if (OutputUsed != 0)
        WriteHandle(StandardOutputHandle, OutputBlock, OutputUsed);
    OutputUsed = 0;
}

static void PutStandardByte(char c) {
    if (OutputUsed == OutputBlockSize)
        FlushStandardOutput();
    OutputBlock[OutputUsed++] = c;
}

void WriteStandardOutput(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n')
            PutStandardByte('\r');
        PutStandardByte(text[i]);
    }
    if (!OutputRedirected)
        FlushStandardOutput();
}

// ---------------------------------------------------------------- keyboard
// Keys from the console are read through the BIOS, which gives the character
// code and the scan code together: a function or cursor key is 0, or 0xE0 on
// the enhanced keyboard's own keys, with a scan code, while 0xE0 with scan
// code 0 is the character typed as Alt+224. Redirected input is read through
// DOS, byte by byte, and ends at the end of its file.
enum { KeyboardInterrupt = 0x16, StandardInputHandle = 0 };
enum { ConsoleInputFlag = 0x01, InputDeviceFlag = 0x80 };
// The BIOS data area's keyboard flags: bit 4 marks an enhanced keyboard,
// whose keys the BIOS gives with function 10h.
enum { BiosDataSegment = 0x40, KeyboardFlags3 = 0x96, EnhancedKeyboard = 0x10 };

static int8_t InputIsConsole = -1;
static int16_t QueuedScan = -1;
static uint8_t InputEnded;

// A floppy drive always has a disk to eject and insert again.
int ReinsertWanted() {
    return 1;
}

int KeysFromKeyboard() {
    if (InputIsConsole < 0) {
        Registers r;
        PrepareRegisters(&r);
        r.ax = 0x4400;
        r.bx = StandardInputHandle;
        InputIsConsole = !CallDos(&r) && (r.dx & (InputDeviceFlag | ConsoleInputFlag)) ==
                                             (InputDeviceFlag | ConsoleInputFlag);
    }
    return InputIsConsole;
}

static uint8_t ReadRedirectedKey() {
    if (!InputEnded) {
        uint8_t byte;
        Registers r;
        PrepareRegisters(&r);
        r.ah = 0x3F;
        r.bx = StandardInputHandle;
        r.cx = 1;
        r.edx = (uint16_t)(uintptr_t)&byte;
        if (!CallDos(&r) && r.ax == 1)
            return byte;
        InputEnded = 1;
    }
    return 'A';
}

uint8_t ReadKey() {
    if (QueuedScan >= 0) {
        uint8_t scan = (uint8_t)QueuedScan;
        QueuedScan = -1;
        return scan;
    }
    if (!KeysFromKeyboard())
        return ReadRedirectedKey();
    Registers r;
    PrepareRegisters(&r);
    r.ah = (ReadFarByte(BiosDataSegment, KeyboardFlags3) & EnhancedKeyboard) ? 0x10 : 0x00;
    CallInterrupt(KeyboardInterrupt, &r, 0);
    // Ctrl-C, or the empty key that Ctrl-Break leaves: read here, DOS never
    // sees it, so it is the break DOS would have reported.
    if (r.al == CtrlCKey || r.ax == 0)
        BreakKeyRead();
    if (r.al == 0 || (r.al == 0xE0 && r.ah != 0)) {
        QueuedScan = r.ah;
        return 0;
    }
    return r.al;
}

int KeyWaiting() {
    if (QueuedScan >= 0)
        return 1;
    if (InputEnded)
        return 0;
    Registers r;
    CallDosWith(&r, 0x0B00);
    return r.al != 0;
}

int KeyInputEnded() {
    return InputEnded;
}

size_t EarlierPassword(uint8_t* password) {
    password[0] = 0;
    return 0;
}
