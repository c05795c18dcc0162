#!/usr/bin/env bash
# Installs what the tests need (as root on Debian, with apt-get and npm ci),
# builds the launcher and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages the suites use; only the missing ones are installed.
PACKAGES=(cmake ninja-build g++ libgtest-dev nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    else
        echo "missing packages (install them as root): ${missing[*]}" >&2
        exit 1
    fi
fi

if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund
fi

cmake --preset release
cmake --build --preset release
ctest --preset release -j "$(nproc)"
