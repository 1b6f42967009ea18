// The interrupt primitive: the one place where C reaches DOS and the BIOS.
#include "platform/dos/dos.h"

#include "platform/platform.h"

// Offsets of the structure's fields as the assembly below addresses them.
static_assert(offsetof(Registers, eax) == 0 && offsetof(Registers, ebx) == 4 &&
                  offsetof(Registers, ecx) == 8 && offsetof(Registers, edx) == 12 &&
                  offsetof(Registers, esi) == 16 && offsetof(Registers, edi) == 20 &&
                  offsetof(Registers, ds) == 24 && offsetof(Registers, es) == 26 &&
                  offsetof(Registers, flags) == 28,
              "register structure layout");

void PrepareRegisters(Registers* registers) {
    memset(registers, 0, sizeof *registers);
    registers->ds = DataSegment;
    registers->es = DataSegment;
}

int CallDos(Registers* registers) {
    CallInterrupt(0x21, registers, 0);
    return (registers->flags & CarryFlag) != 0;
}

int CallDosWith(Registers* registers, uint16_t ax, uint16_t dx) {
    PrepareRegisters(registers);
    registers->ax = ax;
    registers->dx = dx;
    return CallDos(registers);
}

// The handler is called through its vector as the INT instruction would
// (flags pushed, interrupts off, far call), so one body serves every
// interrupt number. While the caller's DS and ES are replaced, the structure
// is reached through SS, which is the program's data segment. Compiled code
// relies on EBP being kept, on DS = ES = SS and on the direction flag being
// clear when this returns; everything else is declared clobbered.
void CallInterrupt(uint8_t number, Registers* registers, int leavesFlags) {
    uint32_t vector = (uint32_t)number * 4;
    uint32_t leaves = leavesFlags != 0;
    asm volatile(
        "pushl %%ebp\n\t"
        "pushw %%ds\n\t"
        "pushw %%es\n\t"
        "pushl %%eax\n\t"
        "xorw %%bx, %%bx\n\t"
        "movw %%bx, %%fs\n\t"
        "pushl %%fs:(%%edx)\n\t"
        "movl %%eax, %%ebp\n\t"
        // The test's result survives the loads below: moves and segment
        // loads leave the flags alone.
        "testl %%ecx, %%ecx\n\t"
        "movl 4(%%ebp), %%ebx\n\t"
        "movl 8(%%ebp), %%ecx\n\t"
        "movl 12(%%ebp), %%edx\n\t"
        "movl 16(%%ebp), %%esi\n\t"
        "movl 20(%%ebp), %%edi\n\t"
        "movw 26(%%ebp), %%es\n\t"
        "pushw 24(%%ebp)\n\t"
        "movl 0(%%ebp), %%eax\n\t"
        "popw %%ds\n\t"
        "jnz 1f\n\t"
        "pushfw\n\t"
        "cli\n\t"
        "lcallw *%%ss:2(%%esp)\n\t"
        "jmp 2f\n"
        "1:\n\t"
        "pushfw\n\t"
        "cli\n\t"
        "lcallw *%%ss:2(%%esp)\n\t"
        // lea, unlike add, keeps the carry flag that carries the result.
        "leal 2(%%esp), %%esp\n"
        "2:\n\t"
        "pushfw\n\t"
        "pushl %%ebp\n\t"
        "movl 10(%%esp), %%ebp\n\t"
        "movl %%eax, 0(%%ebp)\n\t"
        "movl %%ebx, 4(%%ebp)\n\t"
        "movl %%ecx, 8(%%ebp)\n\t"
        "movl %%edx, 12(%%ebp)\n\t"
        "movl %%esi, 16(%%ebp)\n\t"
        "movl %%edi, 20(%%ebp)\n\t"
        "movw %%ds, 24(%%ebp)\n\t"
        "movw %%es, 26(%%ebp)\n\t"
        "popl %%eax\n\t"
        "popw %%ax\n\t"
        "movw %%ax, 28(%%ebp)\n\t"
        "addl $8, %%esp\n\t"
        "popw %%es\n\t"
        "popw %%ds\n\t"
        "popl %%ebp\n\t"
        "cld"
        : "+a"(registers), "+d"(vector), "+c"(leaves)
        :
        : "ebx", "esi", "edi", "memory", "cc");
}
