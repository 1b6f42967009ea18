// The one way out of every run, the Control-Break handler and file shredding.
#include "cipher/cipher.h"
#include "frame/frame.h"
#include "platform/platform.h"

static const char* FinishingProgram;
static char FinishingLetter;

void NoteUnfinished(const char* program, char driveLetter) {
    FinishingProgram = program;
    FinishingLetter = driveLetter;
}

void WipeAllSecrets() {
    WipeSecret(PasswordBuffer, sizeof PasswordBuffer);
    WipeSecret(PasswordCopy, sizeof PasswordCopy);
    if (TypedPassword != 0)
        WipeSecret(TypedPassword, sizeof PasswordBuffer);
    WipeKeyMaterial();
}

void ExitWithMessage(const char* message, uint16_t code) {
    message = ClosingMessage(message, code);
    BreakCheckingOff();
    WipeAllSecrets();
    CloseAllStreams();
    // Only the file this run made is removed: a file of the same name that
    // the run did not create belongs to someone else. A kept capture file is
    // the only copy of sectors already overwritten on the floppy.
    if (CaptureCreated && !CaptureKept)
        DeleteFile(CapturePath);
    // Where the system keeps the floppy's files, it has not seen what the
    // run wrote past it: what it holds of the floppy goes.
    if (FloppyChanged != 0 && SystemKeepsFloppyFiles())
        PrepareForDiskChange();
    PrintInColour(code == 0 ? ColourWhite : ColourYellow, message);
    if (CaptureKept) {
        SetTextColour(ColourYellow);
        const char* kept[] = {" The encrypted data is kept in ", TypedHostPathOf(CapturePath),
                              ".\r\n"};
        PrintParts(kept, 3);
    }
    if (FinishingProgram != 0 && code != 0) {
        SetTextColour(ColourYellow);
        const char* finish[] = {" The disk is not finished. To finish it, run ",
                                FinishingProgram, " ", FloppyNameOf(FinishingLetter),
                                " with the same password.\r\n"};
        PrintParts(finish, 5);
    }
    // A DOS that keeps the floppy's volume as it read it at the mount would
    // go on using that stale view; a busy floppy it mounts only as the
    // BIOS's drive.
    if (DosViewBypassed && FloppyChanged != 0) {
        SetTextColour(code == 0 ? ColourWhite : ColourYellow);
        const char drive[2] = {FloppyChanged, 0};
        const char unit[2] = {(char)('0' + FloppyChanged - 'A'), 0};
        const char letter[2] = {(char)(FloppyChanged | 0x20), 0};
        const char* const busy[] = {
            " Until the disk is finished, mount its image only as the BIOS's drive: imgmount ",
            unit, " <image> -t floppy -fs none.\r\n"};
        const char* const restored[] = {
            " Mount the floppy image again (imgmount) before you use drive ", drive,
            ":; until then, files copied to ", drive, ": can overwrite the restored ones.\r\n"};
        const char* const other[] = {" Mount the floppy image again (imgmount ", letter,
                                     " <image> -t floppy) before you use drive ", drive,
                                     ": in this session.\r\n"};
        if (FloppyLeftBusy)
            PrintParts(busy, 3);
        else if (FloppyLeftRestored)
            PrintParts(restored, 5);
        else
            PrintParts(other, 5);
    }
    SetTextColour(ColourLightGrey);
    ShowCursor();
    ExitProcess((uint8_t)code);
}

void OnControlBreak() {
    ExitWithMessage("\r\n\r\nControl-Break pressed! Aborting...\r\n", 1);
}

void StopIfBreakRequested() {
    if (BreakRequested())
        ExitWithMessage("\r\n\r\n Control-Break pressed! Stopped between two transfers.\r\n", 1);
}

static const char* const ShredOpenFailed = "\r\n Error opening temp file!\r\n";
static const char* const ShredWriteFailed = "\r\n Error writing to temp file!\r\n";
enum { ShredBlockSize = 512 };

// Opening in text mode for writing cuts the file to nothing.
static void CutFile(const char* path) {
    FileStream* file = OpenStream(path, "w");
    if (file == 0)
        ExitWithMessage(ShredOpenFailed, 1);
    CloseStream(file);
}

void ShredFile(const char* path) {
    FileStream* file = OpenStream(path, "rb");
    if (file == 0)
        ExitWithMessage(ShredOpenFailed, 1);
    SeekStream(file, 0, SeekFromEnd);
    int32_t end = StreamPosition32(file);
    SeekStream(file, 0, SeekFromStart);
    CloseStream(file);
    if (end < 0)
        ExitWithMessage(ShredOpenFailed, 1);
    uint32_t size = (uint32_t)end;

    CutFile(path);
    file = OpenStream(path, "wb");
    if (file == 0)
        ExitWithMessage(ShredOpenFailed, 1);
    uint8_t block[ShredBlockSize];
    memset(block, ShredFill, sizeof block);
    for (uint32_t written = 0; written < size;) {
        written += ShredBlockSize;
        if (WriteStream(file, block, ShredBlockSize) != ShredBlockSize)
            ExitWithMessage(ShredWriteFailed, 1);
    }
    // A buffered stream reports a full disk only when it is flushed, and
    // blocks never forced out may be dropped by the cut that follows.
    if (SyncStream(file) != 0 || CloseStream(file) != 0)
        ExitWithMessage(ShredWriteFailed, 1);
    CutFile(path);
    DeleteFile(path);
    CloseAllStreams();
}
