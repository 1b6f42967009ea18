// The process on Linux: its own file, the drive it lies on, and its end.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/hosted/hosted.h"

const char HostSystemName[] = "Linux";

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

// The floppy's files are the core's own (fat/): Linux reaches the floppy by
// its sectors alone.
int SystemKeepsFloppyFiles() {
    return 0;
}

int ProgramIsOnDrive(uint8_t) {
    // A floppy that holds a file of the host is mounted or loop-backed, and
    // the drive layer refuses such a floppy before anything is written.
    return 0;
}

uint8_t* TakeWorkMemory(uint32_t size) {
    return (uint8_t*)malloc(size);
}

// A run that a signal stopped ends by that signal, as the shell expects of
// it: a loop or a script around it stops as well. SIGQUIT alone ends with
// its status and without the core dump of its default action, which would
// hold what the run knew of the password.
[[noreturn]] static void EndBySignal(int sig) {
    if (sig != SIGQUIT) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigaction(sig, &action, 0);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, 0);
        raise(sig);
    }
    _exit(128 + sig);
}

void ExitProcess(uint8_t code) {
    code = EndImageCopy(code);
    ForgetTypedKeys();
    FinishClosingLines(code);
    int failed = FinishOutput(code);
    RestoreTerminal();
    if (BreakEndingSignal() != 0)
        EndBySignal(BreakEndingSignal());
    _exit(LinuxExitCode(code, failed));
}

const char* SecuringProgramName() {
    return "vaultix";
}

const char* RestoringProgramName() {
    return "vaultix-restore";
}
