// The Linux program's command line: the options of a tool people script, and
// the floppy given as a drive letter or as a path. What remains for the
// program frame is the drive in the frame's own form.
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "disk/disk.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/hosted/hosted.h"
#include "recover/recover.h"

static const char* ProgramName(const char* argument) {
    const char* name = argument != 0 && argument[0] != 0 ? argument : "vaultix";
    const char* last = name;
    for (const char* at = name; *at != 0; ++at)
        if (*at == '/' || *at == PathSeparator)
            last = at + 1;
    return last;
}

static void PrintHelp(FILE* out, const char* name) {
    int restoring = RunModeFlag == 'J';
    fprintf(out, "Usage: %s [-q] [--key-file FILE] FLOPPY\n", name);
    if (restoring)
        fprintf(out, "       %s [-q] [--key-file FILE] FLOPPY --output IMAGE\n", name);
    fprintf(out, "       %s --status [--no-password | --key-file FILE] [--porcelain] FLOPPY...\n"
          "       %s --recover FLOPPY --output IMAGE [--report FILE]\n%s"
          "\n%s"
          "\n"
          "  --key-file FILE  the password is FILE's first line ('-': standard input)\n"
          "  -q, --quiet      no banner and no farewell; what the disk holds is still told\n"
          "  --status         the floppy's state; writes nothing\n"
          "  --no-password    with --status: the short answer, without the password\n"
          "  --porcelain      with --status: one line per floppy for scripts,\n"
          "                   PATH<TAB>STATE<TAB>FINISHER<TAB>PERCENT (see vaultix(1))\n"
          "%s"
          "  --recover FLOPPY --output IMAGE [--report FILE]\n"
          "                   the floppy's contents without the password, into a new\n"
          "                   image; reads the floppy only\n"
          "  -h, --help       this help\n"
          "  -V, --version    the version\n"
          "\n"
          "%s"
          "Exit status: 0 done (secured, restored, state told, every sector recovered);\n"
          "1 failed or stopped after the floppy or an output was written (the last\n"
          "message says what the disk holds); 2 --recover: written, some sectors\n"
          "doubtful; 3 refused before anything was written; 4 wrong password, nothing\n"
          "written; 128+N ended by signal N (Ctrl-C: 130).\n"
          "\n",
          name, name, restoring ? "Restores a floppy.\n" : "Secures a floppy.\n",
          HelpFloppyForms,
          restoring ? "  --output IMAGE   restores into IMAGE, a new image; reads the floppy only\n"
                    : "",
          HelpEnvironment);
    for (uint8_t drive = 0; drive < 2; ++drive) {
        const char* source;
        const char* path = FloppyPath(drive, &source);
        fprintf(out, "%c: is %s (%s)\n%s", 'A' + drive, path, source,
               drive != 0 ? "See vaultix(1).\n" : "");
    }
}

// A letter and a colon, nothing else: the frame's own form of a drive, which
// it takes for A: and B: only.
static int IsDriveForm(const char* operand) {
    DriveOperand drive;
    ParseDriveOperand(operand, &drive);
    return drive.isLetter && drive.bare;
}

// A path the user means: anything but a letter and a colon alone (C:),
// which the frame refuses as a drive it does not take.
static int IsFloppyPath(const char* operand) {
    return operand[0] != 0 && !IsDriveForm(operand);
}

// The output of --recover as it stands before the run: it was written when
// it changed (it is replaced whole, by a rename).
static int OutputChanged(const char* path, const FileSnapshot* before) {
    FileSnapshot after;
    TakeFileSnapshot(path, &after);
    return after.exists && (!before->exists || after.device != before->device ||
                            after.file != before->file || after.changed != before->changed);
}

static int Refuse(const char* name, const char* text, const char* detail) {
    fprintf(stderr, "%s: %s%s\n", name, text, detail);
    return ExitRefused;
}

// The runs a command line can ask for: the floppy secured or restored, the
// status report, recovery without the password, and the restoring
// program's restore into a new image.
enum { RunFloppy = 1, RunStatus = 2, RunRecover = 4, RunImage = 8, EveryRun = 15 };
// The programs: vaultix (mode flag 'j') and vaultix-restore ('J').
enum { InSecuring = 1, InRestoring = 2, InBoth = 3 };
// How an option takes its file: not at all, as the next argument, or also
// as --name=FILE.
enum { NoFile = 0, NextFile = 1, NextOrJoinedFile = 2 };

// What the options given set.
struct TakenOptions {
    uint8_t help;
    uint8_t version;
    uint8_t quiet;
    uint8_t status;
    uint8_t noPassword;
    uint8_t porcelain;
    uint8_t recover;
    const char* keyFile;
    const char* output;
    const char* report;
};

struct OptionRow {
    const char* name;
    const char* shortName;  // 0: none
    uint8_t file;           // NoFile, NextFile or NextOrJoinedFile
    uint8_t programs;       // the programs that take it
    uint8_t runs;           // the runs that take it
    size_t field;           // a flag (uint8_t) or, with a file, a name (const char*)
    const char* fileHint;   // after "needs a file" where the file is missing
    const char* refusal;    // given to a floppy's run that does not take it; 0: the usage
};

#define OPTION_FIELD(name) offsetof(TakenOptions, name)

// In the order the refusals of a run that does not take an option are
// looked at.
static const OptionRow OptionRows[] = {
    {"--help", "-h", NoFile, InBoth, EveryRun, OPTION_FIELD(help), 0, 0},
    {"--version", "-V", NoFile, InBoth, EveryRun, OPTION_FIELD(version), 0, 0},
    {"--quiet", "-q", NoFile, InBoth, EveryRun, OPTION_FIELD(quiet), 0, 0},
    {"--key-file", 0, NextOrJoinedFile, InBoth, RunFloppy | RunStatus | RunImage,
     OPTION_FIELD(keyFile), " ('-' for standard input)", 0},
    {"--status", 0, NoFile, InBoth, RunStatus, OPTION_FIELD(status), 0, 0},
    {"--no-password", 0, NoFile, InBoth, RunStatus, OPTION_FIELD(noPassword), 0,
     "--no-password needs --status"},
    {"--porcelain", 0, NoFile, InBoth, RunStatus, OPTION_FIELD(porcelain), 0,
     "--porcelain needs --status"},
    {"--recover", 0, NoFile, InBoth, RunRecover, OPTION_FIELD(recover), 0, 0},
    {"--output", 0, NextFile, InBoth, RunRecover | RunImage, OPTION_FIELD(output), "", 0},
    {"--report", 0, NextFile, InBoth, RunRecover, OPTION_FIELD(report), "", 0},
};

// The row an argument names, and where its joined file starts (0: none).
static const OptionRow* FindOption(const char* argument, const char** joined) {
    *joined = 0;
    for (const OptionRow& row : OptionRows) {
        if (row.shortName != 0 && strcmp(argument, row.shortName) == 0)
            return &row;
        if (strcmp(argument, row.name) == 0)
            return &row;
        size_t length = strlen(row.name);
        if (row.file == NextOrJoinedFile && strncmp(argument, row.name, length) == 0 &&
            argument[length] == '=') {
            *joined = argument + length + 1;
            return &row;
        }
    }
    return 0;
}

static int Given(const TakenOptions* taken, const OptionRow& row) {
    const char* at = (const char*)taken + row.field;
    if (row.file != NoFile)
        return *(const char* const*)at != 0;
    return *(const uint8_t*)at != 0;
}

// What the run is asked to do.
static uint8_t RunAsked(const TakenOptions* taken) {
    if (taken->recover || taken->output != 0 || taken->report != 0)
        return RunModeFlag == 'J' && taken->output != 0 && !taken->recover && taken->report == 0
                   ? RunImage
                   : RunRecover;
    return taken->status ? RunStatus : RunFloppy;
}

static int RefuseUsage(const char* name, uint8_t run) {
    if (run == RunImage)
        fprintf(stderr, "%s: usage: %s FLOPPY --output IMAGE [-q] [--key-file FILE]\n", name,
                name);
    else
        fprintf(stderr, "%s: usage: %s --recover FLOPPY --output IMAGE [--report FILE]\n", name,
                name);
    return ExitRefused;
}

int TakeCommandLine(int argc, char** argv, FrameCommandLine* frame) {
    static char reduced[2];
    static char drive[] = "A:";
    const char* name = ProgramName(argc > 0 ? argv[0] : 0);
    RunModeFlag = ReadModeFlag(ProgramFilePath());
    uint8_t program = RunModeFlag == 'J' ? InRestoring : InSecuring;
    // Every operand, in order (--status takes several).
    const char** operands = (const char**)calloc((size_t)argc + 1, sizeof *operands);
    if (operands == 0)
        return Refuse(name, "out of memory", "");
    int count = 0;
    int optionsEnded = 0;
    TakenOptions taken = {};
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (optionsEnded || argument[0] != '-' || argument[1] == 0) {
            operands[count++] = argument;
            continue;
        }
        if (strcmp(argument, "--") == 0) {
            optionsEnded = 1;
            continue;
        }
        const char* joined;
        const OptionRow* row = FindOption(argument, &joined);
        if (row == 0 || (row->programs & program) == 0) {
            fprintf(stderr, "%s: unknown option '%s'; see '%s --help'\n", name, argument, name);
            return ExitRefused;
        }
        uint8_t* field = (uint8_t*)&taken + row->field;
        if (row->file != NoFile) {
            const char* file = joined != 0 ? joined : argv[++i];
            if (file == 0 || file[0] == 0) {
                fprintf(stderr, "%s: %s needs a file%s\n", name, row->name, row->fileHint);
                return ExitRefused;
            }
            *(const char**)field = file;
        } else {
            *field = 1;
        }
        // Help and version answer at once, whatever follows.
        if (taken.help) {
            PrintHelp(stdout, name);
            return 0;
        }
        if (taken.version) {
            fprintf(stdout, "vaultix %s\n", VAULTIX_VERSION);
            return 0;
        }
    }
    QuietWanted = taken.quiet;
    StatusWanted = (uint8_t)((taken.status ? StatusReport : 0) |
                             (taken.noPassword ? StatusNoPassword : 0));

    // Each option given must be one the run takes.
    uint8_t run = RunAsked(&taken);
    for (const OptionRow& row : OptionRows) {
        if (!Given(&taken, row) || (row.runs & run) != 0)
            continue;
        if (run != RunFloppy || row.refusal == 0)
            return RefuseUsage(name, run);
        return Refuse(name, row.refusal, "");
    }
    if (run == RunRecover) {
        if (!taken.recover || taken.output == 0 || count != 1)
            return RefuseUsage(name, run);
        FileSnapshot before;
        TakeFileSnapshot(taken.output, &before);
        int code = RecoverFloppy(operands[0], taken.output, taken.report);
        // Nothing written is a refusal; an image written and then a failure
        // is a failure after writing.
        if (code == 1 && !OutputChanged(taken.output, &before))
            code = ExitRefused;
        if (code != ExitRefused)
            OutputWritten = 1;
        return code;
    }
    if (run == RunImage && count != 1)
        return RefuseUsage(name, run);
    if (taken.noPassword && taken.keyFile != 0)
        return Refuse(name, "--no-password and --key-file exclude each other", "");
    if (count == 0) {
        // The Linux usage, not the DOS program's.
        PrintHelp(stderr, name);
        return ExitRefused;
    }
    if (count > 1 && run != RunStatus) {
        fprintf(stderr, "%s: extra operand '%s'; only --status takes several floppies\n", name,
                operands[1]);
        return ExitRefused;
    }
    // The key file is read before anything else is touched, and a password
    // the entry would not take ends the run here.
    if (taken.keyFile != 0) {
        char error[PATH_MAX + 160];
        if (LoadKeyFile(taken.keyFile, error, sizeof error) != 0) {
            fprintf(stderr, "%s: key file %s\n", name, error);
            return ExitRefused;
        }
    }
    StatusPorcelain = taken.porcelain;
    if (run == RunStatus)
        return ReportStatuses(operands, count);

    frame->argc = 2;
    frame->argv[0] = argc > 0 ? argv[0] : (char*)"vaultix";
    frame->argv[1] = 0;
    frame->argv[2] = 0;
    const char* operand = operands[0];
    char letter = (char)(operand[0] | 0x20);
    if (IsDriveForm(operand) && (letter == 'a' || letter == 'b')) {
        frame->argv[1] = (char*)operand;
    } else if (IsFloppyPath(operand)) {
        FloppyOperand = operand;
        frame->argv[1] = drive;
    } else {
        // The frame refuses the first character with its own text, and the
        // line after it says what was not understood.
        reduced[0] = operand[0];
        frame->argv[1] = reduced;
        static char note[512];
        snprintf(note, sizeof note, "%s: neither A:, B: nor a floppy image or device: '%s'",
                 name, operand);
        SetExitNote(note);
        return -1;
    }
    // A new image's name is looked at before the floppy is opened.
    if (run == RunImage) {
        OutputImage = taken.output;
        const char* refusal = CheckOutputImageName(FloppyPath(DriveNumberOf(frame->argv[1][0]), 0));
        if (refusal != 0)
            return Refuse(name, refusal, "");
    }
    return -1;
}
