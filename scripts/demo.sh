#!/bin/bash
# Builds the program, makes a sample floppy image with a few files, secures
# it under a password, lists what the secured floppy shows, checks that its
# VAULTIX.EXE is the DOS program set to restore, restores it with
# vaultix-restore, and compares the files.
set -euo pipefail
. "$(dirname "$0")/setup.sh"
vaultix_install_packages
vaultix_build

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
image="$work/floppy.img"
export MTOOLS_SKIP_CHECK=1 VAULTIX_A="$image" VAULTIX_C="$work/c"

mkfs.fat -C "$image" 1440 >/dev/null
mkdir "$work/files"
printf 'A letter that nobody else should read.\n' > "$work/files/LETTER.TXT"
seq 1 20000 > "$work/files/NUMBERS.TXT"
head -c 100000 /dev/urandom > "$work/files/DATA.BIN"
mcopy -i "$image" "$work/files/"* ::
mmd -i "$image" ::NOTES
mcopy -i "$image" "$work/files/LETTER.TXT" ::NOTES/COPY.TXT
echo "== The floppy before securing"
mdir -i "$image" ::

password="demo password"
echo "== Securing (password fed on standard input)"
printf '%s\r' "$password" | "$VAULTIX_BUILD/vaultix" A:
echo "== The secured floppy"
mdir -i "$image" ::

echo "== Its VAULTIX.EXE: the DOS program, set to restore (it runs under DOS)"
mcopy -i "$image" ::VAULTIX.EXE "$work/VAULTIX.EXE"
cmp -l "$VAULTIX_BUILD/dos/VAULTIX.EXE" "$work/VAULTIX.EXE" || true

echo "== Restoring with vaultix-restore"
printf '%s\r' "$password" | "$VAULTIX_BUILD/vaultix-restore" A:
echo "== The restored floppy"
mdir -i "$image" ::
mkdir "$work/back"
mcopy -i "$image" ::LETTER.TXT ::NUMBERS.TXT ::DATA.BIN "$work/back/"
if cmp -s "$work/files/LETTER.TXT" "$work/back/LETTER.TXT" &&
   cmp -s "$work/files/NUMBERS.TXT" "$work/back/NUMBERS.TXT" &&
   cmp -s "$work/files/DATA.BIN" "$work/back/DATA.BIN"; then
    echo "== Every file came back unchanged."
else
    echo "== The restored files differ!" >&2
    exit 1
fi
