// The reports of several floppies on Linux, one process each.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/hosted/hosted.h"

// Each floppy is reported by a process of its own, in turn, as one run of
// the report would: what one floppy's reading does (a refusal, a failed
// read) ends its report only.
int ReportStatuses(const char** operands, int count) {
    int told = 0;
    for (int i = 0; i < count; ++i) {
        const char* operand = operands[i];
        fflush(stdout);
        pid_t child = fork();
        if (child < 0) {
            fprintf(stderr, "vaultix: cannot start the report: %s\n", strerror(errno));
            return ExitRefused;
        }
        if (child == 0) {
            ReportOperand(operand, "device");
            _exit(ExitRefused);
        }
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status)) {
            // Stopped by a signal: the reports end by it as well.
            signal(WTERMSIG(status), SIG_DFL);
            raise(WTERMSIG(status));
            _exit(128 + WTERMSIG(status));
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++told;
        } else if (StatusPorcelain) {
            PrintPorcelain(operand, "refused", 0, -1);
            FlushStandardOutput();
        }
    }
    return told == count ? 0 : ExitRefused;
}
