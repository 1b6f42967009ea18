// Where a pending Control-Break is acted on: the services that notice it,
// with the operating system's checking on or off, and a held break.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

enum { HandlerRan = 42, CallReturned = 7 };

void OnBreakInChild() {
    _exit(HandlerRan);
}

enum Setting { CheckingOn, CheckingOff, Held };

// Runs one service in a child with a break pending; its exit code tells
// whether the handler ran.
int RunWithPendingBreak(Setting setting, void (*call)()) {
    pid_t child = fork();
    if (child == 0) {
        InstallBreakHandler(OnBreakInChild);
        if (setting == CheckingOff)
            BreakCheckingOff();
        if (setting == Held)
            HoldBreak(1);
        raise(SIGINT);
        call();
        _exit(CallReturned);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void OpenAFile() {
    FileStream* file = OpenStream("/dev/null", "rb");
    if (file)
        CloseStream(file);
}
void DeleteAFile() { DeleteFile("/nonexistent/vaultix"); }
void WriteOutput() { WriteStandardOutput("", 0); }
void TestForKey() { KeyWaiting(); }
void PrintOnConsole() { ConsolePrint(""); }

TEST(ControlBreak, IsActedOnWhereTheSystemWouldNoticeIt) {
    struct Case {
        const char* name;
        void (*call)();
        int checkingOn, checkingOff, held;
    } cases[] = {
        {"open", OpenAFile, HandlerRan, CallReturned, CallReturned},
        {"delete", DeleteAFile, HandlerRan, CallReturned, CallReturned},
        {"standard output", WriteOutput, HandlerRan, CallReturned, CallReturned},
        {"key waiting", TestForKey, HandlerRan, HandlerRan, CallReturned},
        {"console printer", PrintOnConsole, CallReturned, CallReturned, CallReturned},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunWithPendingBreak(CheckingOn, c.call), c.checkingOn) << c.name;
        EXPECT_EQ(RunWithPendingBreak(CheckingOff, c.call), c.checkingOff) << c.name;
        EXPECT_EQ(RunWithPendingBreak(Held, c.call), c.held) << c.name;
    }
}

// A break discarded while held stays discarded once the hold ends.
void HoldThenRelease() {
    HoldBreak(0);
    KeyWaiting();
}

TEST(ControlBreak, HeldBreakIsNeverActedOnLater) {
    EXPECT_EQ(RunWithPendingBreak(Held, HoldThenRelease), CallReturned);
}

}  // namespace
