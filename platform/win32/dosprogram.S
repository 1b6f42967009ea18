/* The DOS program of the same build, carried inside the Windows programs:
   securing writes it onto the floppy as the restoring copy, so a floppy
   secured on Windows restores itself under DOS as one secured there does. */
    .section .rdata,"dr"
    .globl EmbeddedDosProgram
    .balign 16
EmbeddedDosProgram:
    .incbin VAULTIX_DOS_PROGRAM
EmbeddedDosProgramEnd:

    .globl EmbeddedDosProgramSize
    .balign 4
EmbeddedDosProgramSize:
    .long EmbeddedDosProgramEnd - EmbeddedDosProgram
