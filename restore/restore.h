// The restoring procedure: gives a secured floppy back its contents, in
// place. restore/ calls state/ and otherbuild/ (what the floppy holds),
// secure/ (capture files left by a cut-off securing), disk/, cipher/ and
// frame/; entry/ alone calls it.
#ifndef VAULTIX_RESTORE_H
#define VAULTIX_RESTORE_H

// Never returns.
[[noreturn]] void RestoreDisk(char driveLetter);

#endif
