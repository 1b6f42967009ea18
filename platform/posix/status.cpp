// The status report of the Linux programs (--status): the option, and the
// report that the core reads from the floppy, printed on standard output.
#include <limits.h>
#include <stdio.h>

#include "disk/disk.h"
#include "disk/layout.h"
#include "disk/state.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

uint8_t StatusWanted;

void ReportStatus(char driveLetter) {
    FloppyReport found;
    ReadFloppyReport(driveLetter, !(StatusWanted & StatusNoPassword), &found);
    char report[PATH_MAX + 160];
    int at = snprintf(report, sizeof report, "%s: %s%s%s\n",
                      DriveLabel(DriveNumberOf(driveLetter)), found.state, found.more,
                      found.bootNote);
    if (found.frontier != 0)
        snprintf(report + at, sizeof report - at,
                 " Sectors 1 to %u of %u hold the original (%u%%).\n", (unsigned)found.frontier,
                 (unsigned)CapturedSectors, (unsigned)found.percent);
    if (found.capture != 0)
        snprintf(report + at, sizeof report - at, " Its encrypted copy in C: is %s.\n",
                 found.capture);
    PrintStandard(report);
    if (found.bootNote[0] != 0)
        PrintStandard(" Restoring replaces it with a standard boot sector: boot code, serial "
                      "number and label are lost.\n");
    if (found.finisher != 0) {
        // As the runs say it, naming the floppy as the user did.
        PrintStandard(" The disk is not finished. To finish it, run ");
        PrintStandard(found.finisher);
        PrintStandard(" ");
        PrintStandard(FloppyNameOf(driveLetter));
        PrintStandard(found.busy ? " with the password it was secured with.\r\n"
                                 : " with the same password.\r\n");
    }
    ExitWithMessage("", 0);
}
