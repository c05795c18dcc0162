#!/usr/bin/env bash
# Builds the release packages of the last commit into dist/ (or the directory
# given, relative to the repository): the Windows zip, the Linux tarball and
# .deb, and SHA256SUMS for the three. The same commit gives the same bytes
# wherever and whenever it is built.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-dist}

missing=()
for tool in git cmake ninja g++ x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres dpkg-shlibdeps \
    tar gzip zip sha256sum; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "release: missing tools: ${missing[*]}" >&2
    echo "(on Debian: cmake ninja-build g++ g++-mingw-w64-x86-64 dpkg-dev zip)" >&2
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
windows=build/dist-windows
packages=build/dist-packages
rm -rf "$linux" "$windows" "$packages"
cmake --preset release -B "$linux" -DBUILD_TESTING=OFF
cmake --build "$linux"
cmake --preset windows -B "$windows"
cmake --build "$windows"
cpack --config "$linux/CPackConfig.cmake" -B "$PWD/$packages"
cpack --config "$windows/CPackConfig.cmake" -B "$PWD/$packages"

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
if [ ${#artifacts[@]} -ne 3 ]; then
    echo "release: expected a zip, a tarball and a .deb, got: ${artifacts[*]}" >&2
    exit 1
fi
(cd "$out" && sha256sum "${artifacts[@]}" >SHA256SUMS)
echo "release: $out"
cat "$out/SHA256SUMS"
