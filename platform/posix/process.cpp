// The process on Linux: its own file, the drive it lies on, and its end.
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix.h"

const char* ProgramFilePath() {
    // Names the running file itself, even after it has been replaced.
    return "/proc/self/exe";
}

const char* CopySourcePath() {
    return EmbeddedDosProgramName;
}

int SystemHasFloppyDrive(uint8_t) {
    return 1;
}

int ProgramIsOnDrive(uint8_t) {
    // A floppy that holds a file of the host is mounted or loop-backed, and
    // the drive layer refuses such a floppy before anything is written.
    return 0;
}

uint8_t* TakeWorkMemory(uint32_t size) {
    return (uint8_t*)malloc(size);
}

void ExitProcess(uint8_t code) {
    ForgetTypedKeys();
    FinishOutput(code);
    RestoreTerminal();
    _exit(code);
}

const char* SecuringProgramName() {
    return "vaultix";
}

const char* RestoringProgramName() {
    return "vaultix-restore";
}
