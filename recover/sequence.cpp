// The run of --recover, whichever platform opened the floppy: the floppy
// read once and never written, the image and the report written beside
// their names and moved there only once both are whole. Everything that
// touches a file goes through the platform's recovery services
// (recover/recover.h).
#include "platform/platform.h"
#include "recover/recover.h"

static uint8_t FloppyCopy[FloppyBytes];
static RecoveryResult Recovery;

// Reads every sector, a track at a time, and sector by sector where a track
// fails; a sector that cannot be read is flagged and reads as zeros.
static void ReadWholeFloppy()
{
    memset(UnreadableSector, 0, sizeof UnreadableSector);
    for (uint32_t track = 0; track < DiskSectors; track += SectorsPerTrack) {
        if (ReadRecoverySectors(track, SectorsPerTrack, FloppyCopy + track * SectorSize) == 0)
            continue;
        for (uint32_t s = track; s < track + SectorsPerTrack; ++s) {
            uint8_t* sector = FloppyCopy + s * SectorSize;
            if (ReadRecoverySectors(s, 1, sector) != 0) {
                memset(sector, 0, SectorSize);
                UnreadableSector[s] = 1;
            }
        }
    }
}

int RunRecovery(const char* floppy, const char* output, const char* report)
{
    if (CheckRecoveryOutput(output, "image") != 0 ||
        (report != 0 && CheckRecoveryOutput(report, "report") != 0)) {
        CloseRecoveryFloppy();
        return 1;
    }
    if (report != 0 && SameRecoveryOutput(output, report)) {
        RecoveryFailure(report,
                        "names the same file as the image: the report needs a file of its own",
                        0);
        CloseRecoveryFloppy();
        return 1;
    }
    ReadWholeFloppy();
    CloseRecoveryFloppy();

    RecoverImage(FloppyCopy, &Recovery);
    if (!Recovery.fileSystemFound)
        return RecoveryFailure(floppy,
                               "no key makes sectors 1 to 32 a FAT12 file system: not a secured"
                               " floppy, or too full or damaged to recover; nothing written",
                               0);
    if (WriteRecoveryOutput(RecoveryImageOutput, output, floppy, &Recovery) != 0)
        return 1;
    if (report != 0 && WriteRecoveryOutput(RecoveryReportOutput, report, floppy, &Recovery) != 0) {
        DiscardRecoveryOutput(RecoveryImageOutput);
        return 1;
    }
    int error = 0;
    if (MoveRecoveryOutput(RecoveryImageOutput, output, &error) != 0) {
        DiscardRecoveryOutput(RecoveryImageOutput);
        if (report != 0)
            DiscardRecoveryOutput(RecoveryReportOutput);
        return RecoveryFailure(output, "cannot write the image", error);
    }
    if (report != 0 && MoveRecoveryOutput(RecoveryReportOutput, report, &error) != 0) {
        DiscardRecoveryOutput(RecoveryReportOutput);
        return RecoveryFailure(report, "cannot write the report (the image is written)", error);
    }
    WriteRecoveryOutcome(floppy, output, report, &Recovery);
    return Recovery.certainSectors == CapturedSectors && Recovery.volumeFault == 0 ? 0 : 2;
}
