#!/bin/sh
# Seeds for the file-system fuzzer: the system areas (first 40 sectors) of
# a few real FAT12 floppies made by mkfs.fat and mtools.
set -e
out="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1
head -c 3000 /dev/zero | tr '\0' 'x' > "$work/file"
n=0
for options in "" "-s 2" "-f 1 -r 16"; do
    n=$((n + 1))
    mkfs.fat -C "$work/$n.img" 1440 $options > /dev/null
    mcopy -i "$work/$n.img" "$work/file" ::VAULTIX.EXE
    mcopy -i "$work/$n.img" "$work/file" ::0.1
    head -c 20480 "$work/$n.img" > "$out/seed$n"
done
