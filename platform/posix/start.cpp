// Process entry on Linux: prepares the terminal and hands the command line
// to the program frame.
#include "frame/frame.h"
#include "platform/posix/posix.h"

int main(int argc, char** argv) {
    StartTerminal();
    RunProgram(argc, argv);
}
