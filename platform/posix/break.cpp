// Control-Break on Linux: the terminating signals are breaks (see
// breakstate.cpp), and a key read waiting in poll wakes up at each.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/hosted/hosted.h"

// Written by the signal handler so that a key read waiting in poll wakes up.
static int WakePipe[2] = {-1, -1};
// Set by the handler before it writes the pipe: the pipe is read only then,
// not at every service call that notices breaks.
static volatile sig_atomic_t WakeWritten;

static void OnBreakSignal(int sig) {
    int saved = errno;
    NoteBreakArrival(sig);
    // A key read waiting in poll wakes up either way: a prompt takes a
    // break at once, held or not.
    if (WakePipe[1] >= 0) {
        WakeWritten = 1;
        char byte = 0;
        ssize_t ignored = write(WakePipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

void StartBreakArrivals() {
    if (WakePipe[0] < 0 && pipe2(WakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        WakePipe[0] = WakePipe[1] = -1;
    struct sigaction action = {};
    // Zeroed, the mask blocks no other signal.
    action.sa_handler = OnBreakSignal;
    // Restarted, so that no transfer is cut short by a break: the key read
    // learns of it through the wake pipe.
    action.sa_flags = SA_RESTART;
    const int signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    for (int sig : signals)
        sigaction(sig, &action, 0);
}

void DrainBreakWake() {
    // A signal after the flag is cleared writes a byte that this read or
    // the next drain takes.
    if (!WakeWritten)
        return;
    WakeWritten = 0;
    char drain[16];
    if (WakePipe[0] >= 0)
        while (read(WakePipe[0], drain, sizeof drain) > 0) {
        }
}

int BreakWakeDescriptor() {
    return WakePipe[0];
}
