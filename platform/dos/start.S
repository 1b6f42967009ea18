/* Process start-up and the interrupt handlers' entries, in real mode. */
/* gcc predefines i386 as a macro, which would spoil the .arch directive. */
#undef i386
    .code16
    .section .startup, "ax"

/* The data segment's paragraph relative to the load image; the executable's
   relocation entry points here, so DOS turns it into the real segment. */
    .globl DataSegmentWord
DataSegmentWord:
    .word __data_paragraph

/* Up to the processor test this runs on any x86 and uses only 8086
   instructions: FLAGS bits 12 to 15 are stuck at 1 on an 8086 and at 0 on a
   286 in real mode, and can be changed only on a 386 or later. */
    .arch i8086
    .globl _start
_start:
    pushf
    pop %cx
    mov %cx, %ax
    and $0x0fff, %ax
    push %ax
    popf
    pushf
    pop %ax
    and $0xf000, %ax
    cmp $0xf000, %ax
    je .Lold_processor
    mov %cx, %ax
    or $0x7000, %ax
    push %ax
    popf
    pushf
    pop %ax
    push %cx
    popf
    test $0x7000, %ax
    jnz .Lprocessor_ok
.Lold_processor:
    push %cx
    popf
    push %cs
    pop %ds
    mov $.Lold_processor_text, %dx
    mov $0x09, %ah
    int $0x21
    mov $0x4c01, %ax
    int $0x21
.Lold_processor_text:
    .ascii "\r\n VAULTIX needs a 386 or later processor.\r\n$"

/* DOS gave the program at least its image and the start-up stack; the
   memory block (ES: the program segment prefix) grows to the whole data
   segment here, or the run ends before anything else, saying how many bytes
   the program needs. Still only 8086 instructions; DS = CS for the text,
   whose figure is written in decimal into the room before its end. */
.Lprocessor_ok:
    mov $__needed_paragraphs, %bx
    mov $0x4a, %ah
    int $0x21
    jnc .Lmemory_ok
    push %cs
    pop %ds
    mov $__needed_paragraphs, %ax
    mov $16, %cx
    mul %cx                            /* DX:AX: the bytes needed */
    mov $.Lfigure_end, %di
    xor %bp, %bp                       /* digits since the last comma */
.Lfigure_digit:
    mov $10, %cx
    mov %ax, %bx
    mov %dx, %ax
    xor %dx, %dx
    div %cx
    mov %ax, %si                       /* the high word's quotient */
    mov %bx, %ax
    div %cx                            /* SI:AX the quotient, DX the digit */
    cmp $3, %bp
    jne .Lfigure_no_comma
    dec %di
    movb $',', (%di)
    xor %bp, %bp
.Lfigure_no_comma:
    add $'0', %dl
    dec %di
    mov %dl, (%di)
    inc %bp
    mov %si, %dx
    mov %dx, %cx
    or %ax, %cx
    jnz .Lfigure_digit
    mov $.Lmemory_text, %dx
    mov $0x09, %ah
    int $0x21
    mov %di, %dx
    mov $0x09, %ah
    int $0x21
    mov $0x4c01, %ax
    int $0x21
.Lmemory_text:
    .ascii "\r\n Not enough memory: VAULTIX needs $"
    .ascii "          "
.Lfigure_end:
    .ascii " bytes free.\r\n$"

    .arch i386
.Lmemory_ok:
    mov %es, %bx                       /* the program segment prefix */
    mov %cs:DataSegmentWord, %ax
    mov %ax, %ds
    mov %ax, %es
    cli
    mov %ax, %ss
    movl $__stack_top, %esp            /* the upper half of ESP is zero */
    sti
    cld
    mov $__bss_start, %di
    mov $__bss_end, %cx
    sub %di, %cx
    xor %al, %al
    rep stosb
    mov %bx, PrefixSegment
    mov %ds, DataSegment
    mov %cs, CodeSegment
    calll StartProgram
    mov $0x4c01, %ax
    int $0x21

/* INT 23h. While a break is held it only notes it for BreakRequested and
   returns with IRET, so DOS carries on with the call that noticed it. Otherwise it never
   returns: the handler runs on a fresh stack in the program's segments,
   since DOS calls it from wherever the break was noticed. */
    .globl BreakEntry
BreakEntry:
    push %ds
    mov %cs:DataSegmentWord, %ds
    cmpb $0, BreakHeld
    jne .Lbreak_held
    mov %ds, %ax
    mov %ax, %es
    cli
    mov %ax, %ss
    movl $__stack_top, %esp
    sti
    cld
    calll *BreakTarget
.Lbreak_held:
    movb $1, BreakNoted
    pop %ds
    iret

/* INT 24h: every critical error is answered with Fail, so the failing call
   returns an error to the program instead of DOS asking the user. */
    .globl CriticalErrorEntry
CriticalErrorEntry:
    mov $3, %al
    iret

/* uint8_t ReadFarByte(uint16_t segment, uint16_t offset) */
    .globl ReadFarByte
ReadFarByte:
    push %es
    movw 6(%esp), %es
    movzwl 10(%esp), %ecx
    movzbl %es:(%ecx), %eax
    pop %es
    retl

/* void WriteFarByte(uint16_t segment, uint16_t offset, uint8_t value) */
    .globl WriteFarByte
WriteFarByte:
    push %es
    movw 6(%esp), %es
    movzwl 10(%esp), %ecx
    movb 14(%esp), %al
    movb %al, %es:(%ecx)
    pop %es
    retl

/* The stack is never executed. */
    .section .note.GNU-stack, "", @progbits
