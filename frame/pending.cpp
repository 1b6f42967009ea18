// Stand-ins that let the program link and run before securing and restoring
// are built; their real bodies replace these.
#include "frame/frame.h"

__attribute__((weak)) void SecureDisk(char) {
    ExitWithMessage("\r\n Securing is not built yet.\r\n", 1);
}

__attribute__((weak)) void RestoreDisk(char) {
    ExitWithMessage("\r\n Restoring is not built yet.\r\n", 1);
}
