// The controlling terminal's modes for the run, given back at every way out.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/hosted/hosted.h"

static int TerminalFd = -1;
static struct termios SavedModes;
static struct termios RunModes;

static void ApplyRunModes() {
    if (TerminalFd >= 0)
        tcsetattr(TerminalFd, TCSANOW, &RunModes);
}

void RestoreTerminal() {
    if (TerminalFd >= 0)
        tcsetattr(TerminalFd, TCSANOW, &SavedModes);
}

static void OnStop(int) {
    RestoreTerminal();
    ResetConsoleLook();
    raise(SIGSTOP);
    // Running again: the shell may have changed the modes meanwhile.
    ApplyRunModes();
    RepaintConsoleLook();
}

static void OnContinue(int) {
    ApplyRunModes();
    RepaintConsoleLook();
}

static void OnFatalSignal(int sig) {
    RestoreTerminal();
    ResetConsoleLook();
    // The handler was reset on entry (SA_RESETHAND) and the signal is
    // blocked until it returns: then the default action ends the process.
    raise(sig);
}

void StartTerminal() {
    // Zeroed, the mask blocks no other signal.
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, 0);
    // Setting modes from the background must not stop the process.
    sigaction(SIGTTOU, &action, 0);

    int fd = ConsoleDescriptor();
    if (!isatty(fd) && isatty(0))
        fd = 0;
    if (isatty(fd) && tcgetattr(fd, &SavedModes) == 0) {
        RunModes = SavedModes;
        // Keys arrive as typed: Enter is 13, as on the PC keyboard.
        RunModes.c_iflag &= ~(tcflag_t)(ICRNL | INLCR | IGNCR);
        RunModes.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        RunModes.c_lflag |= ISIG;
        RunModes.c_oflag &= ~(tcflag_t)OPOST;
        RunModes.c_cc[VMIN] = 1;
        RunModes.c_cc[VTIME] = 0;
        TerminalFd = fd;
        ApplyRunModes();
    }

    action.sa_flags = SA_RESTART;
    action.sa_handler = OnStop;
    sigaction(SIGTSTP, &action, 0);
    action.sa_handler = OnContinue;
    sigaction(SIGCONT, &action, 0);
    action.sa_handler = OnFatalSignal;
    action.sa_flags = SA_RESETHAND;
    const int fatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    for (int sig : fatal)
        sigaction(sig, &action, 0);
}
