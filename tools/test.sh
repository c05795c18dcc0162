#!/usr/bin/env bash
# Installs what the tests need (as root on Debian, with apt-get and npm ci),
# builds the launcher and runs every test through CTest. Every stage runs even
# when an earlier one failed (a stage's tests only when its build succeeded);
# the closing summary names each stage with its result and time, and the exit
# code is non-zero when any stage failed.
set -uo pipefail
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

# Each stage's name, result (ok, FAILED or skipped) and seconds, in order.
STAGES=()
RESULTS=()
SECONDS_TAKEN=()
FAILED=0

# Records one stage's outcome.
record() {
    STAGES+=("$1")
    RESULTS+=("$2")
    SECONDS_TAKEN+=("$3")
    if [ "$2" = FAILED ]; then FAILED=1; fi
}

# Runs one stage (a name, optionally --after and the stage it needs, then its
# command), or records it as skipped when the stage it needs did not succeed.
# Its command runs with -e in a subshell of its own, so that the first failing
# step ends the stage and not the run.
stage() {
    local name=$1 after=''
    shift
    if [ "$1" = --after ]; then
        after=$2
        shift 2
    fi
    if [ -n "$after" ] && ! stage_ok "$after"; then
        echo "== $name: skipped ($after did not succeed)"
        record "$name" skipped 0
        return
    fi
    echo "== $name"
    local start=$SECONDS rc
    # Neither in an if nor before || or &&: bash would ignore the subshell's
    # -e there.
    (
        set -e
        "$@"
    )
    rc=$?
    if [ "$rc" -eq 0 ]; then
        record "$name" ok $((SECONDS - start))
    else
        record "$name" FAILED $((SECONDS - start))
    fi
}

# True when the named stage ran and succeeded.
stage_ok() {
    local i
    for i in "${!STAGES[@]}"; do
        if [ "${STAGES[$i]}" = "$1" ]; then [ "${RESULTS[$i]}" = ok ]; return; fi
    done
    return 1
}

install_all() {
    bash tools/install-packages.sh "${PACKAGES[@]}"
    if [ -f package-lock.json ]; then
        npm ci --no-audit --no-fund
    fi
}

# A preset's configure and build.
build() {
    cmake --preset "$1"
    cmake --build --preset "$1"
}

stage install install_all
stage "release build" --after install build release
# Every suite once; the CTest run builds the Windows .exe and the arm64
# program that the wine and qemu suites run, in trees of its own.
stage "release tests" --after "release build" ctest --preset release -j "$(nproc)"
# The unit and black-box suites again, against an ASan+UBSan build. Reports go
# to files, and the run fails on any, even one that no suite noticed.
stage "asan build" --after install build asan
stage "asan tests" --after "asan build" ctest --preset asan -j "$(nproc)"
# Each libFuzzer target for a bounded time (FUZZ_SECONDS, read when the tests
# run; 60 by default).
stage "fuzz build" --after install build fuzz
stage "fuzz tests" --after "fuzz build" ctest --preset fuzz -j "$(nproc)"

# The summary: one line a stage, the verdict, then the stages' count.
echo
echo "tools/test.sh summary:"
for i in "${!STAGES[@]}"; do
    printf '  %-14s %-8s %5ss\n' "${STAGES[$i]}" "${RESULTS[$i]}" "${SECONDS_TAKEN[$i]}"
done
passed=0 failed=0 skipped=0
for result in "${RESULTS[@]}"; do
    case $result in
    ok) passed=$((passed + 1)) ;;
    FAILED) failed=$((failed + 1)) ;;
    *) skipped=$((skipped + 1)) ;;
    esac
done
if [ "$FAILED" -ne 0 ]; then
    echo "tools/test.sh: FAILED (a stage above failed or was skipped after a failure)"
else
    echo "tools/test.sh: every stage succeeded"
fi
# The stages' count last, in the plain form that CI reads, whatever the outcome.
echo "stages: $passed passed, $failed failed, $skipped skipped"
[ "$FAILED" -eq 0 ]
