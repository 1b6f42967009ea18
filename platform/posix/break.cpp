// Control-Break on Linux: the terminating signals make a break pending, and
// the services notice it where DOS would.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

static volatile sig_atomic_t BreakPending;
static volatile sig_atomic_t BreakHeld;
static volatile sig_atomic_t BreakNoted;
// The signal that made the last break, and the one that the run ends by
// once it has acted on a break: 0 while none.
static volatile sig_atomic_t LastBreakSignal;
static int EndingSignal;
// Set at a re-insert prompt until the next transfer; and whether a key
// has been given there for a break the run has not acted on yet.
static int AtReinsertPrompt;
static int KeyGivenForBreak;
static int BreakChecking = 1;
static BreakHandler InstalledHandler;
// Written by the signal handler so that a key read waiting in poll wakes up.
static int WakePipe[2] = {-1, -1};

static void OnBreakSignal(int sig) {
    int saved = errno;
    LastBreakSignal = sig;
    if (BreakHeld)
        BreakNoted = 1;
    else
        BreakPending = 1;
    // A key read waiting in poll wakes up either way: a prompt takes a
    // break at once, held or not.
    if (WakePipe[1] >= 0) {
        char byte = 0;
        ssize_t ignored = write(WakePipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

void InstallBreakHandler(BreakHandler handler) {
    InstalledHandler = handler;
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

void BreakCheckingOff() {
    BreakChecking = 0;
}

void HoldBreak(int held) {
    // A signal that came before the hold and was not acted on yet is never
    // lost: the hold notes it, and the run stops at its next boundary.
    int carried = held && !BreakHeld && BreakPending;
    BreakHeld = held != 0;
    BreakPending = 0;
    BreakNoted = carried;
}

int BreakRequested() {
    if (!BreakNoted)
        return 0;
    BreakNoted = 0;
    KeyGivenForBreak = 0;
    // The run acts on the break: it ends by the signal once it has said
    // what the disk holds.
    EndingSignal = LastBreakSignal;
    return 1;
}

int BreakEndingSignal() {
    return EndingSignal;
}

void NoteReinsertPrompt(int at) {
    AtReinsertPrompt = at;
}

int BreakAtPrompt() {
    if (!BreakHeld || !BreakNoted)
        return 0;
    // The re-insert prompt is answered, once, so that the run acts on the
    // break in its own way just after it; any other prompt, or the
    // re-insert prompt again, ends the run here, between two transfers.
    if (AtReinsertPrompt && !KeyGivenForBreak) {
        KeyGivenForBreak = 1;
        return 1;
    }
    StopIfBreakRequested();
    return 0;
}

int BreakWakeDescriptor() {
    return WakePipe[0];
}

static void RunBreakHandler() {
    char drain[16];
    if (WakePipe[0] >= 0)
        while (read(WakePipe[0], drain, sizeof drain) > 0) {
        }
    if (BreakHeld) {
        BreakPending = 0;
        return;
    }
    if (!BreakPending || InstalledHandler == 0)
        return;
    BreakPending = 0;
    EndingSignal = LastBreakSignal;
    InstalledHandler();
}

void NoticeBreak() {
    if (BreakChecking)
        RunBreakHandler();
}

void NoticeBreakAlways() {
    RunBreakHandler();
}
