// The program frame: the exit routine, Control-Break, file shredding,
// console conventions, password entry, and the globals that live for the
// whole run. frame/ is the base that every core folder calls; it calls
// cipher/ (to clear the key material at exit) and platform/ only. The
// entry and dispatch are entry/'s.
#ifndef VAULTIX_FRAME_H
#define VAULTIX_FRAME_H

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- globals
// Up to 30 typed characters (codes 32 to 255) and a terminating zero.
extern uint8_t PasswordBuffer[31];
// The first of the two entries of a new password while the second is typed.
extern uint8_t PasswordCopy[31];
// The typed password, kept while restoring tries it under the initial chain
// values of other builds: on restoring's stack (the DOS program's data
// segment has no room for it), so that the exit routine can clear it; 0
// while nothing is kept.
extern uint8_t* TypedPassword;
// The platform's path of the running executable, never truncated.
enum { ProgramPathSize = 128 };
extern char ProgramPath[ProgramPathSize];
// The capture file's name ("TMP", a number, ".$$$") and its path "C:\" + name.
extern char TempName[13];
extern char CapturePath[16];
// Set once this run has created the capture file: only then is it deleted at
// exit. Set CaptureKept while the capture file is the only copy of the
// sectors being overwritten: the exit routine then keeps it and says where.
extern uint8_t CaptureCreated;
extern uint8_t CaptureKept;
// Names the program that finishes a disk left half done, and its drive:
// every failed run's last message then says so. 0 while the disk is whole.
void NoteUnfinished(const char* program, char driveLetter);

// The floppy as the run leaves it, for the exit routine's last lines. From
// the first write this run started on a floppy, the letter of its drive
// ('A' or 'B'), 0 before: what DOS read of it before may no longer hold.
extern char FloppyChanged;
// As the run last read or wrote sector 0: FloppyLeftBusy while it carries
// the busy mark (or a write of it failed), of which a DOS that mounts images
// makes no drive; FloppyLeftRestored once a restore is done and read back.
extern uint8_t FloppyLeftBusy;
extern uint8_t FloppyLeftRestored;
// Set once DOS's own view of the floppy cannot be used (see ReadBootSector):
// the run then keeps the floppy's files itself (fat/floppyfiles.h).
extern uint8_t DosViewBypassed;
// Set where DOS could not read a busy floppy's sector 0 and the BIOS could:
// once the mark is off, a DOS that has no drive for the floppy at all (a
// BIOS drive alone) leaves its files to the program's own services too.
extern uint8_t DosMissedBusyFloppy;

// The one sector and block buffer (its map: disk/buffers.h) that every phase shares (32 sectors).
enum { SectorBufferSize = 16384 };
alignas(4) extern uint8_t SectorBuffer[SectorBufferSize];
// The stream buffer given to the capture file, and the capture's pieces
// read back into it: whole sectors, 4096 bytes unless the build sets less.
#ifndef VAULTIX_STREAM_BUFFER_SIZE
#define VAULTIX_STREAM_BUFFER_SIZE 4096
#endif
enum { StreamBufferSize = VAULTIX_STREAM_BUFFER_SIZE };
extern uint8_t StreamBuffer[StreamBufferSize];

// ---------------------------------------------------------------- entry
// Called by the platform's start-up code; never returns (entry/entry.cpp).
[[noreturn]] void RunProgram(int argc, char** argv);
// The drive operand, read here alone for the frame and the Linux command
// line: a letter and ':' name a drive, and only those two characters count.
enum { NoDrive = 0xFF };
struct DriveOperand {
    char letter;       // the first character, as typed
    uint8_t drive;     // 0 for A: or a:, 1 for B: or b:, NoDrive for any other
    uint8_t isLetter;  // the first character is a letter of the alphabet
    uint8_t colon;     // the second character is ':'
    uint8_t bare;      // nothing follows the colon
};
void ParseDriveOperand(const char* operand, DriveOperand* parsed);
// The mode flag reader: the byte at the flag's offset of the named file, or
// -1 when the file cannot be opened, -2 when it ends before that offset.
int ReadModeFlag(const char* path);

// ---------------------------------------------------------------- exit
// Clears every secret the process holds: the passwords and the key material.
void WipeAllSecrets();
[[noreturn]] void ExitWithMessage(const char* message, uint16_t code);
[[noreturn]] void OnControlBreak();
// At the boundary between two durable transfers of a phase that rewrites
// the floppy in place: ends the run if a Control-Break came meanwhile.
void StopIfBreakRequested();
// Cuts the file to nothing, fills it to its size with ShredFill in blocks
// of 512 bytes, durably, then cuts and deletes it: a run cut off meanwhile
// leaves a file of that fill alone, of any length up to the size rounded
// up to a block.
void ShredFile(const char* path);
enum { ShredFill = 0xF5 };

// ---------------------------------------------------------------- console
void ReadPassword();
void PromptReinsert();
// counter / total * 100 rounded to the nearest whole number, for counters
// up to a floppy's sector count.
uint32_t PercentOf(uint32_t counter, uint32_t total);
// Writes the progress line " Percent done: N  \r" on standard output with
// N = PercentOf(counter, total).
void PrintProgress(uint32_t counter, uint32_t total);
// Writes a number in decimal without leading zeros (no terminator); returns
// the count of digits.
size_t FormatDecimal(char* text, uint32_t number);
// Prints a text in a colour with the colour console printer.
void PrintInColour(uint8_t colour, const char* text);
// Writes a zero-terminated text on standard output.
void PrintStandard(const char* text);

// Every line on the console fits the 80-column screen: a text is broken at
// its last blank before column 80, and each continuation begins with the
// blanks that began its line. The 80th column stays empty, since a
// character there moves the DOS cursor on by itself.
enum { LineWidth = 79 };
struct LineState {
    uint8_t column;      // characters on the screen line so far
    uint8_t indent;      // the blanks that began it
    uint8_t atStart;     // nothing but blanks on it yet
    uint8_t blankLast;   // the last character written was a blank past the indent
    uint8_t blanks;      // blanks held after the last word
    uint8_t wordLength;  // characters held in word, which the printer of one
                         // message lends (LineWidth bytes)
};
typedef void (*CharacterSink)(char c);
// Takes one character of console text; what is ready goes to sink. A word
// is held until it is known where it fits.
void PutWrapped(LineState* line, char* word, char c, CharacterSink sink);
// Writes what is held: at the end of a message, before the cursor must
// stand behind it.
void ReleaseHeld(LineState* line, const char* word, CharacterSink sink);
// Follows what another channel wrote on the same screen.
void NoteWritten(LineState* line, char c);
// The console printer: prints a text, broken into lines as above.
void PrintText(const char* text);
// Prints the parts of one message in turn, broken as the one text they
// make: a drive name or a path is never cut off the word it joins.
void PrintParts(const char* const* parts, uint8_t count);
void PutText(char c);

#endif
