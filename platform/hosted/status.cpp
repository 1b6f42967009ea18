// The status report of the hosted programs (--status): the option, and the
// report that the core reads from the floppy, printed on standard output.
// Each platform runs the reports of several floppies in its own way.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "disk/disk.h"
#include "disk/layout.h"
#include "state/state.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/hosted/hosted.h"

uint8_t StatusWanted;
uint8_t StatusPorcelain;

// A path on a line of its own: TAB, newline and backslash escaped.
static void PutPorcelainPath(const char* path, char* out, size_t size) {
    size_t at = 0;
    for (const char* c = path; *c != 0 && at + 3 < size; ++c) {
        const char* escaped = *c == '\t' ? "\\t" : *c == '\n' ? "\\n" : *c == '\\' ? "\\\\" : 0;
        if (escaped != 0) {
            memcpy(out + at, escaped, 2);
            at += 2;
        } else {
            out[at++] = *c;
        }
    }
    out[at] = 0;
}

static const char* OperandPath(char driveLetter) {
    if ((driveLetter == 'A' || driveLetter == 'a') && FloppyOperand != 0)
        return FloppyOperand;
    static char letter[] = "A:";
    letter[0] = driveLetter;
    return letter;
}

void PrintPorcelain(const char* path, const char* state, const char* finisher,
                           int percent) {
    char line[4 * PATH_MAX + 96];
    PutPorcelainPath(path, line, sizeof line - 80);
    size_t at = strlen(line);
    char number[12] = "-";
    if (percent >= 0)
        snprintf(number, sizeof number, "%d", percent);
    snprintf(line + at, sizeof line - at, "\t%s\t%s\t%s\n", state,
             finisher != 0 ? finisher : "-", number);
    PrintStandard(line);
}

void ReportStatus(char driveLetter) {
    FloppyReport found;
    ReadFloppyReport(driveLetter, !(StatusWanted & StatusNoPassword), &found);
    if (StatusPorcelain) {
        PrintPorcelain(OperandPath(driveLetter), found.token, found.finisher,
                       found.frontier != 0 ? found.percent : -1);
        ExitWithMessage("", 0);
    }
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

void ReportOperand(const char* operand, const char* hostNoun) {
    DriveOperand drive;
    ParseDriveOperand(operand, &drive);
    char letter = 'A';
    if (drive.isLetter && drive.bare && drive.drive != NoDrive)
        letter = drive.letter;
    else
        FloppyOperand = operand;
    if (!(drive.isLetter && drive.bare) || drive.drive != NoDrive) {
        StartTerminal();
        ReportStatus(letter);
    }
    fprintf(stderr, "vaultix: neither A:, B: nor a floppy image or %s: '%s'\n", hostNoun,
            operand);
}
