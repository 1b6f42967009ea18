# Sourced by the other scripts: installs the Debian packages the build and
# the tests need when running as root, otherwise names the missing ones.
VAULTIX_PACKAGES="build-essential cmake libgtest-dev libbenchmark-dev mtools dosfstools
qemu-system-x86 vgabios fdisk libclang-rt-14-dev clang python3 man-db groff-base e2fsprogs dosbox
g++-mingw-w64-x86-64 wine wine64 python3-pyte"

vaultix_install_packages() {
    local missing=()
    local package
    for package in $VAULTIX_PACKAGES; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    else
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
}

vaultix_build() {
    # The Windows programs too (build/win), cross-built with MinGW-w64.
    cmake -S "$VAULTIX_SOURCE" -B "$VAULTIX_BUILD" -DVAULTIX_WINDOWS=ON
    cmake --build "$VAULTIX_BUILD" -j "$(nproc)"
}

VAULTIX_SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VAULTIX_BUILD="${VAULTIX_BUILD:-$VAULTIX_SOURCE/build}"
