// Runs the recovery engine on its own: recover_driver FLOPPY IMAGE [REPORT].
#include <stdio.h>

#include "recover/recover.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: recover_driver FLOPPY IMAGE [REPORT]\n");
        return 1;
    }
    return RecoverFloppy(argv[1], argv[2], argc == 4 ? argv[3] : 0);
}
