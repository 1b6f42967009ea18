// Runs single procedures of the program frame on the real Linux platform, so
// that the end-to-end tests can drive them through a terminal before the
// procedures that call them exist. Results go to standard error as
// "NAME=VALUE" lines.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "disk/disk.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/hosted/hosted.h"

static void ReportKey(const char* name) {
    fprintf(stderr, "%s=%d\n", name, ReadKey());
}

int main(int argc, char** argv) {
    StartTerminal();
    HideCursor();
    InstallBreakHandler(OnControlBreak);
    const char* command = argc > 1 ? argv[1] : "";
    if (strcmp(command, "password") == 0) {
        PrintInColour(ColourLightGrey, "   Enter the password: ");
        ReadPassword();
        fprintf(stderr, "\nPASSWORD=");
        for (const uint8_t* p = PasswordBuffer; *p != 0; ++p)
            fprintf(stderr, "%02x", *p);
        fprintf(stderr, "\n");
        ReportKey("NEXT");
    } else if (strcmp(command, "reinsert") == 0) {
        // Keys typed before the prompt must not answer it.
        fprintf(stderr, "READY\n");
        while (!KeyWaiting()) {
        }
        PromptReinsert();
        ReportKey("NEXT");
    } else if (strcmp(command, "keys") == 0) {
        for (int i = atoi(argc > 2 ? argv[2] : "0"); i > 0; --i)
            ReportKey("KEY");
    } else if (strcmp(command, "hold") == 0) {
        HoldBreak(1);
        fprintf(stderr, "HELD\n");
        // Work while held, no prompt: a break is only noted.
        while (!KeyWaiting()) {
        }
        HoldBreak(0);
        ReportKey("KEY");
        // A break discarded while held must not be acted on here.
        fprintf(stderr, "WAITING=%d\n", KeyWaiting());
    } else if (strcmp(command, "held-prompt") == 0) {
        // A prompt while breaks are held: a break ends the run at once.
        HoldBreak(1);
        fprintf(stderr, "HELD\n");
        ReportKey("KEY");
    } else if (strcmp(command, "shred") == 0 && argc > 3) {
        // The file-size limit stands for a disk that fills up.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {(rlim_t)atol(argv[3]), (rlim_t)atol(argv[3])};
        setrlimit(RLIMIT_FSIZE, &limit);
        ShredFile(argv[2]);
    } else if (strcmp(command, "capture") == 0 && argc > 3) {
        // A run that made the capture file, and maybe must keep it.
        strcpy(TempName, argv[2]);
        strcpy(CapturePath + 3, TempName);
        FileStream* file = OpenStream(CapturePath, "wbx");
        if (file == 0 || WriteStream(file, "data", 4) != 4 || CloseStream(file) != 0)
            ExitWithMessage("\r\n cannot make the capture file\r\n", 1);
        CaptureCreated = 1;
        CaptureKept = argv[3][0] == '1';
        ExitWithMessage("\r\n Error writing disk!\r\n", 1);
    } else if (strcmp(command, "remount") == 0 && argc > 4) {
        // The end of a run that changed a floppy its DOS mounted by itself,
        // the floppy left busy and/or restored, with the exit code given.
        DosViewBypassed = 1;
        FloppyChanged = 'A';
        FloppyWritten = 1;
        FloppyLeftBusy = (uint8_t)atoi(argv[2]);
        FloppyLeftRestored = (uint8_t)atoi(argv[3]);
        ExitWithMessage("\r\n ended\r\n", (uint16_t)atoi(argv[4]));
    } else if (strcmp(command, "progress") == 0 && argc > 2) {
        for (int i = 3; i < argc; ++i)
            PrintProgress((uint32_t)atol(argv[i]), (uint32_t)atol(argv[2]));
    } else if (strcmp(command, "standard") == 0 && argc > 2) {
        PrintStandard(argv[2]);
    } else {
        ExitWithMessage("\r\n unknown command\r\n", 1);
    }
    ExitWithMessage("\r\n finished\r\n", 0);
}
