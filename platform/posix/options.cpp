// The Linux program's command line: the options of a tool people script, and
// the floppy given as a drive letter or as a path. What remains for the
// program frame is the drive in the frame's own form.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "recover/recover.h"

static const char* ProgramName(const char* argument) {
    const char* name = argument != 0 && argument[0] != 0 ? argument : "vaultix";
    const char* last = name;
    for (const char* at = name; *at != 0; ++at)
        if (*at == '/')
            last = at + 1;
    return last;
}

static void PrintHelp(const char* name) {
    fprintf(stdout, "Usage: %s [--key-file FILE] FLOPPY\n%s"
          "\nFLOPPY: A: or B: (either case), or the path of a 1,474,560-byte floppy\n"
          "image or block device (floppy.img, ./a.img, /dev/sdb).\n"
          "\n"
          "  --key-file FILE  the password is FILE's first line ('-': standard input)\n"
          "  --status         the floppy's state; writes nothing\n"
          "  --no-password    with --status: the short answer, without the password\n"
          "  --recover FLOPPY --output IMAGE [--report FILE]\n"
          "                   the floppy's contents without the password, into a new\n"
          "                   image; reads the floppy only\n"
          "  -h, --help       this help\n"
          "  -V, --version    the version\n"
          "\n"
          "Environment: VAULTIX_A, VAULTIX_B (the floppy of A:, B:; else a drive a:\n"
          "or b: line of MTOOLSRC, ~/.mtoolsrc or /etc/mtools.conf), VAULTIX_C (the\n"
          "temporary copy's folder), NO_COLOR, TERM.\n"
          "Exit status: 0 secured, restored or state told, 1 refused or failed;\n"
          "--recover: 0 every sector certain and the image a FAT12 volume, 2 some\n"
          "doubtful or the image no volume, 1 nothing written.\n"
          "\n",
          name,
          ReadModeFlag(ProgramFilePath()) == 'J' ? "Restores a floppy.\n" : "Secures a floppy.\n");
    for (uint8_t drive = 0; drive < 2; ++drive) {
        const char* source;
        const char* path = FloppyPath(drive, &source);
        fprintf(stdout, "%c: is %s (%s)\n%s", 'A' + drive, path, source,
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

// A path the user means: one with a slash, or an existing file or device.
static int IsFloppyPath(const char* operand) {
    if (strchr(operand, '/') != 0)
        return 1;
    struct stat info;
    return operand[0] != 0 && stat(operand, &info) == 0 &&
           (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

int TakeCommandLine(int argc, char** argv, FrameCommandLine* frame) {
    static char reduced[2];
    static char drive[] = "A:";
    const char* name = ProgramName(argc > 0 ? argv[0] : 0);
    const char* operands[2] = {0, 0};
    int count = 0;
    int optionsEnded = 0;
    const char* keyFile = 0;
    // --recover FLOPPY --output IMAGE [--report FILE]: a run of its own.
    int recover = 0;
    const char* recoverTo[2] = {0, 0};
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!optionsEnded && argument[0] == '-' && argument[1] != 0) {
            if (strcmp(argument, "--") == 0) {
                optionsEnded = 1;
            } else if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
                PrintHelp(name);
                return 0;
            } else if (strcmp(argument, "-V") == 0 || strcmp(argument, "--version") == 0) {
                fprintf(stdout, "vaultix %s\n", VAULTIX_VERSION);
                return 0;
            } else if (strcmp(argument, "--key-file") == 0 ||
                       strstr(argument, "--key-file=") == argument) {
                const char* file = argument[10] == '=' ? argument + 11 : argv[++i];
                if (file == 0 || file[0] == 0) {
                    fprintf(stderr, "%s: --key-file needs a file ('-' for standard input)\n",
                            name);
                    return 1;
                }
                keyFile = file;
            } else if (strcmp(argument, "--status") == 0) {
                StatusWanted |= StatusReport;
            } else if (strcmp(argument, "--no-password") == 0) {
                StatusWanted |= StatusNoPassword;
            } else if (strcmp(argument, "--recover") == 0) {
                recover = 1;
            } else if (strcmp(argument, "--output") == 0 || strcmp(argument, "--report") == 0) {
                const char* file = argv[++i];
                if (file == 0 || file[0] == 0) {
                    fprintf(stderr, "%s: %s needs a file\n", name, argument);
                    return 1;
                }
                recoverTo[argument[2] == 'r'] = file;
            } else {
                fprintf(stderr, "%s: unknown option '%s'; see '%s --help'\n", name, argument,
                        name);
                return 1;
            }
            continue;
        }
        if (count < 2)
            operands[count] = argument;
        ++count;
    }

    if (recover || recoverTo[0] != 0 || recoverTo[1] != 0) {
        if (!recover || recoverTo[0] == 0 || count != 1 || StatusWanted != 0 || keyFile != 0) {
            fprintf(stderr, "%s: usage: %s --recover FLOPPY --output IMAGE [--report FILE]\n",
                    name, name);
            return 1;
        }
        return RecoverFloppy(operands[0], recoverTo[0], recoverTo[1]);
    }
    if (StatusWanted == StatusNoPassword) {
        fprintf(stderr, "%s: --no-password needs --status\n", name);
        return 1;
    }
    // The key file is read before anything else is touched, and a password
    // the entry would not take ends the run here.
    if (keyFile != 0 && count != 0) {
        char error[PATH_MAX + 160];
        if (LoadKeyFile(keyFile, error, sizeof error) != 0) {
            fprintf(stderr, "%s: key file %s\n", name, error);
            return 1;
        }
    }

    frame->argc = count == 0 ? 1 : 2;
    frame->argv[0] = argc > 0 ? argv[0] : (char*)"vaultix";
    frame->argv[1] = 0;
    frame->argv[2] = 0;
    if (count == 0)
        return -1;
    const char* operand = operands[0];
    char letter = (char)(operand[0] | 0x20);
    if (count == 1 && IsDriveForm(operand) && (letter == 'a' || letter == 'b')) {
        frame->argv[1] = (char*)operand;
        return -1;
    }
    if (count == 1 && IsFloppyPath(operand)) {
        FloppyOperand = operand;
        frame->argv[1] = drive;
        return -1;
    }
    // The frame refuses the first character with its own text, and the
    // line after it says what was not understood.
    reduced[0] = operand[0];
    frame->argv[1] = reduced;
    static char note[512];
    snprintf(note, sizeof note, "%s: %s '%s'", name,
             count > 1 ? "extra operand" : "neither A:, B: nor a floppy image or device:",
             operands[count > 1]);
    SetExitNote(note);
    return -1;
}
