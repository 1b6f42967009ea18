// The status report: what state a floppy is in, read from the floppy alone
// and never written, under the password unless the user asks for the short
// answer that the boot sector gives.
#include "cipher/cipher.h"
#include "disk/disk.h"
#include "fat/fat12.h"
#include "disk/layout.h"
#include "disk/state.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "secure/secure.h"

void ReadFloppyReport(char driveLetter, int password, FloppyReport* report) {
    uint8_t drive = DriveNumberOf(driveLetter);
    InstallBreakHandler(OnControlBreak);
    const char* refusal = ClaimFloppy(drive);
    if (refusal != 0)
        ExitWithMessage(refusal, 1);
    static uint8_t boot[SectorSize];
    // A cut write can leave sector 0 unreadable; as restoring does, the
    // scan under the password then tells the state alone.
    int bootRead = ReadBootSector(drive, boot) == 0;
    if (!bootRead)
        memset(boot, 0, sizeof boot);
    // Without the password only the boot sector's total tells anything, and
    // a floppy cut off half way states the whole disk, as a plain one does:
    // the evidence is sector 0's alone, with a secured floppy's image taken
    // to open under the password it was secured with.
    FloppyEvidence evidence;
    StartEvidence(&evidence);
    evidence.bootLost = bootRead ? 0 : BootUnreadable;
    evidence.total = bootRead ? BootTotalOf(boot) : 0;
    evidence.fatHeadsOpen = bootRead && BootStatesSecured(boot);
    FloppyStatus status;
    DecideFloppy(&evidence, &status);
    if (password) {
        PrintText("   Enter the password: ");
        ReadPassword();
        PrintText("\r\n");
        ReadFloppyStateUnderEitherKey(drive, &status);
    }
    report->busy = 0;
    report->capture = 0;
    uint8_t number;
    BusyMark mark = BusyMarkOf(boot, &number);
    // Under the password the reading of the state has judged the mark.
    int busy = password ? status.busy != NotBusy : IsBusyMark(mark);
    if (bootRead && busy) {
        // The mark tells what was cut off without the password; which
        // program finishes a placement depends on its capture, which the
        // password proves to belong to the floppy (without it, or under
        // another one, the capture's presence tells).
        int opens = password && status.state != FloppyPlain &&
                    status.state != FloppySecuredOtherPassword;
        report->busy = 1;
        report->state = mark == BusyRestoring    ? "restoring cut off"
                        : mark == BusyRebuilding ? "securing cut off while it rebuilt the system area"
                                                 : "securing cut off while it placed the image";
        report->more = password && !opens ? ", not under this password" : "";
        report->bootNote = "";
        report->finisher = RestoringProgramName();
        report->frontier = 0;
        // The whole image is placed: securing goes on without the capture.
        if (mark == BusyRebuilding)
            report->finisher = SecuringProgramName();
        if (mark == BusyPlacing) {
            NameCapture(number);
            int kept = opens ? status.captureBelongs : FileExists(CapturePath);
            if (kept)
                report->finisher = SecuringProgramName();
            report->capture = kept ? "there" : "not there";
        } else if (opens)
            report->frontier = status.frontier;
        report->percent = (uint8_t)(((uint32_t)report->frontier * 200 + CapturedSectors) /
                                    (CapturedSectors * 2));
        return;
    }
    report->state = "a plain FAT12 disk";
    report->more = "";
    report->finisher = 0;
    FloppyVolume volume;
    switch (status.state) {
    case FloppySecured:
        report->state = "secured";
        if (!SecuredAndFinished(&status, driveLetter)) {
            report->more = ", its wipe or restoring copy cut off";
            report->finisher = SecuringProgramName();
        }
        break;
    case FloppySecuredOtherPassword:
        report->state = "secured";
        report->more = " under another password";
        break;
    case FloppyRestored:
        report->more = ", restored";
        if (status.bootLost) {
            report->state = "restored";
            report->more = "";
            report->finisher = RestoringProgramName();
        }
        break;
    case FloppyTornPlacement:
        report->state = "securing cut off in a transfer";
        report->finisher = SecuringProgramName();
        break;
    case FloppyImageWhole:
    case FloppyRestoring:
        report->state = "securing or restoring cut off";
        report->finisher = RestoringProgramName();
        break;
    default:
        if (status.bootLost == BootUnreadable) {
            report->state = "the boot sector cannot be read";
            report->more = password ? ", and no image opens under this password"
                                    : " (only the password tells more)";
        } else if (ParseFloppyBootSector(boot, &volume) != 0)
            report->state = "no FAT12 file system";
        else
            report->more = password ? ", or cut off under another password"
                                    : ", or cut off (only the password tells)";
    }
    // Restoring, where it goes on, puts a standard boot sector in place of
    // one that states nothing, and says so: the report says it before.
    report->bootNote = "";
    if (status.bootLost && report->finisher == RestoringProgramName())
        report->bootNote = status.bootLost == BootDamaged ? ", its boot sector damaged"
                                                          : ", its boot sector unreadable";
    uint16_t frontier = report->finisher != 0 ? status.frontier : 0;
    report->frontier = frontier;
    report->percent =
        (uint8_t)(((uint32_t)frontier * 200 + CapturedSectors) / (CapturedSectors * 2));
}
