// Process entry on Linux: hands the command line to the program frame.
#include "frame/frame.h"

int main(int argc, char** argv) {
    RunProgram(argc, argv);
}
