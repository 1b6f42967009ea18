// Internal interface of the hosted platform layers (Linux, Windows): the
// front end both share (platform/hosted/) and what each host supplies to it.
#ifndef VAULTIX_HOSTED_H
#define VAULTIX_HOSTED_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- breaks (breakstate.cpp, break.cpp)
// A break has arrived (signal sig; on Windows the console event's number):
// pending, or noted while breaks are held. Safe in a signal handler.
void NoteBreakArrival(int sig);
// The system's side, in each platform: starts delivering breaks (called by
// InstallBreakHandler), and empties what wakes a waiting key read (called
// each time the pending break is looked at).
void StartBreakArrivals();
void DrainBreakWake();
// Runs the installed Control-Break handler when a break is pending and the
// operating system's checking is on. Called where DOS would notice a break:
// file, free-space and standard-output services.
void NoticeBreak();
// Runs the handler for a pending break whatever the checking: the key-waiting
// test and key reads.
void NoticeBreakAlways();
// Readable whenever a break signal has arrived, so that a key read waiting
// for input wakes up; -1 before the handler is installed.
int BreakWakeDescriptor();
// The signal that the run is to end by, once a break it acted on ended it;
// 0 when no break did.
int BreakEndingSignal();
// Called with 1 as the floppy may be changed at a re-insert prompt, with 0
// at the next transfer.
void NoteReinsertPrompt(int at);
// For a key read that waits while breaks are held, when a break came: 1
// when the read is to give a key at once (the re-insert prompt, so that the
// run acts on the break just after it); otherwise the run ends here, as
// between two transfers. 0 when no break is noted.
int BreakAtPrompt();

// ---------------------------------------------------------------- keyboard (keyboard.cpp)
// Decodes UTF-8 text as the password entry does: each character becomes its code page 437 byte. Returns the
// count of bytes stored in out (at most outSize), or -1 when the text holds invalid UTF-8, a character that
// code page 437 lacks, or a control character (below 32) the entry would not store. DEL (127), which the
// entry takes as Backspace, gives -1 as well; characters past outSize are checked but not stored, as the
// entry drops keys past its limit.
int DecodeTypedText(const char* text, size_t length, uint8_t* out, size_t outSize);

// How the keyboard input is read. From a terminal, escape sequences are keys
// and the terminal's erase and kill characters (0: none) give Backspace (8)
// and Ctrl-U (21).
struct KeyboardModes {
    uint8_t terminal;
    uint8_t erase;
    uint8_t kill;
};
// The codes that ReadKey gives for keyboard input of these bytes, up to the
// input's end (at most size of them); returns their count. From a terminal,
// the end of the bytes stands for a pause in typing.
size_t DecodeKeyBytes(const uint8_t* bytes, size_t length, const KeyboardModes* modes,
                      uint8_t* keys, size_t size);
// Clears what the keyboard keeps of typed keys; called at exit.
void ForgetTypedKeys();

// ---------------------------------------------------------------- terminal (terminal.cpp)
// Puts the controlling terminal into the program's modes for the whole run
// (no line editing, no echo, signals on, output untranslated) and installs
// the signal handling that gives the terminal back at a stop or a crash.
void StartTerminal();
// Gives the terminal its own modes back; safe inside a signal handler.
void RestoreTerminal();

// ---------------------------------------------------------------- console (console.cpp)
// Where the colour console printer writes: the controlling terminal, else
// standard error.
int ConsoleDescriptor();
// Writes out the characters that the console holds (Linux: a console that
// is no terminal holds those put one at a time).
void FlushConsoleText();
// Non-zero when the console is a terminal that takes colour sequences.
int ConsoleTakesSequences();
// Shows the cursor and the terminal's own colours (signal-safe), and puts
// the program's cursor and colour back after a stop.
void ResetConsoleLook();
void RepaintConsoleLook();
// Writes out what standard output still holds.
void FlushStandardOutput();
// The channels' shared part (output.cpp) and the host's side of it
// (console.cpp). The host's: writes text on the console, noting a failure
// and mirroring it (MirrorErrors) as it writes; writes bytes of standard
// output, noting a failure; non-zero when the console, and standard output,
// are a terminal (a Windows console), each opened on first use; non-zero
// where a text stream ends its lines in "\r\n".
void PutConsoleText(const char* text, size_t length);
void WriteStandardBytes(const char* bytes, size_t length);
int ConsoleOnTerminal();
int StandardOutputIsTerminal();
extern const uint8_t HostLineEndsCrLf;
// Non-zero while the console's messages go to standard error as well.
int ErrorsMirrorOn();
// Notes the console's last character after it wrote text (carriage returns
// pass unnoted unless keepsReturns), and after a lone echoed character.
void NoteConsoleText(const char* text, size_t length, int keepsReturns);
void NoteConsoleEcho(char c);
// For the echo of c: writes the key file's echo instead of a star, and
// returns non-zero; 0 when c is to be written itself.
int PutKeyFileEcho(char c);
// The start of FinishOutput: the exit note of a failed run, the console's
// last line ended, standard output's last line ended where it is no
// terminal (only while it wrote after the console unless afterConsole), and
// standard output written out.
void EndOutputLines(uint8_t code, int afterConsole);
// A progress line (a text ending in a carriage return) for an output that
// cannot overwrite a line: its text without the trailing blanks and
// carriage return is the first *end bytes, and it is due as a whole line
// (non-zero) at most once per ten per cent and at 100. *last is the value
// written last, -1 after a line of text; it is updated.
int ProgressLineDue(const char* text, size_t length, int* last, size_t* end);
// Prints one line of the Linux program's own on the console, on a line of
// its own.
void PrintConsoleLine(const char* text);
// The line that a failed run prints after its last message: what was not
// understood on the command line, or the host file or device and the
// system's reason for the failure that ended the run. A later success of
// the same kind of operation clears it.
void SetExitNote(const char* text);
void NoteFailure(const char* path, const char* reason);
void ClearFailureNote();
int FailureNoted();
// The bytes of the longest host path a message names (on Windows MAX_PATH
// UTF-16 units, four bytes each at most).
#ifdef _WIN32
enum { HostPathBytes = 260 * 4 };
#else
enum { HostPathBytes = PATH_MAX };
#endif
// The exit note as it stands ("" when none): a host path and its reason.
enum { ExitNoteSize = HostPathBytes + 512 };
const char* ExitNoteText();
// The VT sequence that sets colour (a palette index) as the text colour,
// the terminal's own for ColourLightGrey; ColourSequenceLength characters
// and a 0.
enum { ColourSequenceLength = 5 };
void ColourSequence(uint8_t colour, char sequence[ColourSequenceLength + 1]);
// Drive C:'s free space: the capture folder's (drive 3 of GetDiskFreeSpace).
struct DiskFreeSpace;
void GetCaptureFolderSpace(DiskFreeSpace* space);
// Prints the exit note of a failed run and ends every channel's last line;
// non-zero when standard output or the console could not be written (then
// told on the other).
int FinishOutput(uint8_t code);
// While on, what the console shows goes to standard error as well, where
// that is another file than the terminal: the messages of a failure.
void MirrorErrors(int on);

// ---------------------------------------------------------------- floppy sectors (sectors.cpp, disk.cpp)
// Status bytes the BIOS reports.
enum { BiosBadCommand = 0x01, BiosSectorNotFound = 0x04, BiosNotReady = 0x80 };
// The host's side: count whole sectors from logical sector first of floppy
// drive 0 or 1, read or written (write non-zero) at once; 0 when all were
// transferred, -1 for a short or failed transfer or one past the medium.
int TransferSectors(int write, uint8_t drive, uint32_t first, uint32_t count, uint8_t* buffer);

// ---------------------------------------------------------------- closing (closing.cpp)
// The exit status of a run refused before anything was written.
enum { ExitRefused = 3 };
// -q/--quiet: no banner and no farewell.
extern uint8_t QuietWanted;
// Set once the run has written to a floppy (a write that failed may have
// reached it), or an output file the user named.
extern uint8_t FloppyWritten;
extern uint8_t OutputWritten;
// The mode flag of the running program: 'j' secures, 'J' restores.
extern int RunModeFlag;
// The system's name where the last lines name it ("On Linux: ...").
extern const char HostSystemName[];
// Prints what the Linux program adds after the last message.
void FinishClosingLines(uint8_t code);
// The exit status of the Linux programs for the core's code of a run, and
// whether standard output or error could not be written.
uint8_t LinuxExitCode(uint8_t code, int outputFailed);
// The letter of the drive the run claimed (A when none).
char ClaimedDriveLetter();

// ---------------------------------------------------------------- the DOS program (dosprogram.S)
// The DOS program of the same build, which securing writes onto the floppy.
extern "C" const uint8_t EmbeddedDosProgram[];
extern "C" const uint32_t EmbeddedDosProgramSize;
// The name CopySourcePath gives it: OpenStream opens these very characters
// (compared by address, so no file of the host can stand for it) as a
// read-only stream over the embedded bytes.
extern const char EmbeddedDosProgramName[];

// ---------------------------------------------------------------- drives (drives.cpp)
// The floppy drives of the system, in the order A: and B: take them: the
// legacy drives devRoot/fd0 and fd1 where they exist, then the USB floppy
// drives (mass storage of the UFI subclass, as sysRoot's block devices
// show), in the kernel's order of names. Fills at most most paths and what
// found each; returns the count.
int SystemFloppyDrives(const char* sysRoot, const char* devRoot, char (*paths)[PATH_MAX],
                       const char** sources, int most);
// A floppy named by its path on the command line; it stands for drive A:.
extern const char* FloppyOperand;
// The path of the floppy behind a drive, and what named it: "command line",
// a variable's name, an mtools configuration file's path or "default".
const char* FloppyPath(uint8_t drive, const char** source);
// The host's side of FloppyPath (floppypath.cpp), for a drive that neither
// the command line nor a variable names.
const char* HostFloppyPath(uint8_t drive, const char** source);
// The descriptor of the floppy in drive 0 (A:) or 1 (B:), opened on first
// use; -1 when it cannot be opened (the reason is already on the console).
int FloppyDescriptor(uint8_t drive);
// How messages name the floppy of a drive: the path the user gave, or the
// letter and its path.
const char* DriveLabel(uint8_t drive);
// A path as a POSIX shell takes it back: quoted where it needs it.
const char* ShellWord(const char* path);
// Non-zero when the open floppy of the drive is an image file.
int FloppyIsImageFile(uint8_t drive);

// ---------------------------------------------------------------- recovery (recoverfloppy.cpp)
// The whole run of --recover: opens the floppy (a path, or A: or B:)
// read-only under a shared lock and hands it to recovery (RecoverOpenFloppy).
// Returns the exit status: 0 every sector certain and the image opens as a
// 1.44MB FAT12 volume, 2 image written otherwise, 1 nothing written.
int RecoverFloppy(const char* floppy, const char* output, const char* report);
// Called before the run's first file written and before its first write to
// the floppy of a drive (toFloppy): looks again, once for each, for another
// program that holds the floppy, and ends the run when one does, before
// the write.
void CheckHoldersBeforeWrite(uint8_t drive, int toFloppy);
// Called as a prompt is answered (Enter): while nothing has been written,
// looks again, so that a program that took the floppy while the password
// was typed ends the run before anything is decided on the disk.
void CheckHoldersAfterAnswer();

// ---------------------------------------------------------------- holders (holders.cpp)
// Another program that holds the floppy open in fd: any other process with
// a descriptor on the same file or device, or any lock on it; only writers
// and write locks where writersOnly. The refusal's text ("in use by another
// program (NAME, pid N): close it first."), or 0 when none was found; unseen
// counts the processes whose open files this user may not look at. An image
// file that the kernel tells is open nowhere else is held by no one, and
// the processes are not looked at.
const char* FindFloppyHolder(int fd, int writersOnly, unsigned* unseen);
// A lock of another process on the file that fd has open (a write lock only
// where writersOnly): 1 with its process in *pid (-1 for an open-file-
// description lock, which no process owns), else 0. Asked of the file
// itself; the kernel's lock table is read where that cannot be done.
int FindFloppyLock(int fd, int writersOnly, long* pid);
// The same from the lock table, for the file of floppy.
struct stat;
int FindFloppyLockInTable(const struct stat* floppy, int writersOnly, long* pid);
// The line that says so, for a run that could not look at every process;
// 0 when it could.
const char* UnseenHoldersNote(const char* floppy, unsigned unseen);

// ---------------------------------------------------------------- restoring into an image (imageout.cpp)
// --output IMAGE of the restoring program: restoring writes a new image, a
// copy of the floppy, and the floppy is opened read-only; 0 otherwise.
extern const char* OutputImage;
// Why IMAGE's name cannot take the image (it exists, or is the floppy at
// floppyPath), or 0 when it can; before anything is opened.
const char* CheckOutputImageName(const char* floppyPath);
// Copies the floppy open read-only in floppy (kept open for its lock) into
// a new file beside IMAGE: the copy's descriptor, or -1 with the refusal's
// text in refusal.
int OpenImageCopy(int floppy, char* refusal, size_t size);
// Non-zero when a read of the copy reaches a sector that could not be read
// from the floppy, again now, and that restoring has not written since.
int ImageCopyUnreadable(uint32_t first, uint32_t count);
void NoteImageCopyWritten(uint32_t first, uint32_t count);
// The run's exit code at its end: the copy is removed unless it was moved
// to IMAGE and the run succeeded; a success without the image fails.
uint8_t EndImageCopy(uint8_t code);
// The shared lines of imageout.cpp (imagenotes.cpp): the message that
// IMAGE was not kept, what went wrong and the system's reason (0 when
// none); and, for a run that would end as done, the exit note that IMAGE
// was not written.
const char* ImageNotKept(const char* what, const char* reason);
void NoteImageNotWritten();

// ---------------------------------------------------------------- command line (options.cpp)
// The command line as the program frame takes it: at most the drive.
struct FrameCommandLine {
    int argc;
    char* argv[3];
};
// What the help tells of the floppy operand and of the environment on this
// system, each ending in a line end.
extern const char HelpFloppyForms[];
extern const char HelpEnvironment[];
// The separator of a path's folders beside '/': '/' itself on Linux.
extern const char PathSeparator;
// A file as it stands, to tell later whether it was replaced or changed.
struct FileSnapshot {
    int exists;
    uint64_t device;   // the device and file numbers (the volume and index)
    uint64_t file;
    uint64_t changed;  // the last change, in the system's finest unit
};
void TakeFileSnapshot(const char* path, FileSnapshot* snapshot);
// Takes the Linux program's options and its floppy operand. -1 when the
// frame is to run with the command line left in frame; otherwise the run
// is over (help, version, an unknown option) and this is its exit code.
int TakeCommandLine(int argc, char** argv, FrameCommandLine* frame);

// ---------------------------------------------------------------- status (status.cpp)
// The options of a status report: --status, and --no-password for the short
// answer without the password. A status run opens the floppy read-only
// under a shared lock, and takes a write-protected one.
enum { StatusReport = 1, StatusNoPassword = 2 };
extern uint8_t StatusWanted;
// --porcelain: one line per floppy, PATH<TAB>STATE<TAB>FINISHER<TAB>PERCENT.
extern uint8_t StatusPorcelain;
// Reports the floppies in turn, each as a run of its own; 0 when every one
// was told, else ExitRefused.
int ReportStatuses(const char** operands, int count);
// One line of --porcelain; percent -1 for none.
void PrintPorcelain(const char* path, const char* state, const char* finisher, int percent);
// Prints the state of the floppy in the drive (the letter as typed: A or B,
// either case) on standard output and ends the run: 0 when the state was told.
[[noreturn]] void ReportStatus(char driveLetter);
// Reports the floppy that one operand names (A:, B:, an image or a device),
// as a run of the report on it alone, which ends the run; returns only when
// the operand names none, having said so on standard error (hostNoun: what
// the host calls the floppy named by a path, "device" or "drive").
void ReportOperand(const char* operand, const char* hostNoun);

// ---------------------------------------------------------------- key file (keyfile.cpp)
// Reads the password from the first line of a file ("-": standard input)
// and checks it as the entry would take it typed: 0, or -1 with the reason
// in error.
int LoadKeyFile(const char* path, char* error, size_t size);
int KeyFileInUse();
// The key file's keys, the password and then Enter, for ReadKey: 1 while
// one is given.
int TakeKeyFileKey(uint8_t* key);
int KeyFileKeyWaiting();
// For the entry's echo ('*') of a key that the key file gave: what the
// console shows in its place (once where the password comes from, then
// nothing), or 0 for a key that was typed.
const char* KeyFileEcho();
// The bytes that the entry of earlier versions stored for the key file's
// line, into password (KeyFileRawSize bytes), then forgotten; the length.
enum { KeyFileRawSize = 31 };
size_t KeyFileEarlierPassword(uint8_t* password);

// ---------------------------------------------------------------- mtools (mtools.cpp)
// The file="..." of the drive's (0 = a:) definition in a configuration
// text, into path: 0 when the definition is there and has no option that
// moves the volume, -1 otherwise.
int MtoolsDriveInText(const char* text, uint8_t drive, char* path, size_t size);
// The same from the user's configuration; the configuration file's path,
// or 0 when it names no usable floppy for the drive.
const char* MtoolsDrivePath(uint8_t drive, char* path, size_t size);

#endif
