/* Places the mode flag's section at a fixed file offset of the executable:
   the first loadable segment maps file offsets one to one, so address 0x400
   is file offset 1024. Keep in step with VAULTIX_MODE_FLAG_OFFSET. */
SECTIONS
{
  .modeflag 0x400 : { KEEP(*(.modeflag)) }
}
INSERT AFTER .interp;
