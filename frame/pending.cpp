// Stand-ins that let the program link and run before securing, restoring
// and the secret wipe are built; their real bodies replace these.
#include "cipher/cipher.h"
#include "frame/frame.h"

__attribute__((weak)) void SecureDisk(char) {
    ExitWithMessage("\r\n Securing is not built yet.\r\n", 1);
}

__attribute__((weak)) void RestoreDisk(char) {
    ExitWithMessage("\r\n Restoring is not built yet.\r\n", 1);
}

__attribute__((weak)) void WipeAllSecrets() {
    WipeSecret(PasswordBuffer, sizeof PasswordBuffer);
}

__attribute__((weak)) void WipeSecret(void* memory, size_t length) {
    volatile uint8_t* bytes = (volatile uint8_t*)memory;
    while (length-- != 0)
        *bytes++ = 0;
}
