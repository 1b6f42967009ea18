// Control-Break on Windows: the console's Ctrl-C, Ctrl-Break and close
// events are breaks (see platform/hosted/breakstate.cpp), as the Linux
// programs' signals are. The console calls its handler on a thread of its
// own; the run acts on the break on its own thread.
#include "platform/win32/win32.h"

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
    NoteBreakArrival(signal);
    // A key read waiting for the console or a pipe wakes up either way: a
    // prompt takes a break at once, held or not.
    if (WakeEvent != 0)
        SetEvent(WakeEvent);
    WakeKeyRead();
}

static BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        BreakArrived(CtrlCSignal);
        return TRUE;
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
        event == CTRL_SHUTDOWN_EVENT) {
        // The console closes: the run stops at its next boundary, as at a
        // hang-up, and ends the process itself; Windows waits a few seconds
        // for it.
        BreakArrived(HangupSignal);
        Sleep(INFINITE);
    }
    return FALSE;
}

HANDLE BreakWakeEvent() {
    return WakeEvent;
}

void StartBreakArrivals() {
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

void DrainBreakWake() {
    if (WakeEvent != 0)
        ResetEvent(WakeEvent);
}

int BreakWakeDescriptor() {
    return -1;
}
