// Process entry on Linux: takes the options, prepares the terminal and hands
// the drive to the program frame.
#include <stdio.h>

#include "frame/frame.h"
#include "platform/posix/posix.h"

int main(int argc, char** argv) {
    FrameCommandLine frame;
    int code = TakeCommandLine(argc, argv, &frame);
    if (code >= 0) {
        fflush(stdout);
        return ferror(stdout) ? 1 : code;
    }
    StartTerminal();
    RunProgram(frame.argc, frame.argv);
}
