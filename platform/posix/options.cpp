// The Linux program's command line: the options of a tool people script, and
// the floppy given as a drive letter or as a path. What remains for the
// program frame is the drive in the frame's own form.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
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
    fprintf(out, "Usage: %s [-q] [--key-file FILE] FLOPPY\n"
          "       %s --status [--no-password | --key-file FILE] [--porcelain] FLOPPY...\n"
          "       %s --recover FLOPPY --output IMAGE [--report FILE]\n%s"
          "\n%s"
          "\n"
          "  --key-file FILE  the password is FILE's first line ('-': standard input)\n"
          "  -q, --quiet      no banner and no farewell; what the disk holds is still told\n"
          "  --status         the floppy's state; writes nothing\n"
          "  --no-password    with --status: the short answer, without the password\n"
          "  --porcelain      with --status: one line per floppy for scripts,\n"
          "                   PATH<TAB>STATE<TAB>FINISHER<TAB>PERCENT (see vaultix(1))\n"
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
          name, name, name,
          RunModeFlag == 'J' ? "Restores a floppy.\n" : "Secures a floppy.\n",
          HelpFloppyForms, HelpEnvironment);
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

int TakeCommandLine(int argc, char** argv, FrameCommandLine* frame) {
    static char reduced[2];
    static char drive[] = "A:";
    const char* name = ProgramName(argc > 0 ? argv[0] : 0);
    RunModeFlag = ReadModeFlag(ProgramFilePath());
    // Every operand, in order (--status takes several).
    const char** operands = (const char**)calloc((size_t)argc + 1, sizeof *operands);
    if (operands == 0)
        return Refuse(name, "out of memory", "");
    int count = 0;
    int optionsEnded = 0;
    const char* keyFile = 0;
    int porcelain = 0;
    // --recover FLOPPY --output IMAGE [--report FILE]: a run of its own.
    int recover = 0;
    const char* recoverTo[2] = {0, 0};
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!optionsEnded && argument[0] == '-' && argument[1] != 0) {
            if (strcmp(argument, "--") == 0) {
                optionsEnded = 1;
            } else if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
                PrintHelp(stdout, name);
                return 0;
            } else if (strcmp(argument, "-V") == 0 || strcmp(argument, "--version") == 0) {
                fprintf(stdout, "vaultix %s\n", VAULTIX_VERSION);
                return 0;
            } else if (strcmp(argument, "-q") == 0 || strcmp(argument, "--quiet") == 0) {
                QuietWanted = 1;
            } else if (strcmp(argument, "--key-file") == 0 ||
                       strstr(argument, "--key-file=") == argument) {
                const char* file = argument[10] == '=' ? argument + 11 : argv[++i];
                if (file == 0 || file[0] == 0)
                    return Refuse(name, "--key-file needs a file ('-' for standard input)", "");
                keyFile = file;
            } else if (strcmp(argument, "--status") == 0) {
                StatusWanted |= StatusReport;
            } else if (strcmp(argument, "--no-password") == 0) {
                StatusWanted |= StatusNoPassword;
            } else if (strcmp(argument, "--porcelain") == 0) {
                porcelain = 1;
            } else if (strcmp(argument, "--recover") == 0) {
                recover = 1;
            } else if (strcmp(argument, "--output") == 0 || strcmp(argument, "--report") == 0) {
                const char* file = argv[++i];
                if (file == 0 || file[0] == 0) {
                    fprintf(stderr, "%s: %s needs a file\n", name, argument);
                    return ExitRefused;
                }
                recoverTo[argument[2] == 'r'] = file;
            } else {
                fprintf(stderr, "%s: unknown option '%s'; see '%s --help'\n", name, argument,
                        name);
                return ExitRefused;
            }
            continue;
        }
        operands[count++] = argument;
    }

    if (recover || recoverTo[0] != 0 || recoverTo[1] != 0) {
        if (!recover || recoverTo[0] == 0 || count != 1 || StatusWanted != 0 || keyFile != 0 ||
            porcelain) {
            fprintf(stderr, "%s: usage: %s --recover FLOPPY --output IMAGE [--report FILE]\n",
                    name, name);
            return ExitRefused;
        }
        FileSnapshot before;
        TakeFileSnapshot(recoverTo[0], &before);
        int code = RecoverFloppy(operands[0], recoverTo[0], recoverTo[1]);
        // Nothing written is a refusal; an image written and then a failure
        // is a failure after writing.
        if (code == 1 && !OutputChanged(recoverTo[0], &before))
            code = ExitRefused;
        if (code != ExitRefused)
            OutputWritten = 1;
        return code;
    }
    if (StatusWanted == StatusNoPassword)
        return Refuse(name, "--no-password needs --status", "");
    if (porcelain && !(StatusWanted & StatusReport))
        return Refuse(name, "--porcelain needs --status", "");
    if ((StatusWanted & StatusNoPassword) && keyFile != 0)
        return Refuse(name, "--no-password and --key-file exclude each other", "");
    if (count == 0) {
        // The Linux usage, not the DOS program's.
        PrintHelp(stderr, name);
        return ExitRefused;
    }
    if (count > 1 && !(StatusWanted & StatusReport)) {
        fprintf(stderr, "%s: extra operand '%s'; only --status takes several floppies\n", name,
                operands[1]);
        return ExitRefused;
    }
    // The key file is read before anything else is touched, and a password
    // the entry would not take ends the run here.
    if (keyFile != 0) {
        char error[PATH_MAX + 160];
        if (LoadKeyFile(keyFile, error, sizeof error) != 0) {
            fprintf(stderr, "%s: key file %s\n", name, error);
            return ExitRefused;
        }
    }
    StatusPorcelain = (uint8_t)porcelain;
    if (StatusWanted & StatusReport)
        return ReportStatuses(operands, count);

    frame->argc = 2;
    frame->argv[0] = argc > 0 ? argv[0] : (char*)"vaultix";
    frame->argv[1] = 0;
    frame->argv[2] = 0;
    const char* operand = operands[0];
    char letter = (char)(operand[0] | 0x20);
    if (IsDriveForm(operand) && (letter == 'a' || letter == 'b')) {
        frame->argv[1] = (char*)operand;
        return -1;
    }
    if (IsFloppyPath(operand)) {
        FloppyOperand = operand;
        frame->argv[1] = drive;
        return -1;
    }
    // The frame refuses the first character with its own text, and the
    // line after it says what was not understood.
    reduced[0] = operand[0];
    frame->argv[1] = reduced;
    static char note[512];
    snprintf(note, sizeof note, "%s: neither A:, B: nor a floppy image or device: '%s'", name,
             operand);
    SetExitNote(note);
    return -1;
}
