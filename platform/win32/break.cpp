// Control-Break on Windows: the console's Ctrl-C, Ctrl-Break and close
// events make a break pending, and the services notice it where DOS would,
// as the Linux programs notice their signals. The console calls its handler
// on a thread of its own; the run acts on the break on its own thread.
#include "frame/frame.h"
#include "platform/win32/win32.h"

static volatile LONG BreakPending;
static volatile LONG BreakHeld;
static volatile LONG BreakNoted;
static volatile LONG LastBreakSignal;
static int EndingSignal;
static int AtReinsertPrompt;
static int KeyGivenForBreak;
static int BreakChecking = 1;
static BreakHandler InstalledHandler;
static HANDLE WakeEvent;
static HANDLE MainThread;
// Held while the key read's state changes or a break cancels the read: the
// run's thread never starts another transfer before it has said that its
// key read is over.
static SRWLOCK KeyReadLock = SRWLOCK_INIT;
static int ReadingKeys;

void BeginKeyRead() {
    AcquireSRWLockExclusive(&KeyReadLock);
    ReadingKeys = 1;
    ReleaseSRWLockExclusive(&KeyReadLock);
}

void EndKeyRead() {
    AcquireSRWLockExclusive(&KeyReadLock);
    ReadingKeys = 0;
    ReleaseSRWLockExclusive(&KeyReadLock);
}

// Wakes a read of redirected keys that waits for input.
static void WakeKeyRead() {
    AcquireSRWLockExclusive(&KeyReadLock);
    if (MainThread != 0 && ReadingKeys)
        CancelSynchronousIo(MainThread);
    ReleaseSRWLockExclusive(&KeyReadLock);
}

void BreakArrived(int signal) {
    InterlockedExchange(&LastBreakSignal, signal);
    if (BreakHeld)
        InterlockedExchange(&BreakNoted, 1);
    else
        InterlockedExchange(&BreakPending, 1);
    // A key read waiting for the console or a pipe wakes up either way: a
    // prompt takes a break at once, held or not.
    if (WakeEvent != 0)
        SetEvent(WakeEvent);
}

static BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        BreakArrived(CtrlCSignal);
        WakeKeyRead();
        return TRUE;
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
        event == CTRL_SHUTDOWN_EVENT) {
        // The console closes: the run stops at its next boundary, as at a
        // hang-up, and ends the process itself; Windows waits a few seconds
        // for it.
        BreakArrived(HangupSignal);
        WakeKeyRead();
        Sleep(INFINITE);
    }
    return FALSE;
}

HANDLE BreakWakeEvent() {
    return WakeEvent;
}

void InstallBreakHandler(BreakHandler handler) {
    InstalledHandler = handler;
    if (WakeEvent == 0)
        WakeEvent = CreateEventW(0, TRUE, FALSE, 0);
    if (MainThread == 0)
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                        &MainThread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    // A console started without Ctrl-C (a child of a process that turned it
    // off) takes it again for the run.
    SetConsoleCtrlHandler(0, FALSE);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void BreakCheckingOff() {
    BreakChecking = 0;
}

void HoldBreak(int held) {
    // A break that came before the hold and was not acted on yet is never
    // lost: the hold notes it, and the run stops at its next boundary.
    int carried = held && !BreakHeld && BreakPending;
    InterlockedExchange(&BreakHeld, held != 0);
    InterlockedExchange(&BreakPending, 0);
    InterlockedExchange(&BreakNoted, carried);
}

int BreakRequested() {
    if (!BreakNoted)
        return 0;
    InterlockedExchange(&BreakNoted, 0);
    KeyGivenForBreak = 0;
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
    return -1;
}

static void RunBreakHandler() {
    if (BreakHeld) {
        InterlockedExchange(&BreakPending, 0);
        return;
    }
    if (!BreakPending || InstalledHandler == 0)
        return;
    InterlockedExchange(&BreakPending, 0);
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
