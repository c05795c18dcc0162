#!/usr/bin/env bash
# Builds the release packages of the last commit into dist/ (or the directory
# given, relative to the repository): the Windows zip, a Linux tarball and a
# .deb each for x86-64 and 64-bit ARM, and SHA256SUMS for the five. The same commit gives the same bytes
# wherever and whenever it is built.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-dist}

missing=()
for tool in git cmake ninja g++ x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres \
    aarch64-linux-gnu-g++ dpkg-shlibdeps tar gzip zip sha256sum; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "release: missing tools: ${missing[*]}" >&2
    echo "(on Debian: cmake ninja-build g++ g++-mingw-w64-x86-64 g++-aarch64-linux-gnu dpkg-dev zip)" >&2
    exit 1
fi
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release: the tree has uncommitted changes; commit or stash them first" >&2
    exit 1
fi

# Every time stamp in the packages is the last commit's; zip times are local
# times, so the zone is fixed too. The modes come from the install rules.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022

# Fresh build trees with the presets' settings; nothing is reused.
linux=build/dist-linux
arm64=build/dist-linux-arm64
windows=build/dist-windows
packages=build/dist-packages
rm -rf "$linux" "$arm64" "$windows" "$packages"
cmake --preset release -B "$linux" -DBUILD_TESTING=OFF
cmake --build "$linux"
cmake --preset linux-arm64 -B "$arm64"
cmake --build "$arm64"
cmake --preset windows -B "$windows"
cmake --build "$windows"
for tree in "$linux" "$arm64" "$windows"; do
    cpack --config "$tree/CPackConfig.cmake" -B "$PWD/$packages"
done

mkdir -p "$out"
artifacts=()
for f in "$packages"/*; do
    case "$f" in
    *.zip | *.tar.gz | *.deb)
        cp "$f" "$out/"
        artifacts+=("$(basename "$f")")
        ;;
    esac
done
if [ ${#artifacts[@]} -ne 5 ]; then
    echo "release: expected a zip, two tarballs and two .debs, got: ${artifacts[*]}" >&2
    exit 1
fi
(cd "$out" && sha256sum "${artifacts[@]}" >SHA256SUMS)
echo "release: $out"
cat "$out/SHA256SUMS"
