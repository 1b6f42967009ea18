// The process on Windows: its own file, the clock, memory and its end.
#include <stdlib.h>

#include "platform/win32/win32.h"

const char HostSystemName[] = "Windows";

const char OwnProgramName[] = "<the program's own file>";

const char* ProgramFilePath() {
    return OwnProgramName;
}

int OwnProgramPath(wchar_t* out, size_t size) {
    DWORD length = GetModuleFileNameW(0, out, (DWORD)size);
    return length == 0 || length >= size ? -1 : 0;
}

const char* CopySourcePath() {
    return EmbeddedDosProgramName;
}

uint8_t* TakeWorkMemory(uint32_t size) {
    return (uint8_t*)malloc(size);
}

uint32_t FileDateTime() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    if (local.wYear < 1980 || local.wYear > 2107)
        return (uint32_t)(1 << 5 | 1) << 16;  // 1 January 1980, midnight
    uint16_t date = (uint16_t)((local.wYear - 1980) << 9 | local.wMonth << 5 | local.wDay);
    uint16_t time = (uint16_t)(local.wHour << 11 | local.wMinute << 5 | local.wSecond / 2);
    return (uint32_t)date << 16 | time;
}

void ExitProcess(uint8_t code) {
    code = EndImageCopy(code);
    ForgetTypedKeys();
    if (StatusWanted && code != 0)
        ReportRefused();
    FinishClosingLines(code);
    int failed = FinishOutput(code);
    ReleaseFloppies();
    RestoreTerminal();
    // A run that a break stopped ends as the Linux programs do after the
    // signal: 128 and its number (Ctrl-C and Ctrl-Break: 130).
    UINT status = BreakEndingSignal() != 0 ? 128u + (UINT)BreakEndingSignal()
                                           : LinuxExitCode(code, failed);
    // A report that was not told is refused, whatever stopped it.
    if (StatusWanted && BreakEndingSignal() == 0 && status != 0)
        status = ExitRefused;
    ::ExitProcess(status);
}

const char* SecuringProgramName() {
    return "vaultix";
}

const char* RestoringProgramName() {
    return "vaultix-restore";
}
