// The program frame: entry and dispatch, the exit routine, Control-Break,
// file shredding, console conventions and password entry.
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
// The one sector and block buffer that every phase shares (32 sectors).
enum { SectorBufferSize = 16384 };
extern uint8_t SectorBuffer[SectorBufferSize];
// The stream buffer given to the capture file.
enum { StreamBufferSize = 4096 };
extern uint8_t StreamBuffer[StreamBufferSize];

// ---------------------------------------------------------------- entry
// Called by the platform's start-up code; never returns.
[[noreturn]] void RunProgram(int argc, char** argv);
// The mode flag reader: the byte at the flag's offset of the named file, or
// -1 when the file cannot be opened, -2 when it ends before that offset.
int ReadModeFlag(const char* path);

// ---------------------------------------------------------------- exit
[[noreturn]] void ExitWithMessage(const char* message, uint16_t code);
[[noreturn]] void OnControlBreak();
// At the boundary between two durable transfers of a phase that rewrites
// the floppy in place: ends the run if a Control-Break came meanwhile.
void StopIfBreakRequested();
void ShredFile(const char* path);

// ---------------------------------------------------------------- console
void ReadPassword();
void PromptReinsert();
// Writes the progress line " Percent done: N  \r" on standard output with
// N = counter / total * 100 rounded to the nearest whole number.
void PrintProgress(uint32_t counter, uint32_t total);
// Writes a number in decimal without leading zeros (no terminator); returns
// the count of digits.
size_t FormatDecimal(char* text, uint32_t number);
// Prints a text in a colour with the colour console printer.
void PrintInColour(uint8_t colour, const char* text);
// Writes a zero-terminated text on standard output.
void PrintStandard(const char* text);

// ---------------------------------------------------------------- procedures
[[noreturn]] void SecureDisk(char driveLetter);
[[noreturn]] void RestoreDisk(char driveLetter);

#endif
