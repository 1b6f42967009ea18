// Process entry on Windows: the command line as UTF-8, the options of the
// Linux programs, the console prepared, and the drive handed to the frame.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frame/frame.h"
#include "platform/win32/win32.h"

#include <shellapi.h>

// The arguments as UTF-8, whatever the system's code page.
static char** Arguments(int* count) {
    int wideCount = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
    if (wide == 0)
        return 0;
    char** argv = (char**)calloc((size_t)wideCount + 1, sizeof *argv);
    if (argv == 0)
        return 0;
    for (int i = 0; i < wideCount; ++i) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, 0, 0, 0, 0);
        argv[i] = (char*)malloc(size > 0 ? (size_t)size : 1);
        if (argv[i] == 0)
            return 0;
        argv[i][0] = 0;
        if (size > 0)
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, argv[i], size, 0, 0);
    }
    LocalFree(wide);
    *count = wideCount;
    return argv;
}

int main(int, char**) {
    int argc = 0;
    char** argv = Arguments(&argc);
    if (argv == 0) {
        fprintf(stderr, "vaultix: cannot read the command line\n");
        return ExitRefused;
    }
    FrameCommandLine frame;
    int code = TakeCommandLine(argc, argv, &frame);
    if (code >= 0) {
        // Help, version, reports and recovery are done: what they printed
        // must have reached standard output.
        if (fflush(stdout) != 0 || ferror(stdout)) {
            fprintf(stderr, "vaultix: standard output: cannot be written\n");
            code = OutputWritten ? 1 : ExitRefused;
        }
        return code;
    }
    StartTerminal();
    RunProgram(frame.argc, frame.argv);
}
