#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are not installed yet.
# Needs root and apt-get; without them it names what is missing and fails.
set -euo pipefail

missing=()
for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
else
    echo "missing packages (install them as root): ${missing[*]}" >&2
    exit 1
fi
