// The process: start-up in C, the command line, Control-Break and exit.
#include "frame/frame.h"
#include "platform/dos/dos.h"
#include "platform/platform.h"

extern "C" {
uint16_t DataSegment;
uint16_t CodeSegment;
uint16_t PrefixSegment;
void (*BreakTarget)();
uint8_t BreakHeld;
}

static void SetVector(uint8_t number, void (*entry)()) {
    Registers r;
    PrepareRegisters(&r);
    r.ah = 0x25;
    r.al = number;
    r.ds = CodeSegment;
    r.edx = (uint16_t)(uintptr_t)entry;
    CallDos(&r);
}

// ---------------------------------------------------------------- command line
// The prefix's command-line tail: a length byte at 80h, the text from 81h.
enum { TailLength = 0x80, TailText = 0x81, EnvironmentWord = 0x2C };
// One byte more than the frame accepts, so a path too long for it is
// refused there rather than cut short here.
enum { ArgumentZeroSize = ProgramPathSize + 1 };

static char ArgumentZero[ArgumentZeroSize];
static char CommandLine[128];
static char* Arguments[64 + 2];

static uint16_t ReadFarWord(uint16_t segment, uint16_t offset) {
    return (uint16_t)(ReadFarByte(segment, offset) | ReadFarByte(segment, offset + 1) << 8);
}

// From DOS 3.0 on the environment block's strings end with an empty one,
// followed by a count word and the program's full path.
static void TakeArgumentZero() {
    Registers r;
    PrepareRegisters(&r);
    r.ah = 0x30;
    CallDos(&r);
    if (r.al < 3)
        return;
    uint16_t environment = ReadFarWord(PrefixSegment, EnvironmentWord);
    uint16_t at = 0;
    if (ReadFarByte(environment, 0) != 0) {
        while (ReadFarByte(environment, at) != 0 || ReadFarByte(environment, at + 1) != 0) {
            if (++at == 0x8000)
                return;
        }
        ++at;
    }
    if (ReadFarWord(environment, at + 1) == 0)
        return;
    at += 3;
    for (uint16_t i = 0; i + 1 < ArgumentZeroSize; ++i) {
        char c = (char)ReadFarByte(environment, at + i);
        if (c == 0)
            break;
        ArgumentZero[i] = c;
    }
}

static int SplitCommandLine() {
    uint8_t length = ReadFarByte(PrefixSegment, TailLength);
    if (length > 126)
        length = 126;
    for (uint8_t i = 0; i < length; ++i) {
        char c = (char)ReadFarByte(PrefixSegment, TailText + i);
        if (c == '\r')
            break;
        CommandLine[i] = c;
    }
    int count = 0;
    Arguments[count++] = ArgumentZero;
    char* p = CommandLine;
    while (*p != 0 && count < 64 + 1) {
        while (*p == ' ' || *p == '\t')
            *p++ = 0;
        if (*p == 0)
            break;
        Arguments[count++] = p;
        while (*p != 0 && *p != ' ' && *p != '\t')
            ++p;
    }
    return count;
}

void StartProgram() {
    PrepareConsole();
    PrepareStandardOutput();
    // A not-ready or write-protected disk fails the call, so the program's
    // own message follows, never DOS's question.
    SetVector(0x24, CriticalErrorEntry);
    TakeArgumentZero();
    int count = SplitCommandLine();
    RunProgram(count, Arguments);
}

const char* ProgramFilePath() {
    return ArgumentZero;
}

// ---------------------------------------------------------------- Control-Break
// DOS puts the program's own break vector back when it ends, so the old one
// is not kept.
void InstallBreakHandler(BreakHandler handler) {
    BreakTarget = handler;
    SetVector(0x23, BreakEntry);
}

void BreakCheckingOff() {
    Registers r;
    PrepareRegisters(&r);
    r.ax = 0x3301;
    r.dl = 0;
    CallDos(&r);
}

void HoldBreak(int held) {
    BreakHeld = held != 0;
}

[[noreturn]] void ExitProcess(uint8_t code) {
    FlushStandardOutput();
    ColourRestOfLine();
    Registers r;
    PrepareRegisters(&r);
    r.ah = 0x4C;
    r.al = code;
    CallDos(&r);
    for (;;) {
    }
}
