// The one interface between the system's core and the machine it runs on.
//
// The core (frame/, disk/, cipher/, secure/, restore/) calls only what is
// declared here; platform/posix/ implements it on Linux and platform/dos/ on
// the real DOS and BIOS interrupts. Every service reports success as 0 unless
// its comment says otherwise, and callers test zero against non-zero only.
#ifndef VAULTIX_PLATFORM_H
#define VAULTIX_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

// The core calls these four and nothing else of a C library; the DOS platform
// supplies its own bodies, Linux takes the C library's.
extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);
void* memmove(void* dst, const void* src, size_t n);
int memcmp(const void* a, const void* b, size_t n);
}

// ---------------------------------------------------------------- console
// Text colours of the standard 16-colour palette that the system uses.
enum {
    ColourLightGrey = 7,
    ColourLightCyan = 11,
    ColourYellow = 14,
    ColourWhite = 15
};

// Sets the foreground colour of later console output; the background stays.
void SetTextColour(uint8_t colour);
// Prints a zero-terminated text at the cursor in the current colour, exactly
// as it stands: nothing in it is read as a format. "\n" moves down a line
// without returning to the line start.
void ConsolePrint(const char* text);
// Writes one character at the cursor in the current colour and advances.
void ConsolePutChar(char c);
void HideCursor();
void ShowCursor();

// Standard output (handle 1), a text stream: each "\n" goes out as "\r\n".
// Unbuffered on a console, in blocks of 512 bytes when redirected.
void WriteStandardOutput(const char* text, size_t length);

// ---------------------------------------------------------------- keyboard
// Reads one key without echo: a code from 0 to 255; a function or cursor key
// gives 0 and then its scan code on the next call. Typed text arrives as the
// bytes of DOS code page 437, and Backspace as 8.
uint8_t ReadKey();
// The scan code after a 0 for a character typed that the code page lacks, or
// for bytes that are not text (Linux only).
enum { UntypableScanCode = 0xFF };
// Non-zero when a key is waiting to be read.
int KeyWaiting();
// Non-zero once the keyboard input has ended (redirected input at its end):
// ReadKey then gives 'A' at every call. A console never ends.
int KeyInputEnded();
// Zero when the re-insert prompt has nothing to ask for: an unattended run
// on a floppy that is no removable disk (Linux with a key file and an image).
int ReinsertWanted();
// Non-zero when the keys come from a keyboard (a terminal, the DOS console),
// zero for redirected input.
int KeysFromKeyboard();
// Fills password (31 bytes) with what the password entry of earlier versions
// stored for the keys of this run's first entry, zero-terminated, forgets it
// and returns its length: on Linux the typed bytes as they came, UTF-8 and
// DEL included. 0 where that entry stored what the entry stores now (DOS).
size_t EarlierPassword(uint8_t* password);

// ---------------------------------------------------------------- Control-Break
typedef void (*BreakHandler)();
// Installs the process's Control-Break handler; it never returns.
void InstallBreakHandler(BreakHandler handler);
// Switches the operating system's own Control-Break checking off.
void BreakCheckingOff();
// While held (non-zero), a Control-Break is not acted on: it is noted for
// BreakRequested. Releasing, or holding again, drops a break noted before;
// on Linux a signal that came just before the hold, not yet acted on, is
// noted by the hold.
void HoldBreak(int held);
// Non-zero when a Control-Break came while breaks were held (SIGINT, SIGTERM,
// SIGHUP or SIGQUIT on Linux; on DOS one that DOS reported, or Ctrl-C or
// Ctrl-Break found at the keyboard now).
int BreakRequested();

// ---------------------------------------------------------------- memory
// Memory for work beyond the program's own buffers, at least size bytes, or
// 0 where the machine has none to give (DOS): the work is then left out. It
// lasts until the process ends; the caller clears what it put there.
uint8_t* TakeWorkMemory(uint32_t size);
// DOS: room beyond the program's own memory, which its pointers do not
// reach, where whole tracks (18 sectors) wait to be written. ParkingSlots
// gives how many tracks it holds (0 where there is none; taken at the first
// call); Park copies count sectors (18 at most) into a slot, Unpark copies
// them back. The other platforms' programs have room of their own and
// supply none of these.
uint16_t ParkingSlots();
void ParkSectors(uint16_t slot, const uint8_t* sectors, uint16_t count);
void UnparkSectors(uint16_t slot, uint8_t* sectors, uint16_t count);

// ---------------------------------------------------------------- file streams
// Paths: a bare name is relative to the current directory; "C:\NAME" is in
// the root of drive C:; where SystemKeepsFloppyFiles, "A:\NAME" and
// "B:\NAME" are in the root directory of the floppy in that drive.
typedef struct FileStream FileStream;

enum { SeekFromStart = 0, SeekFromCurrent = 1, SeekFromEnd = 2 };

// Opens a stream with a C-style mode: "rb", "wb", "r+b", "w" (text, cuts the
// file), and "wbx" (create a new file only, never through an existing file
// or link). Returns 0 when the file cannot be opened.
FileStream* OpenStream(const char* path, const char* mode);
// Gives the stream a buffer of the given size for full buffering.
int SetStreamBuffer(FileStream* stream, uint8_t* buffer, uint16_t size);
// Read and write whole byte counts; the result is the count moved.
uint32_t ReadStream(FileStream* stream, void* buffer, uint32_t length);
uint32_t WriteStream(FileStream* stream, const void* buffer, uint32_t length);
// One byte: the byte, or -1 at end of file or on error.
int ReadStreamByte(FileStream* stream);
// 0 when the byte was written.
int WriteStreamByte(FileStream* stream, uint8_t byte);
int SeekStream(FileStream* stream, int32_t offset, int origin);
// The position, or -1 on error.
int32_t StreamPosition32(FileStream* stream);
// Position 0 and the stream's error indicator cleared.
void RewindStream(FileStream* stream);
// Writes buffered data and makes the file durable on its medium.
int SyncStream(FileStream* stream);
// Non-zero when a write, sync or close of the stream failed because its
// medium had no room left.
int StreamFull(FileStream* stream);
int CloseStream(FileStream* stream);
// Closes every stream the program has opened (the standard streams stay).
void CloseAllStreams();
int DeleteFile(const char* path);
// Non-zero when a file of that name exists.
int FileExists(const char* path);
// The name by which the user finds a file of the program outside it, for
// messages: the path itself where the program's paths are the system's own.
const char* HostPathOf(const char* path);
// The same, as the user types it back: on Linux quoted for the shell where
// it holds a character the shell reads (as "$$" in TMP1.$$$).
const char* TypedHostPathOf(const char* path);

// ---------------------------------------------------------------- disks
// DOS absolute transfers by logical sector number; drive 0 is A:, 1 is B:.
int AbsoluteRead(uint8_t drive, uint16_t count, uint32_t firstSector, void* buffer);
int AbsoluteWrite(uint8_t drive, uint16_t count, uint32_t firstSector, const void* buffer);
// BIOS services; each returns the status byte, 0 for success.
uint8_t BiosReset(uint8_t drive);
uint8_t BiosReadSectors(uint8_t drive, uint8_t cylinder, uint8_t head, uint8_t sector,
                        uint8_t count, void* buffer);
uint8_t BiosWriteSectors(uint8_t drive, uint8_t cylinder, uint8_t head, uint8_t sector,
                         uint8_t count, const void* buffer);

// The same BIOS services by logical sector number, for any run of sectors:
// split at track ends and wherever the DMA could not reach the buffer in
// one piece. 0 on success, otherwise the first status that failed.
int BiosReadSectors(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer);
int BiosWriteSectors(uint8_t drive, uint16_t first, uint16_t count, const uint8_t* buffer);
// A piece of the memory at area (areaBytes long) that a transfer of bytes
// can use in one piece: on DOS one that crosses no 64 KB physical boundary,
// which the DMA cannot reach across (where the area holds none, the area
// itself). Elsewhere the area itself.
uint8_t* TransferWindow(uint8_t* area, uint32_t areaBytes, uint32_t bytes);

// Makes every sector written to the floppy so far durable on its medium
// before the next transfer starts.
int SyncDisk(uint8_t drive);

struct DiskFreeSpace {
    uint16_t sectorsPerCluster;  // 0xFFFF for a drive without a usable volume
    uint16_t availableClusters;
    uint16_t bytesPerSector;
    uint16_t totalClusters;
};
// The free space of a drive as DOS reports it; drive 1 is A:, 2 is B:, 3 is
// C: (on Linux the folder that stands for it).
void GetDiskFreeSpace(uint8_t drive, DiskFreeSpace* space);
// Called before the user may change the floppy: whatever the platform still
// holds of the floppies' contents is written out and forgotten, so that the
// disk put in is read afresh.
void PrepareForDiskChange();
// Makes ready the floppy in the drive (0 = A:) for a run that is to write
// it, before anything else reaches it: 0 when it can be used, otherwise the
// message that the run ends with. Where the machine holds a floppy for one
// program at a time, this takes that hold.
const char* ClaimFloppy(uint8_t drive);
// Non-zero when the program's own file lies on the floppy in the drive
// (0 = A:, 1 = B:), or on a drive mapped to the same physical drive.
int ProgramIsOnDrive(uint8_t drive);
// Non-zero where the system's own file services keep the floppy's files
// (DOS: the paths "A:\NAME" and "B:\NAME"); 0 where the core keeps them
// itself (Linux), through the sector transfers alone.
int SystemKeepsFloppyFiles();
// 0 when the system has no drive of that letter for the floppy (0 = A:),
// which the BIOS still reaches: DOSBox given the floppy's image as the
// BIOS's drive alone (imgmount 0 ... -fs none).
int SystemHasFloppyDrive(uint8_t drive);

// The name of the new image that a restoring run writes in place of the
// floppy, or 0 when it restores the floppy itself. While it writes an image
// (Linux, --output) the transfers of the floppy's drive reach a copy of the
// floppy, the floppy is only read and the captures in C: stay as they are.
const char* RestoreImageName();
// Called once the restored disk has been read back and found right, before
// it is called restored: 0 when what was written stands as it is, else the
// message that the run ends with. A new image is moved to its name here.
const char* KeepWrittenDisk(uint8_t drive);

// ---------------------------------------------------------------- clock
// Now, in the packed form of a FAT directory entry: the date (years since
// 1980, month, day) in the high 16 bits, the time (hours, minutes, seconds
// halved) in the low 16.
uint32_t FileDateTime();

// ---------------------------------------------------------------- process
// The path of the running program's own file, or an empty text when the
// platform gives none.
const char* ProgramFilePath();
// The file whose bytes, the mode flag at CopyFlagOffset set to restoring,
// become the floppy's restoring copy, opened with OpenStream "rb": on Linux
// the DOS program that the Linux program carries inside; 0 under DOS, where
// it is the program's own file (ProgramPath).
const char* CopySourcePath();
[[noreturn]] void ExitProcess(uint8_t code);
// Called by the exit routine with the run's last message and its exit code
// before any of it is printed; returns the text to print in its place. The
// DOS program prints every message as it stands and keeps its codes; the
// Linux programs note what the code is to tell a script, add the Linux
// command where a text names the DOS program, and may drop the farewell.
const char* ClosingMessage(const char* message, uint16_t code);
// Non-zero when the run shows its banner (on Linux, not in quiet mode).
int BannerWanted();
// How messages name the program that secures and the restoring variant, the
// programs that finish a disk whose run was cut off.
const char* SecuringProgramName();
const char* RestoringProgramName();
// How messages name the floppy in a drive for the user to give again: the
// letter as typed and ':', or the path the user named the floppy by, quoted
// for the shell where it needs it.
const char* FloppyNameOf(char driveLetter);

#endif
