#!/bin/bash
# Builds the program and its Debian package (cpack -G DEB in the build
# folder), checks the package's file list and prints the package's path.
set -euo pipefail
. "$(dirname "$0")/setup.sh"
vaultix_install_packages >&2
vaultix_build >&2
cd "$VAULTIX_BUILD"
rm -f vaultix_*.deb
cpack -G DEB >&2
package="$(ls "$VAULTIX_BUILD"/vaultix_*.deb)"
expected="./usr/bin/vaultix
./usr/bin/vaultix-restore
./usr/share/bash-completion/completions/vaultix
./usr/share/bash-completion/completions/vaultix-restore
./usr/share/doc/vaultix/README.md
./usr/share/doc/vaultix/changelog.gz
./usr/share/doc/vaultix/copyright
$(cd "$VAULTIX_SOURCE/doc" && ls *.md | sed 's|^|./usr/share/doc/vaultix/doc/|')
./usr/share/man/man1/vaultix-restore.1.gz
./usr/share/man/man1/vaultix.1.gz
./usr/share/vaultix/dos/VAULTIX.EXE
./usr/share/vaultix/dos/VAULTIXR.EXE"
found="$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ { print $6 }' | sort)"
if [ "$found" != "$expected" ]; then
    echo "The package holds other files than expected:" >&2
    diff <(echo "$expected") <(echo "$found") >&2 || true
    exit 1
fi
dpkg-deb -f "$package" Depends Suggests >&2
# The package as Debian's checker sees it: no error, no warning.
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$package" >&2
fi
echo "$package"
