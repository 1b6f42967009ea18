/* The packed DOS program's start: unpacks the program's load image where
   DOS would have loaded it and starts it as DOS would have (pack.py writes
   the parameters and appends the stream). 8086 instructions only, so that
   the program's own processor test still speaks on an 8086 or 286.

   On entry DS = ES = the program segment prefix, CS = the load segment and
   SS:SP a small stack just past the packed image. The stub grows the memory
   block to what the program needs, copies the packed image (itself and the
   stream) to just past where the unpacked image ends, continues there and
   unpacks into the load segment. The program then gets the registers DOS
   gave the stub, DS = ES = the prefix, its own start-up stack and entry. */
#undef i386
    .code16
    .arch i8086
    .text
    .globl _start

/* Offset 0, file offset 32: the program's mode flag. */
    .byte 0
/* Offset 1: the parameters, in pack.py's order. */
UnpackedBytes:      .word 0
PackedBytes:        .word 0     /* this stub, the message and the stream */
MoveParagraph:      .word 0     /* where the packed image moves, from the load segment */
NeededParagraphs:   .word 0     /* the program's memory block, from the prefix */
DataParagraph:      .word 0     /* the program's SS, from the load segment */
StartStack:         .word 0     /* the program's SP */
EntryOffset:        .word 0     /* the program's IP; its CS is the load segment */
Relocation:         .word 0     /* the word that DOS would add the load segment to */
StackParagraph:     .word 0     /* the stub's stack once moved, from the load segment */
Message:            .word 0     /* the text when memory is short, '$'-ended */
Stream:             .word 0
/* The word after the parameters: the entry, for the header. */
    .word _start

Target:             .word 0, 0
Saved:              .word 0, 0, 0, 0, 0, 0, 0

_start:
    mov %ax, %cs:Saved
    mov %bx, %cs:Saved+2
    mov %cx, %cs:Saved+4
    mov %dx, %cs:Saved+6
    mov %si, %cs:Saved+8
    mov %di, %cs:Saved+10
    mov %bp, %cs:Saved+12
    /* The program's whole block at once, as the program asks for it. */
    mov %cs:NeededParagraphs, %bx
    mov $0x4a, %ah
    int $0x21
    jc .Lno_memory
    mov %cs, %ax
    mov %ax, %ds
    add MoveParagraph, %ax
    mov %ax, %es
    xor %si, %si
    xor %di, %di
    mov PackedBytes, %cx
    cld
    rep movsb
    mov %ds, %ax
    add StackParagraph, %ax
    cli
    mov %ax, %ss
    mov $0x100, %sp
    sti
    push %es
    mov $.Lmoved, %ax
    push %ax
    lret

.Lmoved:
    mov %cs, %ax
    mov %ax, %ds
    sub MoveParagraph, %ax
    mov %ax, %es
    mov Stream, %si
    xor %di, %di
    mov $0x80, %bl
.Lnext:
    call .Lbit
    jnc .Lmatch
    movsb
    jmp .Lcheck
.Lmatch:
    call .Lgamma
    inc %cx
    mov %cx, %dx                       /* the length */
    call .Lgamma
    dec %cx
    mov %cl, %ah
    lodsb                              /* AX: the distance less one */
    push %si
    mov %di, %si
    sub %ax, %si
    dec %si
    mov %dx, %cx
    push %ds
    push %es
    pop %ds
    rep movsb
    pop %ds
    pop %si
.Lcheck:
    cmp UnpackedBytes, %di
    jb .Lnext

    mov %es, %ax
    mov Relocation, %bx
    add %ax, %es:(%bx)
    mov %ax, Target+2
    mov EntryOffset, %cx
    mov %cx, Target
    mov %ax, %dx
    add DataParagraph, %dx
    mov StartStack, %cx
    sub $0x10, %ax                     /* the prefix */
    cli
    mov %dx, %ss
    mov %cx, %sp
    sti
    mov %ax, %es
    mov Saved+2, %bx
    mov Saved+4, %cx
    mov Saved+6, %dx
    mov Saved+8, %si
    mov Saved+10, %di
    mov Saved+12, %bp
    mov %ax, %ds
    mov %cs:Saved, %ax
    ljmp *%cs:Target

/* The next bit of the stream in CF; BL holds the bits left, above a marker. */
.Lbit:
    add %bl, %bl
    jnz .Lbit_done
    mov (%si), %bl
    inc %si
    adc %bl, %bl
.Lbit_done:
    ret

/* An interleaved Elias gamma code into CX. */
.Lgamma:
    mov $1, %cx
.Lgamma_more:
    call .Lbit
    jnc .Lgamma_done
    call .Lbit
    adc %cx, %cx
    jmp .Lgamma_more
.Lgamma_done:
    ret

.Lno_memory:
    push %cs
    pop %ds
    mov Message, %dx
    mov $0x09, %ah
    int $0x21
    mov $0x4c01, %ax
    int $0x21

/* The stack is never executed. */
    .section .note.GNU-stack, "", @progbits
