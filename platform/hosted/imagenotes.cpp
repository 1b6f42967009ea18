// What restoring into an image says alike on every host when the image is
// not kept.
#include <stdio.h>

#include "platform/platform.h"
#include "platform/hosted/hosted.h"

const char* ImageNotKept(const char* what, const char* reason) {
    static char message[HostPathBytes + 160];
    if (reason != 0)
        snprintf(message, sizeof message, "\r\n vaultix: %s: %s (%s).\r\n", OutputImage, what,
                 reason);
    else
        snprintf(message, sizeof message, "\r\n vaultix: %s: %s.\r\n", OutputImage, what);
    return message;
}

void NoteImageNotWritten() {
    static char note[HostPathBytes + 40];
    snprintf(note, sizeof note, "vaultix: %s: not written", OutputImage);
    SetExitNote(note);
}
