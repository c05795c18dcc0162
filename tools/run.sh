#!/usr/bin/env bash
# Builds the program for this machine and runs it with the given options:
#
#   bash tools/run.sh --theme nord
#
# On Debian or Ubuntu it first installs the packages that the build needs (as
# root, with apt-get); otherwise it names the missing ones and stops. What the
# install and the build print goes to standard error; then the program takes
# this script's place, so its output, exit code and Ctrl-C are its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The build's packages, and xdg-open, which opens the browser.
PACKAGES=(cmake ninja-build g++ xdg-utils)
if command -v dpkg >/dev/null; then
    bash "$root/tools/install-packages.sh" "${PACKAGES[@]}" >&2
fi

# The presets live in the source tree; the program runs in the caller's folder,
# where a --screenshot path is meant.
(cd "$root" && cmake --preset release && cmake --build --preset release) >&2
exec "$root/build/release/torviq-pellmoor" "$@"
