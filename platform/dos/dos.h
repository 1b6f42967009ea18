// The DOS platform's own interface: the register structure, the interrupt
// primitive and the start-up code's hand-over to C.
#ifndef VAULTIX_DOS_H
#define VAULTIX_DOS_H

#include <stddef.h>
#include <stdint.h>

// The registers an interrupt takes and gives back. Each general register is
// reachable as its 32-bit, 16-bit and byte parts, as the services name them.
#define VAULTIX_REGISTER(R)                  \
    union {                                  \
        uint32_t e##R##x;                    \
        uint16_t R##x;                       \
        struct { uint8_t R##l, R##h; };      \
    }
#define VAULTIX_INDEX_REGISTER(R) \
    union {                       \
        uint32_t e##R;            \
        uint16_t R;               \
    }

struct Registers {
    VAULTIX_REGISTER(a);
    VAULTIX_REGISTER(b);
    VAULTIX_REGISTER(c);
    VAULTIX_REGISTER(d);
    VAULTIX_INDEX_REGISTER(si);
    VAULTIX_INDEX_REGISTER(di);
    uint16_t ds;
    uint16_t es;
    uint16_t flags;
};

#undef VAULTIX_REGISTER
#undef VAULTIX_INDEX_REGISTER

enum { CarryFlag = 0x0001 };

// Performs software interrupt `number` with the registers given and leaves
// the registers and flags it returned in the same structure. Handlers that
// return with the caller's flags word still on the stack (the absolute disk
// transfers) are named by `leavesFlags`; the word is removed here.
void CallInterrupt(uint8_t number, Registers* registers, int leavesFlags);

// An INT 21h call; non-zero when DOS reported an error (carry set).
int CallDos(Registers* registers);

// A fresh structure whose segment registers are the program's own.
void PrepareRegisters(Registers* registers);

// DOS function AX, with DX given and the other registers prepared; its
// results are left in the structure. Non-zero when DOS reported an error.
int CallDosWith(Registers* registers, uint16_t ax, uint16_t dx = 0);

// ---------------------------------------------------------------- start-up
// Filled by the start-up code before C runs.
extern "C" {
extern uint16_t DataSegment;       // DS = ES = SS
extern uint16_t CodeSegment;
extern uint16_t PrefixSegment;     // the program segment prefix
// The start-up code's routines take their arguments on the stack and leave
// them there for the caller to remove, whatever convention the compiled code
// uses among its own functions.
#define VAULTIX_STACK_ARGUMENTS __attribute__((regparm(0), cdecl))
// One byte of far memory, for reading the prefix and the environment.
VAULTIX_STACK_ARGUMENTS uint8_t ReadFarByte(uint16_t segment, uint16_t offset);
VAULTIX_STACK_ARGUMENTS void WriteFarByte(uint16_t segment, uint16_t offset, uint8_t value);
// The entries of the interrupt handlers in the start-up code.
void BreakEntry();
void CriticalErrorEntry();
// Called by the start-up code once segments, stack and BSS are ready.
[[noreturn]] void StartProgram();
// Used by BreakEntry.
extern void (*BreakTarget)();
extern uint8_t BreakHeld;
// Set by BreakEntry when DOS reports a break while breaks are held.
extern uint8_t BreakNoted;
}

// A Ctrl-C or Ctrl-Break that the program read from the keyboard itself, so
// that DOS never saw it: acted on as DOS would act on the break (the
// handler), or noted for BreakRequested while breaks are held.
void BreakKeyRead();
enum { CtrlCKey = 0x03 };

// The physical address of a data-segment address, as the floppy DMA sees it.
inline uint32_t PhysicalAddress(const void* p) {
    return ((uint32_t)DataSegment << 4) + (uint16_t)(uintptr_t)p;
}

// ---------------------------------------------------------------- internal
// Console state taken at start: background and cursor shape.
void PrepareConsole();
// Whether standard output is the console, taken at start; what is still
// collected of a redirected standard output goes out before the process ends.
void PrepareStandardOutput();
void FlushStandardOutput();
// Gives the rest of the cursor's line the current colour, for what DOS
// prints after the program ends.
void ColourRestOfLine();

#endif
