// Which floppy a drive letter stands for: a floppy named on the command line
// stands for A:, then the variables VAULTIX_A and VAULTIX_B, then what the
// host finds.
#include <stdlib.h>

#include "platform/platform.h"
#include "platform/hosted/hosted.h"

const char* FloppyOperand;

const char* FloppyPath(uint8_t drive, const char** source) {
    if (drive == 0 && FloppyOperand != 0) {
        if (source != 0)
            *source = "command line";
        return FloppyOperand;
    }
    const char* variable = drive == 0 ? "VAULTIX_A" : "VAULTIX_B";
    const char* named = getenv(variable);
    if (named != 0 && named[0] != 0) {
        if (source != 0)
            *source = variable;
        return named;
    }
    return HostFloppyPath(drive, source);
}
