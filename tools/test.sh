#!/usr/bin/env bash
# Installs what the tests need (as root on Debian, with apt-get and npm ci),
# builds the launcher and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages the suites use; only the missing ones are installed.
PACKAGES=(cmake ninja-build g++ libgtest-dev nodejs npm
    chromium # the page suite drives it through playwright-core
    g++-mingw-w64-x86-64 wine wine64) # the Windows .exe and its suites under wine (64-bit only)

bash tools/install-packages.sh "${PACKAGES[@]}"

if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund
fi

cmake --preset release
cmake --build --preset release
ctest --preset release -j "$(nproc)"
