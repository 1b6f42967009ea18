// The mode flag: 'j' in the executable that secures, 'J' in the copy that
// securing leaves on the floppy. It is always read from the program's file
// at VAULTIX_MODE_FLAG_OFFSET, never from memory; the build places this
// variable's section at that offset and checks it.
#include "frame/frame.h"

__attribute__((section(".modeflag"), used)) extern const char ModeFlag = VAULTIX_MODE_FLAG_VALUE;
