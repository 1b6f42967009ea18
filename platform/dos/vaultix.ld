/* The DOS executable in the small model: an MZ header, the code segment and
   the data segment, each segment's contents starting at its address 0. The
   data segment holds initialised data, BSS and the stack, and all of it is
   given the full 64 KB; DS = ES = SS. DOS need only find room for the image
   and a start-up stack: the start-up code asks for the rest of the data
   segment (start.S), and says how much memory the program needs where DOS
   has less.
   The mode flag is the first byte of the code segment, so its file offset is
   the header's size whatever the code's size: keep VAULTIX_MODE_FLAG_OFFSET_DOS
   equal to HeaderBytes.
   The link writes an ELF file, so that unused sections are dropped and equal
   strings merged; its loaded sections, laid out by their load addresses from
   the header on, are the executable's file (objcopy -O binary). */
ENTRY(_start)

HeaderBytes = 32;
RelocationTable = 28;
StackTop = 0xFFF0;
/* The least stack the program is allowed to run with. */
StackBudget = 4096;
/* The stack the start-up code runs on until the data segment is whole. */
StartStack = 512;
ExecutableLimit = 41984;

SECTIONS
{
  .header 0 : AT(0)
  {
    SHORT(0x5A4D)
    SHORT(__file_bytes % 512)
    SHORT((__file_bytes + 511) / 512)
    SHORT(1)                          /* one relocation */
    SHORT(HeaderBytes / 16)
    SHORT(StartStack / 16)            /* least memory beyond the image */
    SHORT(__extra_paragraphs)         /* the rest of the data segment at most */
    SHORT(__data_paragraph)           /* SS, relocated by DOS */
    SHORT(__start_stack)              /* SP: the start-up stack's top */
    SHORT(0)                          /* checksum, unused */
    SHORT(_start)                     /* IP */
    SHORT(0)                          /* CS, relocated by DOS */
    SHORT(RelocationTable)
    SHORT(0)                          /* overlay number */
    SHORT(DataSegmentWord)            /* the relocation: CS:DataSegmentWord */
    SHORT(0)
  }

  .text 0 : AT(HeaderBytes)
  {
    KEEP(*(.modeflag))
    KEEP(*(.startup))
    *(.text .text.*)
  }
  __data_paragraph = (SIZEOF(.text) + 15) / 16;

  /* Nothing lies at address 0 of the data segment, so no object's address
     is a null pointer. */
  .data 0 : AT(HeaderBytes + __data_paragraph * 16)
  {
    LONG(0)
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(16);
    /* DOSBox 0.74 hangs loading an executable of a whole number of 512-byte
       sectors from a floppy image (its own FAT driver; the same file runs
       from a host folder): such a file gets 16 more bytes. */
    . = . + ((HeaderBytes + __data_paragraph * 16 + .) % 512 == 0 ? 16 : 0);
  }
  __file_bytes = HeaderBytes + __data_paragraph * 16 + SIZEOF(.data);
  __extra_paragraphs = (0x10000 - SIZEOF(.data)) / 16;
  __start_stack = SIZEOF(.data) + StartStack;
  /* The program's memory block: the prefix's 256 bytes, the code and the
     whole data segment. */
  __needed_paragraphs = 0x10 + __data_paragraph + 0x1000;

  /* The two large buffers first and in this order, whatever order the
     compiler emits them in: where the data segment's 64 KB physical
     boundary falls among them then moves only with the load address and
     the sizes in front. Placement's transfers take a window of the key's
     storage that crosses no boundary; the sector buffer's whole-track
     transfers are split at one. */
  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss.KeyBuffer)
    *(.bss.SectorBuffer)
    *(.bss .bss.* COMMON)
    __bss_end = .;
  }
  __stack_top = StackTop;

  /* Constructors would never run: the core has none, and this says so. */
  .constructors (NOLOAD) : { *(.init_array .init_array.* .ctors .ctors.*) }

  /DISCARD/ : { *(.eh_frame .eh_frame_hdr .comment .note .note.*) }
}

ASSERT(SIZEOF(.constructors) == 0, "static constructors are not supported")
ASSERT(StackTop - __bss_end >= StackBudget,
       "data segment budget exceeded: data, BSS and a 4 KB stack must fit 64 KB")
ASSERT(__file_bytes <= ExecutableLimit,
       "the executable exceeds 41,984 bytes, the secured floppy's small volume")
