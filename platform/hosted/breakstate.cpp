// Control-Break on the hosted systems: what a break that arrived (a signal
// on Linux, a console event on Windows) does to the run. The services
// notice a pending break where DOS would; while breaks are held one is only
// noted, for BreakRequested between two transfers, and a prompt takes it at
// once. The arrival side (NoteBreakArrival) is safe in a signal handler.
#include <signal.h>

#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/hosted/hosted.h"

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

void NoteBreakArrival(int sig) {
    LastBreakSignal = sig;
    if (BreakHeld)
        BreakNoted = 1;
    else
        BreakPending = 1;
}

void InstallBreakHandler(BreakHandler handler) {
    InstalledHandler = handler;
    StartBreakArrivals();
}

void BreakCheckingOff() {
    BreakChecking = 0;
}

void HoldBreak(int held) {
    // A break that came before the hold and was not acted on yet is never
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

static void RunBreakHandler() {
    DrainBreakWake();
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
