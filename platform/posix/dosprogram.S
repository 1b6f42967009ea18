/* The DOS program of the same build, carried inside the Linux programs:
   securing writes it onto the floppy as the restoring copy, so a floppy
   secured on Linux restores itself under DOS as one secured there does. */
    .section .rodata.dosprogram,"a",@progbits
    .globl EmbeddedDosProgram
    .type EmbeddedDosProgram, @object
    .balign 16
EmbeddedDosProgram:
    .incbin VAULTIX_DOS_PROGRAM
EmbeddedDosProgramEnd:
    .size EmbeddedDosProgram, EmbeddedDosProgramEnd - EmbeddedDosProgram

    .globl EmbeddedDosProgramSize
    .type EmbeddedDosProgramSize, @object
    .balign 4
EmbeddedDosProgramSize:
    .long EmbeddedDosProgramEnd - EmbeddedDosProgram
    .size EmbeddedDosProgramSize, 4

    .section .note.GNU-stack,"",@progbits
