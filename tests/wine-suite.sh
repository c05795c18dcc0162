#!/usr/bin/env bash
# Runs node suites by hand against the Windows .exe under wine, as the *-wine
# tests do: with wine's settings of tests/CMakeLists.txt (no debug notes on
# standard error, no Mono or Gecko dialog) and in a wine session of its own,
# started first (so that no timed case pays for wine's start) and ended after.
#
#   bash tests/wine-suite.sh tests/cli.test.js [more test files]
#
# Needs the windows preset's .exe and the release preset's suite.env (made by
# cmake --preset release); WINDOWS_EXE and SUITE_ENV name others.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${WINDOWS_EXE:-$root/build/windows/torviq-pellmoor.exe}
facts=${SUITE_ENV:-$root/build/release/tests/suite.env}
if [ $# -eq 0 ]; then
    echo "usage: $0 test-file..." >&2
    exit 2
fi
if [ ! -f "$facts" ]; then
    echo "no $facts: configure first (cmake --preset release)" >&2
    exit 1
fi

while IFS= read -r fact; do
    [ -n "$fact" ] && export "${fact?}"
done <"$facts"
# The fault suite's big-capture launcher is a Linux program; the wine runs
# have none, and that case skips.
unset BIG_LAUNCHER BIG_CAPTURE
# A prefix of this run's own, apart from the one CTest's wine tests use.
export WINEPREFIX="${TMPDIR:-/tmp}/torviq-pellmoor-wine-$$"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINDOWS_EXE="$exe" LAUNCHER="wine $exe"

trap 'bash "$root/tests/wine-session.sh" stop' EXIT
bash "$root/tests/wine-session.sh" start
node --test "$@"
