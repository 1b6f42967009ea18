#!/bin/bash
# Builds the Windows programs (cross-built with MinGW-w64) and their zip,
# vaultix-VERSION-win64.zip in the build folder: both programs, a README.txt
# for Windows users and the licence. Checks the zip's file list and the
# programs' mode flags, and prints the zip's path.
set -euo pipefail
. "$(dirname "$0")/setup.sh"
vaultix_install_packages >&2
cmake -S "$VAULTIX_SOURCE" -B "$VAULTIX_BUILD" -DVAULTIX_WINDOWS=ON >&2
cmake --build "$VAULTIX_BUILD" --target vaultix_windows -j "$(nproc)" >&2
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$VAULTIX_BUILD/CMakeCache.txt")"
win="$VAULTIX_BUILD/win"
offset="$(sed -n 's/^set(VAULTIX_MODE_FLAG_OFFSET_WINDOWS \([0-9]*\))$/\1/p' \
    "$VAULTIX_SOURCE/platform/win32/build.cmake")"
for program in vaultix vaultix-restore; do
    flag=j
    [ "$program" = vaultix-restore ] && flag=J
    cmake -DFILE="$win/$program.exe" -DOFFSET="$offset" -DFLAG=$flag \
        -P "$VAULTIX_SOURCE/cmake/check-executable.cmake" >&2
done
zip="$VAULTIX_BUILD/vaultix-$version-win64.zip"
# The files' dates are the last commit's, so that the same tree makes the
# same zip.
stamp="$(git -C "$VAULTIX_SOURCE" log -1 --format=%ct 2>/dev/null || date +%s)"
python3 - "$zip" "vaultix-$version-win64" "$stamp" \
    "$win/vaultix.exe" "$win/vaultix-restore.exe" \
    "$VAULTIX_SOURCE/doc/windows-readme.txt" "$VAULTIX_SOURCE/doc/copyright" <<'PYTHON'
import sys, time, zipfile
target, folder, stamp = sys.argv[1], sys.argv[2], int(sys.argv[3])
sources = sys.argv[4:]
names = ["vaultix.exe", "vaultix-restore.exe", "README.txt", "LICENCE.txt"]
date = time.gmtime(max(stamp, 315532800))[:6]
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as out:
    for source, name in zip(sources, names):
        with open(source, "rb") as f:
            data = f.read()
        # Text files with Windows line ends, for Notepad.
        if name.endswith(".txt"):
            data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        entry = zipfile.ZipInfo(f"{folder}/{name}", date_time=date)
        entry.compress_type = zipfile.ZIP_DEFLATED
        entry.external_attr = (0o755 if name.endswith(".exe") else 0o644) << 16
        out.writestr(entry, data)
PYTHON
expected="vaultix-$version-win64/LICENCE.txt
vaultix-$version-win64/README.txt
vaultix-$version-win64/vaultix-restore.exe
vaultix-$version-win64/vaultix.exe"
found="$(python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip")"
if [ "$found" != "$expected" ]; then
    echo "The zip holds other files than expected:" >&2
    diff <(echo "$expected") <(echo "$found") >&2 || true
    exit 1
fi
echo "$zip"
