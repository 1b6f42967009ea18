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
    // The frame refuses any other operand, and shows its usage without one.
    const char* drive = frame.argv[1];
    if (StatusWanted != 0 && drive != 0 && ((drive[0] | 0x20) == 'a' || (drive[0] | 0x20) == 'b') &&
        drive[1] == ':')
        ReportStatus(drive);
    RunProgram(frame.argc, frame.argv);
}
