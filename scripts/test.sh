#!/bin/bash
# Builds everything and runs every test.
set -euo pipefail
. "$(dirname "$0")/setup.sh"
vaultix_install_packages
vaultix_build
cd "$VAULTIX_BUILD"
ctest --output-on-failure -j "$(nproc)"
