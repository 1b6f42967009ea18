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
uint8_t BreakNoted;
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
// The frame looks at the drive operand alone and refuses a second one: the
// words past the second operand are not kept.
enum { KeptArguments = 3 };
static char* Arguments[KeptArguments + 1];

static uint16_t ReadFarWord(uint16_t segment, uint16_t offset) {
    return (uint16_t)(ReadFarByte(segment, offset) | ReadFarByte(segment, offset + 1) << 8);
}

// From DOS 3.0 on the environment block's strings end with an empty one,
// followed by a count word and the program's full path.
static void TakeArgumentZero() {
    Registers r;
    CallDosWith(&r, 0x3000);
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
    while (*p != 0 && count < KeptArguments) {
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

static void TakeBreakState();

void StartProgram() {
    TakeBreakState();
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

const char* CopySourcePath() {
    return 0;
}

// ---------------------------------------------------------------- Control-Break
// DOS puts the program's own break vector back when it ends, so the old one
// is not kept.
void InstallBreakHandler(BreakHandler handler) {
    BreakTarget = handler;
    SetVector(0x23, BreakEntry);
}

// DOS's BREAK setting as the user had it, put back at every exit.
static uint8_t BreakSettingAtStart;
static uint8_t BiosBreakAtStart;

static void SetBreakChecking(uint8_t on) {
    Registers r;
    CallDosWith(&r, 0x3301, on);
}

void BreakCheckingOff() {
    SetBreakChecking(0);
}

// The BIOS sets bit 7 of its break flag at every Ctrl-Break and never
// clears it: a change since the hold began tells of a new one.
enum { BiosDataSegment = 0x40, BiosBreakFlag = 0x71, BiosBreakBit = 0x80 };
static uint8_t BreakFlagAtHold;

static uint8_t BiosBreakSeen() {
    return ReadFarByte(BiosDataSegment, BiosBreakFlag) & BiosBreakBit;
}

static void TakeBreakState() {
    Registers r;
    CallDosWith(&r, 0x3300);
    BreakSettingAtStart = r.dl != 0;
    BiosBreakAtStart = BiosBreakSeen();
}

void HoldBreak(int held) {
    BreakHeld = held != 0;
    BreakNoted = 0;
    BreakFlagAtHold = BiosBreakSeen();
}

// With DOS checking off, DOS reports a break only at console I/O, so the
// keyboard is looked at here as well: Ctrl-C waiting there, or the empty
// key that a Ctrl-Break leaves, is taken out and counts as a break.
static int BreakKeyWaiting() {
    enum { ZeroFlag = 0x0040, CtrlC = 0x03 };
    Registers r;
    PrepareRegisters(&r);
    r.ah = 0x01;
    CallInterrupt(0x16, &r, 0);
    if ((r.flags & ZeroFlag) != 0 || (r.al != CtrlC && r.ax != 0))
        return 0;
    PrepareRegisters(&r);
    r.ah = 0x00;
    CallInterrupt(0x16, &r, 0);
    return 1;
}

void BreakKeyRead() {
    if (BreakHeld)
        BreakNoted = 1;
    else
        BreakTarget();
}

int BreakRequested() {
    int requested = BreakNoted || BreakKeyWaiting() || BiosBreakSeen() != BreakFlagAtHold;
    BreakNoted = 0;
    BreakFlagAtHold = BiosBreakSeen();
    return requested;
}

// A Ctrl-C or Ctrl-Break that the run has acted on must not reach the
// command interpreter, which would ask whether to end its batch file. Its
// key goes from the keyboard buffer; one that DOS still holds is delivered
// at a call that looks for breaks, to the handler, which returns while
// breaks are held; and the BIOS flag is put back as it was.
static void ConsumeBreaks() {
    while (BreakKeyWaiting()) {
    }
    Registers r;
    CallDosWith(&r, 0x0B00);
    while (BreakKeyWaiting()) {
    }
    if (!BiosBreakAtStart && BiosBreakSeen())
        WriteFarByte(BiosDataSegment, BiosBreakFlag,
                     (uint8_t)(ReadFarByte(BiosDataSegment, BiosBreakFlag) & ~BiosBreakBit));
}

[[noreturn]] void ExitProcess(uint8_t code) {
    // From here a break is only noted: the run is ending already.
    BreakHeld = 1;
    FlushStandardOutput();
    ColourRestOfLine();
    ConsumeBreaks();
    SetBreakChecking(BreakSettingAtStart);
    Registers r;
    CallDosWith(&r, (uint16_t)(0x4C00 | code));
    for (;;) {
    }
}

const char* ClosingMessage(const char* message, uint16_t) {
    return message;
}

int BannerWanted() {
    return 1;
}

const char* SecuringProgramName() {
    return "VAULTIX.EXE";
}

const char* RestoringProgramName() {
    return "the restoring VAULTIX.EXE";
}

const char* FloppyNameOf(char driveLetter) {
    static char name[] = "A:";
    name[0] = driveLetter;
    return name;
}
