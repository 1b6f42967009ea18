// Internal interface between the pieces of the Windows platform layer.
//
// The Windows programs share the Linux programs' front end (options, key
// file, status report, closing lines: see platform/hosted/hosted.h, whose
// hosted services this layer implements as well) and differ below it:
// the console, the keyboard, the files and the floppies are Win32's.
#ifndef VAULTIX_WIN32_H
#define VAULTIX_WIN32_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h names two of the platform interface's services as macros for
// its own functions of the same names.
#undef DeleteFile
#undef GetDiskFreeSpace

#include "platform/platform.h"
#include "platform/hosted/hosted.h"

// ---------------------------------------------------------------- text (text.cpp)
// A UTF-8 text (a path, a message) as UTF-16 for the wide Win32 services;
// bytes that are not UTF-8 stand for their code page 437 characters. The
// count of UTF-16 units written (without the terminating zero), or -1 when
// the text does not fit.
int WideText(const char* text, size_t length, wchar_t* out, size_t size);
// The same for a zero-terminated path; 0 on success.
int WidePath(const char* path, wchar_t* out, size_t size);
// A UTF-16 text (the command line, a system message) as UTF-8; 0 on success.
int NarrowText(const wchar_t* text, char* out, size_t size);
// The system's text for an error code, on one line, without its full stop.
const char* WindowsReason(DWORD error);
// A note for the last lines of a failed run: "vaultix: PATH: REASON".
void NoteWindowsFailure(const char* path, DWORD error);
// Prints a line on standard error when VAULTIX_DEBUG is set: what the run
// met and went on without (a dismount that failed after a lock).
void DebugTrace(const char* text);

// ---------------------------------------------------------------- floppies (disk.cpp)
// The handle of the floppy in drive 0 (A:) or 1 (B:), opened, checked and,
// for a drive, locked on first use; INVALID_HANDLE_VALUE when it is refused
// (the reason is already on the console).
HANDLE FloppyHandle(uint8_t drive);
// Non-zero for the path of a drive rather than a file: \\.\A:, \\?\A:.
int IsDevicePath(const char* path);
// Flushes, unlocks and closes the floppies at the end of the run.
void ReleaseFloppies();

// ---------------------------------------------------------------- restoring into an image (imageout.cpp)
// Copies the floppy open to read in floppy (kept open until the run ends)
// into a new file beside OutputImage: the copy's handle, which the floppy's
// transfers then reach, or INVALID_HANDLE_VALUE with the refusal's text.
HANDLE OpenImageCopy(HANDLE floppy, char* refusal, size_t size);

// ---------------------------------------------------------------- breaks (break.cpp)
// Signalled whenever a Control-Break arrives, so that a key read waiting for
// input wakes up.
HANDLE BreakWakeEvent();
// The numbers of the signals that the console's events stand for: the run
// ends with 128 and that number, as on Linux (Ctrl-C: 130).
enum { HangupSignal = 1, CtrlCSignal = 2 };
// A Control-Break has arrived, as the console's handler reports it.
void BreakArrived(int signal);
// Around a read of redirected keys that may wait: a break cancels that read,
// and no other (a transfer is never cut short).
void BeginKeyRead();
void EndKeyRead();

// ---------------------------------------------------------------- console (console.cpp)
// The console's input handle, or 0 when standard input is no console.
HANDLE ConsoleInput();

// ---------------------------------------------------------------- status (status.cpp)
// Called as a report run in this process ends refused: its --porcelain line.
void ReportRefused();

// ---------------------------------------------------------------- process (process.cpp)
// The name by which the program's own file is opened (ProgramFilePath): no
// file of the system can be called so, since Windows forbids '<' and '>'.
extern const char OwnProgramName[];
// The path of the program's own file; 0 on success.
int OwnProgramPath(wchar_t* out, size_t size);

#endif
