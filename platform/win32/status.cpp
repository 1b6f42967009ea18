// The reports of several floppies on Windows: one process of this program
// for each, in turn, as the Linux programs fork one. A single floppy is
// reported by this process itself.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "frame/frame.h"
#include "platform/hosted/cp437table.h"
#include "platform/win32/win32.h"

// The operand of a report run in this process, for its refusal line.
static const char* ReportedOperand;

// Appends one argument as the C runtime's parser reads it back: quoted,
// with backslashes doubled before a quote.
static int AppendArgument(wchar_t* line, size_t size, const char* argument) {
    wchar_t wide[MAX_PATH * 2];
    if (WideText(argument, strlen(argument), wide, MAX_PATH * 2) < 0)
        return -1;
    size_t at = wcslen(line);
    if (at + 3 >= size)
        return -1;
    if (at != 0)
        line[at++] = L' ';
    line[at++] = L'"';
    for (const wchar_t* c = wide;; ++c) {
        size_t slashes = 0;
        while (*c == L'\\') {
            ++slashes;
            ++c;
        }
        size_t copies = *c == 0 ? slashes * 2 : *c == L'"' ? slashes * 2 + 1 : slashes;
        if (at + copies + 3 >= size)
            return -1;
        for (size_t i = 0; i < copies; ++i)
            line[at++] = L'\\';
        if (*c == 0)
            break;
        line[at++] = *c;
    }
    line[at++] = L'"';
    line[at] = 0;
    return 0;
}

// The key file's password, given to every report: as UTF-8, the line the
// key file held.
static char KeyLine[4 * 31 + 2];
static size_t KeyLineLength;

static void TakeKeyLine() {
    uint8_t key;
    while (TakeKeyFileKey(&key) && key != '\r') {
        uint32_t character = key < 128 ? key : Cp437Upper[key - 128];
        if (character < 0x80) {
            KeyLine[KeyLineLength++] = (char)character;
        } else if (character < 0x800) {
            KeyLine[KeyLineLength++] = (char)(0xC0 | character >> 6);
            KeyLine[KeyLineLength++] = (char)(0x80 | (character & 0x3F));
        } else {
            KeyLine[KeyLineLength++] = (char)(0xE0 | character >> 12);
            KeyLine[KeyLineLength++] = (char)(0x80 | (character >> 6 & 0x3F));
            KeyLine[KeyLineLength++] = (char)(0x80 | (character & 0x3F));
        }
    }
    KeyLine[KeyLineLength++] = '\n';
}

static void WipeKeyLine() {
    volatile char* c = KeyLine;
    for (size_t i = 0; i < sizeof KeyLine; ++i)
        c[i] = 0;
    KeyLineLength = 0;
}

// Runs one report in a process of its own: its exit status, or -1 when it
// could not be started.
static long RunReport(const char* operand) {
    wchar_t program[MAX_PATH * 2];
    static wchar_t line[MAX_PATH * 8];
    line[0] = 0;
    if (OwnProgramPath(program, MAX_PATH * 2) != 0)
        return -1;
    char narrow[MAX_PATH * 4];
    if (NarrowText(program, narrow, sizeof narrow) != 0 ||
        AppendArgument(line, sizeof line / sizeof line[0], narrow) != 0 ||
        AppendArgument(line, sizeof line / sizeof line[0], "--status") != 0 ||
        ((StatusWanted & StatusNoPassword) &&
         AppendArgument(line, sizeof line / sizeof line[0], "--no-password") != 0) ||
        (StatusPorcelain && AppendArgument(line, sizeof line / sizeof line[0], "--porcelain")) ||
        (KeyLineLength != 0 &&
         (AppendArgument(line, sizeof line / sizeof line[0], "--key-file") != 0 ||
          AppendArgument(line, sizeof line / sizeof line[0], "-") != 0)) ||
        AppendArgument(line, sizeof line / sizeof line[0], "--") != 0 ||
        AppendArgument(line, sizeof line / sizeof line[0], operand) != 0)
        return -1;
    STARTUPINFOW start;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    HANDLE keyRead = 0, keyWrite = 0;
    if (KeyLineLength != 0) {
        SECURITY_ATTRIBUTES inherited = {sizeof inherited, 0, TRUE};
        if (!CreatePipe(&keyRead, &keyWrite, &inherited, 0))
            return -1;
        SetHandleInformation(keyWrite, HANDLE_FLAG_INHERIT, 0);
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = keyRead;
        start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION child;
    BOOL started = CreateProcessW(program, line, 0, 0, TRUE, 0, 0, 0, &start, &child);
    if (keyRead != 0)
        CloseHandle(keyRead);
    if (!started) {
        if (keyWrite != 0)
            CloseHandle(keyWrite);
        return -1;
    }
    if (keyWrite != 0) {
        DWORD written;
        WriteFile(keyWrite, KeyLine, (DWORD)KeyLineLength, &written, 0);
        CloseHandle(keyWrite);
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    return (long)status;
}

static void ReportHere(const char* operand) {
    ReportedOperand = operand;
    ReportOperand(operand, "drive");
    ReportRefused();
    fflush(stdout);
    ::ExitProcess((UINT)ExitRefused);
}

void ReportRefused() {
    if (ReportedOperand != 0 && StatusPorcelain) {
        PrintPorcelain(ReportedOperand, "refused", 0, -1);
        FlushStandardOutput();
    }
    ReportedOperand = 0;
}

int ReportStatuses(const char** operands, int count) {
    if (count == 1)
        ReportHere(operands[0]);
    if (KeyFileInUse())
        TakeKeyLine();
    int told = 0;
    for (int i = 0; i < count; ++i) {
        fflush(stdout);
        FlushStandardOutput();
        long status = RunReport(operands[i]);
        if (status < 0) {
            fprintf(stderr, "vaultix: cannot start the report: %s\n",
                    WindowsReason(GetLastError()));
            WipeKeyLine();
            return ExitRefused;
        }
        // Stopped by Ctrl-C: the reports end as well.
        if (status >= 128 && status < 160) {
            WipeKeyLine();
            return (int)status;
        }
        if (status == 0)
            ++told;
    }
    WipeKeyLine();
    return told == count ? 0 : ExitRefused;
}
