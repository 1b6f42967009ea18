// The process-wide buffers and names that live for the whole run.
#include "frame/frame.h"

uint8_t PasswordBuffer[31];
uint8_t PasswordCopy[31];
uint8_t* TypedPassword;
char ProgramPath[ProgramPathSize];
char TempName[13];
char CapturePath[16] = "C:\\";
uint8_t CaptureCreated;
uint8_t CaptureKept;
char FloppyChanged;
uint8_t FloppyLeftBusy;
uint8_t FloppyLeftRestored;
uint8_t DosViewBypassed;
uint8_t DosMissedBusyFloppy;
// Word-aligned: the forward scan keeps a table of 32-bit hashes in it.
alignas(4) uint8_t SectorBuffer[SectorBufferSize];
uint8_t StreamBuffer[StreamBufferSize];
