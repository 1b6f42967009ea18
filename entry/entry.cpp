// Start-up: the banner, the drive argument, the mode flag and the dispatch
// to securing or restoring. entry/ is the top of the core: the platform's
// start-up calls it, and it calls frame/, secure/ and restore/; nothing
// calls back into it.
#include "frame/frame.h"
#include "platform/platform.h"
#include "restore/restore.h"
#include "secure/secure.h"

static const char* const BannerTitle = "\r\n\r\n Harnvale System\r\n";
static const char* const BannerVersion = " Version " VAULTIX_VERSION "\r\n";

static void PrintBanner() {
    if (!BannerWanted())
        return;
    PrintInColour(ColourWhite, BannerTitle);
    PrintText(BannerVersion);
}

[[noreturn]] static void ShowUsage() {
    PrintBanner();
    PrintInColour(ColourLightGrey, "\r\n Usage: VAULTIX <1.44MB floppy drive>\r\n");
    PrintText("\r\n Examples: VAULTIX A:\r\n");
    PrintText("           VAULTIX B:\r\n");
    PrintInColour(ColourWhite, "\r\n Thank you for using this program by Orlimund.\r\n\r\n");
    ExitWithMessage("No action taken.\r\n", 1);
}

static const char* const OpenFailed = "\r\n Error opening file. Disk may be corrupt.\r\n";

// The flag is read from the very file that securing copies later, so a copy
// started from elsewhere never acts on another directory's executable.
static void TakeProgramPath() {
    const char* path = ProgramFilePath();
    if (path[0] == 0)
        path = "VAULTIX.EXE";
    size_t length = 0;
    while (path[length] != 0)
        ++length;
    // A path that does not fit is never cut short: the cut name could open
    // some other file.
    if (length >= ProgramPathSize)
        ExitWithMessage(OpenFailed, 1);
    memcpy(ProgramPath, path, length + 1);
}

void RunProgram(int argc, char** argv) {
    HideCursor();
    InstallBreakHandler(OnControlBreak);
    if (argc < 2)
        ShowUsage();
    PrintBanner();
    SetTextColour(ColourLightGrey);

    // One operand only, as on Linux.
    if (argc > 2)
        ExitWithMessage("\r\nError in command line.\r\n", 1);
    DriveOperand drive;
    ParseDriveOperand(argv[1], &drive);
    char letter = drive.letter;
    if (drive.drive == NoDrive)
        ExitWithMessage("\r\nError in command line.", 1);
    if (!drive.colon)
        ExitWithMessage("\r\nError in command line.\r\n", 1);

    TakeProgramPath();
    int flag = ReadModeFlag(ProgramPath);
    if (flag == -1)
        ExitWithMessage(OpenFailed, 1);
    if (flag == 'j' || flag == 'J') {
        const char* refusal = ClaimFloppy(drive.drive);
        if (refusal != 0)
            ExitWithMessage(refusal, 1);
    }
    if (flag == 'j')
        SecureDisk(letter);
    if (flag == 'J')
        RestoreDisk(letter);
    ExitWithMessage("\r\nVAULTIX.EXE is corrupted!\r\n", 1);
}
