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
    if (StatusWanted != 0 && frame.argv[1] != 0) {
        DriveOperand drive;
        ParseDriveOperand(frame.argv[1], &drive);
        if (drive.drive != NoDrive && drive.colon)
            ReportStatus(drive.letter);
    }
    RunProgram(frame.argc, frame.argv);
}
