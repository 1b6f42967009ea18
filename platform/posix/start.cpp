// Process entry on Linux: takes the options, prepares the terminal and hands
// the drive to the program frame.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "frame/frame.h"
#include "platform/hosted/hosted.h"

int main(int argc, char** argv) {
    FrameCommandLine frame;
    int code = TakeCommandLine(argc, argv, &frame);
    if (code >= 0) {
        // Help, version, reports and recovery are done: what they printed
        // must have reached standard output.
        if (fflush(stdout) != 0 || ferror(stdout)) {
            fprintf(stderr, "vaultix: standard output: %s\n", strerror(errno ? errno : EIO));
            code = OutputWritten ? 1 : ExitRefused;
        }
        return code;
    }
    StartTerminal();
    RunProgram(frame.argc, frame.argv);
}
