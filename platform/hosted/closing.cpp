// How a run of the Linux programs ends: the exit status that scripts read,
// the Linux command beside the texts that name the DOS program, and quiet
// mode. The core's messages stay as they are; what the codes mean:
//   0 done, 1 failed or stopped after the floppy or an output was written,
//   2 recovered with some sectors doubtful, 3 refused before anything was
//   written, 4 wrong password and nothing written, 128 + n ended by signal n.
#include <stdio.h>
#include <string.h>

#include "fat/fat12.h"
#include "disk/layout.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/hosted/hosted.h"

uint8_t QuietWanted;
uint8_t FloppyWritten;
uint8_t OutputWritten;
int RunModeFlag;

static uint8_t WrongPassword;
static uint8_t RestoreLineWanted;

// The command that restores the floppy on this system, on a line of its
// own.
static void PrintRestoreCommand() {
    const char* parts[] = {" On ", HostSystemName, ": ", RestoringProgramName(), " ",
                           FloppyNameOf(ClaimedDriveLetter()), "\r\n"};
    SetTextColour(ColourLightGrey);
    PrintParts(parts, 7);
}

const char* ClosingMessage(const char* message, uint16_t code) {
    // The password opens no secured floppy here: nothing was written.
    if (strstr(message, "Wrong password.") != 0 ||
        strstr(message, "already secured, under another password") != 0)
        WrongPassword = 1;
    // The DOS texts for any floppy that does not hold the standard fields,
    // and for a free space that cannot be counted: one that holds no FAT12
    // file system at all is named so.
    int notStandard = strstr(message, "The disk is not a 1.44MB disk.") != 0;
    if (code != 0 && (notStandard || strstr(message, "Error getting free space.") != 0) &&
        !FailureNoted()) {
        uint8_t drive = (uint8_t)(ClaimedDriveLetter() - 'A');
        static uint8_t boot[SectorSize];
        FloppyVolume volume;
        if (FloppyDescriptor(drive) >= 0 && AbsoluteRead(drive, 1, 0, boot) == 0 &&
            ParseFloppyBootSector(boot, &volume) != 0)
            NoteFailure(DriveLabel(drive), notStandard ? "no FAT12 file system (mkfs.fat -C "
                                                         "IMAGE 1440 makes one)"
                                                       : "no FAT12 file system");
    }
    if (code == 0 && strstr(message, "run the VAULTIX.EXE on it.") != 0)
        RestoreLineWanted = 1;
    if (code == 0 && strstr(message, "Thank you for using this program") != 0) {
        // Securing's last lines tell to run the copy on the floppy.
        if (RunModeFlag == 'j')
            PrintRestoreCommand();
        if (QuietWanted)
            return "";
    }
    if (code != 0)
        MirrorErrors(1);
    // A restore into a new image that fails leaves no image, and it never
    // changed the floppy, whatever the floppy's own state.
    if (code != 0 && OutputImage != 0) {
        NoteUnfinished(0, 0);
        static char text[2048];
        size_t length = strlen(message);
        snprintf(text, sizeof text, "%s%s No image was written, and the floppy has not been "
                 "changed.\r\n", message,
                 length >= 2 && strcmp(message + length - 2, "\r\n") == 0 ? "" : "\r\n");
        message = text;
    }
    return message;
}

int BannerWanted() {
    return !QuietWanted;
}

void FinishClosingLines(uint8_t code) {
    if (code == 0 && RestoreLineWanted)
        PrintRestoreCommand();
}

uint8_t LinuxExitCode(uint8_t code, int outputFailed) {
    int written = FloppyWritten || OutputWritten || CaptureKept;
    if (code == 0)
        return outputFailed ? (written ? 1 : 3) : 0;
    if (code != 1 || written)
        return code;
    return WrongPassword ? 4 : 3;
}
