// The status report: what state a floppy is in, read from the floppy alone
// and never written, under the password unless the user asks for the short
// answer that the boot sector gives. The state is the decider's; the report
// reads the few facts its texts name beside it, then tells them by a row.
// Calls the reading and the decider, disk/, frame/.
#include "cipher/cipher.h"
#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/fat12.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "state/state.h"

enum Finisher { NoFinisher, BySecuring, ByRestoring };
// Which of a row's texts follows the state: under the password with the
// image opening, under the password with nothing opening, or without it.
enum { MoreOpened, MoreClosed, MoreUnasked, MoreColumns };

struct ReportRow {
    const char* state;
    const char* more[MoreColumns];
    uint8_t finisher;
    const char* capture;  // a placement cut off: whether its capture is there
    const char* token;    // the one word for scripts (--porcelain)
};

enum ReportCase {
    CaseRestoringCut, CaseRebuildingCut, CasePlacingCutKept, CasePlacingCutLost, CaseSecured,
    CaseSecuredUnfinished, CaseSecuredOther, CaseRestored, CaseRestoredBootLost, CaseTorn,
    CaseCutOff, CaseUnreadable, CaseNotFat12, CasePlain
};

static const char NotUnderThis[] = ", not under this password";
static const char Unfinished[] = ", its wipe or restoring copy cut off";
static const char OtherPassword[] = " under another password";
static const char Placing[] = "securing cut off while it placed the image";

// In the order of ReportCase.
static const ReportRow Rows[] = {
    {"restoring cut off", {"", NotUnderThis, ""}, ByRestoring, 0, "restoring-cut"},
    {"securing cut off while it rebuilt the system area", {"", NotUnderThis, ""}, BySecuring, 0,
     "rebuild-cut"},
    {Placing, {"", NotUnderThis, ""}, BySecuring, "there", "placing-cut"},
    {Placing, {"", NotUnderThis, ""}, ByRestoring, "not there", "placing-cut"},
    {"secured", {"", "", ""}, NoFinisher, 0, "secured"},
    {"secured", {Unfinished, Unfinished, Unfinished}, BySecuring, 0, "secured-unfinished"},
    {"secured", {OtherPassword, OtherPassword, OtherPassword}, NoFinisher, 0,
     "secured-other-password"},
    {"a plain FAT12 disk", {", restored", ", restored", ", restored"}, NoFinisher, 0, "restored"},
    {"restored", {"", "", ""}, ByRestoring, 0, "restored"},
    {"securing cut off in a transfer", {"", "", ""}, BySecuring, 0, "securing-torn"},
    {"securing or restoring cut off", {"", "", ""}, ByRestoring, 0, "cut-off"},
    {"the boot sector cannot be read",
     {"", ", and no image opens under this password", " (only the password tells more)"},
     NoFinisher, 0, "unreadable"},
    {"no FAT12 file system", {"", "", ""}, NoFinisher, 0, "not-fat12"},
    {"a plain FAT12 disk",
     {"", ", or cut off under another password", ", or cut off (only the password tells)"},
     NoFinisher, 0, "plain"},
};

// What the texts name besides the decided state, read by ReadFloppyReport.
struct ReportFacts {
    uint8_t busy;          // sector 0 read, and it carries the busy mark
    uint8_t finished;      // secured: its wipe and copy done
    uint8_t captureThere;  // placing: its capture belongs (or, unopened, is there)
    uint8_t fat12;         // sector 0 describes a FAT12 volume
};

static ReportCase CaseOf(const FloppyStatus* status, const ReportFacts* facts) {
    if (facts->busy) {
        if (status->busy == BusyRestoring)
            return CaseRestoringCut;
        if (status->busy == BusyRebuilding)
            return CaseRebuildingCut;
        return facts->captureThere ? CasePlacingCutKept : CasePlacingCutLost;
    }
    switch (status->state) {
    case FloppySecured:
        return facts->finished ? CaseSecured : CaseSecuredUnfinished;
    case FloppySecuredOtherPassword:
        return CaseSecuredOther;
    case FloppyRestored:
        return status->bootLost ? CaseRestoredBootLost : CaseRestored;
    case FloppyTornPlacement:
        return CaseTorn;
    case FloppyImageWhole:
    case FloppyRestoring:
        return CaseCutOff;
    default:
        if (status->bootLost == BootUnreadable)
            return CaseUnreadable;
        return facts->fat12 ? CasePlain : CaseNotFat12;
    }
}

// Fills the report from the row, the state and the frontier.
static void TellReport(const ReportRow* row, uint8_t column, const FloppyStatus* status,
                       uint8_t busy, FloppyReport* report) {
    report->state = row->state;
    report->more = row->more[column];
    report->finisher = row->finisher == BySecuring    ? SecuringProgramName()
                       : row->finisher == ByRestoring ? RestoringProgramName()
                                                      : 0;
    report->busy = busy;
    report->capture = row->capture;
    report->token = row->token;
    // Restoring, where it goes on, puts a standard boot sector in place of
    // one that states nothing, and says so: the report says it before.
    report->bootNote = "";
    if (status->bootLost && row->finisher == ByRestoring)
        report->bootNote = status->bootLost == BootDamaged ? ", its boot sector damaged"
                                                           : ", its boot sector unreadable";
    // A placement cut off tells no frontier: its capture finishes it.
    uint16_t frontier =
        row->finisher != NoFinisher && status->busy != BusyPlacing ? status->frontier : 0;
    report->frontier = frontier;
    report->percent = (uint8_t)PercentOf(frontier, CapturedSectors);
}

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
    // Without the password only sector 0 tells anything, and a floppy cut
    // off half way states the whole disk, as a plain one does: the evidence
    // is sector 0's alone, with a secured floppy's image taken to open
    // under the password it was secured with.
    FloppyEvidence evidence;
    StartEvidence(&evidence);
    evidence.bootLost = bootRead ? 0 : BootUnreadable;
    evidence.total = bootRead ? BootTotalOf(boot) : 0;
    evidence.fatHeadsOpen = bootRead && BootStatesSecured(boot);
    evidence.mark = BusyMarkOf(boot, &evidence.captureNumber);
    FloppyStatus status;
    DecideFloppy(&evidence, &status);
    if (password) {
        PrintText("   Enter the password: ");
        ReadPassword();
        PrintText("\r\n");
        HoldStateReads(1);
        ReadFloppyStateUnderEitherKey(drive, &status);
        HoldStateReads(0);
    }
    int opens = password && status.state != FloppyPlain &&
                status.state != FloppySecuredOtherPassword;
    ReportFacts facts = {0, 0, 0, 0};
    facts.busy = bootRead && status.busy != NotBusy;
    // Which program finishes a placement depends on its capture, which the
    // password proves to belong to the floppy (without it, or under
    // another one, the capture's presence tells).
    if (facts.busy && status.busy == BusyPlacing) {
        NameCapture(status.captureNumber);
        facts.captureThere = opens ? status.captureBelongs : FileExists(CapturePath);
    }
    if (!facts.busy && status.state == FloppySecured)
        facts.finished = (uint8_t)SecuredAndFinished(&status, driveLetter);
    FloppyVolume volume;
    facts.fat12 = ParseFloppyBootSector(boot, &volume) == 0;
    uint8_t column = !password ? MoreUnasked : opens ? MoreOpened : MoreClosed;
    TellReport(&Rows[CaseOf(&status, &facts)], column, &status, facts.busy, report);
}
