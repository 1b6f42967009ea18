// The status report of the Linux programs (--status): what state a floppy
// is in, read from the floppy alone and never written, under the password
// unless the user asks for the short answer that the boot sector gives.
#include <limits.h>
#include <stdio.h>

#include "cipher/cipher.h"
#include "disk/layout.h"
#include "disk/state.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "secure/secure.h"

uint8_t StatusWanted;

void ReportStatus(const char* driveOperand) {
    char letter = driveOperand[0];
    uint8_t drive = (uint8_t)((letter | 0x20) - 'a');
    InstallBreakHandler(OnControlBreak);
    const char* refusal = ClaimFloppy(drive);
    if (refusal != 0)
        ExitWithMessage(refusal, 1);
    uint8_t boot[SectorSize];
    if (ReadBootSector(drive, boot) != 0)
        ExitWithMessage("\r\n Error reading floppy!\r\n", 1);
    // Without the password only the boot sector's total tells anything, and
    // a floppy cut off half way states the whole disk, as a plain one does.
    FloppyStatus status = {};
    status.state = BootTotalOf(boot) == SecuredTotalSectors ? FloppySecured : FloppyPlain;
    int password = !(StatusWanted & StatusNoPassword);
    if (password) {
        PrintText("   Enter the password: ");
        ReadPassword();
        PrintText("\r\n");
        DeriveKey();
        ReadFloppyStateUnderEitherKey(drive, &status);
    }
    const char* text = "a plain FAT12 disk";
    const char* more = "";
    const char* finisher = 0;
    FloppyVolume volume;
    switch (status.state) {
    case FloppySecured:
        text = "secured";
        if (!SecuringFinished(letter)) {
            more = ", its wipe or restoring copy cut off";
            finisher = SecuringProgramName();
        }
        break;
    case FloppySecuredOtherPassword:
        text = "secured";
        more = " under another password";
        break;
    case FloppyRestored:
        more = ", restored";
        break;
    case FloppyTornPlacement:
        text = "securing cut off in a transfer";
        finisher = SecuringProgramName();
        break;
    case FloppyImageWhole:
    case FloppyRestoring:
        text = "securing or restoring cut off";
        finisher = RestoringProgramName();
        break;
    default:
        if (ParseFloppyBootSector(boot, &volume) != 0)
            text = "no FAT12 file system";
        else
            more = password ? ", or cut off under another password"
                            : ", or cut off (only the password tells)";
    }
    char report[PATH_MAX + 100];
    int at = snprintf(report, sizeof report, "%s: %s%s\n", DriveLabel(drive), text, more);
    unsigned frontier = status.frontier;
    if (finisher != 0 && frontier != 0)
        snprintf(report + at, sizeof report - at,
                 " Sectors 1 to %u of %u hold the original (%u%%).\n", frontier,
                 (unsigned)CapturedSectors,
                 (frontier * 200 + CapturedSectors) / (CapturedSectors * 2));
    PrintStandard(report);
    if (finisher != 0) {
        // As the runs say it, naming the floppy as the user did.
        PrintStandard(" The disk is not finished. To finish it, run ");
        PrintStandard(finisher);
        PrintStandard(" ");
        PrintStandard(FloppyOperand != 0 ? FloppyOperand : driveOperand);
        PrintStandard(" with the same password.\r\n");
    }
    ExitWithMessage("", 0);
}
