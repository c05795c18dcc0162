#!/usr/bin/env bash
# Installs what the tests need (as root on Debian, with apt-get and npm ci),
# builds the launcher and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages the suites use; only the missing ones are installed.
PACKAGES=(cmake ninja-build g++ libgtest-dev
    chromium firefox-esr # the page suite drives both through puppeteer-core
    g++-mingw-w64-x86-64 wine wine64 # the Windows .exe and its suites under wine (64-bit only)
    g++-aarch64-linux-gnu qemu-user qemu-user-static # the arm64 program, its suites and its empty-root run
    faketime # a system clock that the fault suite steps
    clang libclang-rt-14-dev # the sanitizer build and the libFuzzer targets
    clang-tidy cppcheck clang-format shellcheck # the static checks (ESLint and Prettier come from npm ci)
    git dpkg-dev zip unzip lintian groff-base mandoc # tools/release.sh and its checks
    iproute2) # ip, which tools/mutate.js sets up each worker's network namespace with

# Node may come from another source than Debian's packages, npm with it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    PACKAGES+=(nodejs npm)
fi

bash tools/install-packages.sh "${PACKAGES[@]}"

if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund
fi

cmake --preset release
cmake --build --preset release
# Every suite once; the CTest run builds the Windows .exe and the arm64
# program that the wine and qemu suites run, in trees of its own.
ctest --preset release -j "$(nproc)"

# The unit and black-box suites again, against an ASan+UBSan build. Reports go
# to files, and the run fails on any, even one that no suite noticed.
cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$(nproc)"

# Each libFuzzer target for a bounded time (FUZZ_SECONDS, read when the tests
# run; 60 by default).
cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz -j "$(nproc)"
