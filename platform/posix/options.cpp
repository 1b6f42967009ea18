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

static const char* ProgramName(const char* argument) {
    const char* name = argument != 0 && argument[0] != 0 ? argument : "vaultix";
    const char* slash = strrchr(name, '/');
    return slash != 0 ? slash + 1 : name;
}

static void PrintHelp(const char* name) {
    int restoring = ReadModeFlag(ProgramFilePath()) == 'J';
    printf("Usage: %s [OPTION]... FLOPPY\n", name);
    if (restoring)
        printf("Restores a floppy secured by vaultix, in place, under its password.\n");
    else
        printf("Secures a 1.44MB floppy under a password: encrypts its contents and hides\n"
               "them behind a small FAT volume that holds a restoring copy of the program.\n");
    printf("\n"
           "FLOPPY is a drive, A: or B: (either case), or the path of a floppy image\n"
           "file or block device of 1,474,560 bytes (floppy.img, ./a.img, /dev/sdb).\n"
           "Without FLOPPY the program shows its usage and does nothing.\n"
           "\n"
           "Options:\n"
           "  --key-file FILE   take the password from the first line of FILE ('-' for\n"
           "                    standard input), for unattended runs: read once, never\n"
           "                    asked again; with an image file no re-insert prompt\n"
           "  -h, --help        show this help and exit\n"
           "  -V, --version     show the version and exit\n"
           "  --                end of options: what follows is the floppy\n"
           "\n"
           "Environment:\n"
           "  VAULTIX_A, VAULTIX_B  the floppy image or block device behind A: and B:\n"
           "  VAULTIX_C             the folder that stands for drive C:, which holds the\n"
           "                        encrypted copy of the disk while securing runs\n"
           "                        (default $XDG_STATE_HOME/vaultix, else\n"
           "                        ~/.local/state/vaultix)\n"
           "  MTOOLSRC              the mtools configuration read when VAULTIX_A or\n"
           "                        VAULTIX_B is unset (else ~/.mtoolsrc, else\n"
           "                        /etc/mtools.conf); a drive a: or b: line with\n"
           "                        only file=\"...\" names that floppy\n"
           "  NO_COLOR, TERM        no colour or cursor sequences when NO_COLOR is set,\n"
           "                        or TERM is dumb or unset\n"
           "\n"
           "The drives now:\n");
    for (uint8_t drive = 0; drive < 2; ++drive) {
        const char* source;
        const char* path = FloppyPath(drive, &source);
        if (strcmp(source, "default") == 0)
            printf("  %c: %s (the default)\n", 'A' + drive, path);
        else if (source[0] == '/' || strchr(source, '.') != 0)
            printf("  %c: %s (drive %c: in %s)\n", 'A' + drive, path, 'a' + drive, source);
        else
            printf("  %c: %s (from %s)\n", 'A' + drive, path, source);
    }
    printf("\n"
           "Exit status:\n"
           "  0  the floppy was secured or restored (and for --help and --version)\n"
           "  1  the run was refused or failed; the last message says what the disk holds\n"
           "\n"
           "See vaultix(1) for real floppy drives, test images and examples.\n");
}

// A letter and a colon, nothing else: the frame's own form of a drive.
static int IsDriveForm(const char* operand) {
    char letter = operand[0] | 0x20;
    return letter >= 'a' && letter <= 'z' && operand[1] == ':' && operand[2] == 0;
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
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!optionsEnded && argument[0] == '-' && argument[1] != 0) {
            if (strcmp(argument, "--") == 0) {
                optionsEnded = 1;
            } else if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
                PrintHelp(name);
                return 0;
            } else if (strcmp(argument, "-V") == 0 || strcmp(argument, "--version") == 0) {
                printf("vaultix %s\n", VAULTIX_VERSION);
                return 0;
            } else if (strcmp(argument, "--key-file") == 0 ||
                       strncmp(argument, "--key-file=", 11) == 0) {
                const char* file = argument[10] == '=' ? argument + 11 : argv[++i];
                if (file == 0 || file[0] == 0) {
                    fprintf(stderr, "%s: --key-file needs a file ('-' for standard input)\n",
                            name);
                    return 1;
                }
                keyFile = file;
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
    if (count == 1 && IsDriveForm(operand)) {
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
    if (count > 1)
        snprintf(note, sizeof note, "%s: extra operand '%s'; one floppy at a time", name,
                 operands[1]);
    else
        snprintf(note, sizeof note,
                 "%s: '%s' is neither a drive (A: or B:) nor an existing floppy image "
                 "or device", name, operand);
    SetExitNote(note);
    return -1;
}
