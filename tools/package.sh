#!/usr/bin/env bash
# Builds the release packages into dist/:
#   dist/quorlan-VERSION-windows.zip        quorlan-gui.exe (32-bit), the console tool
#                                           x86\quorlan.exe and x64\quorlan.exe, README.txt
#   dist/quorlan-VERSION-linux-x86_64.tar.gz  bin/quorlan, share/man/man1/quorlan.1
#   dist/quorlan-VERSION-web.zip            the web page, a static site: index.html,
#                                           quorlan.css, quorlan-page.js, quorlan-worker.js,
#                                           manifest.webmanifest, quorlan-sw.js and the
#                                           icons icon-32.png, icon-192.png, icon-512.png
# VERSION is the CMake project's. Reuses the builds in BUILDDIR (default
# build): the Linux tool in BUILDDIR, the Windows programs in BUILDDIR/win32
# and BUILDDIR/win64, the web page in BUILDDIR/web, building only what is
# missing or out of date.
#   tools/package.sh [BUILDDIR]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
dist=$repo/dist

"$repo/tools/setup.sh" package

# The Linux tool, in the build the unit tests use; a first build leaves the
# tests out.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
else
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORLAN_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target quorlan
build=$(cd "$build" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package: no project version in $build/CMakeCache.txt" >&2; exit 1; }

# The Windows programs.
"$repo/tools/build-windows.sh" "$build"

mkdir -p "$dist"
stage=$(mktemp -d "$dist/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# Linux: the installed tree of the tool, stripped.
linux=quorlan-$version-linux-x86_64
cmake --install "$build" --prefix "$stage/$linux" --strip >/dev/null
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$stage/$linux.tar.gz" "$linux"
mv "$stage/$linux.tar.gz" "$dist/"
echo "wrote dist/$linux.tar.gz"

# Windows: the programs and a readme with Windows line ends.
windows=quorlan-$version-windows
mkdir -p "$stage/$windows/x86" "$stage/$windows/x64"
cp "$build/win32/quorlan-gui.exe" "$stage/$windows/"
cp "$build/win32/quorlan.exe" "$stage/$windows/x86/"
cp "$build/win64/quorlan.exe" "$stage/$windows/x64/"
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' "$repo/docs/windows-readme.txt" >"$stage/$windows/README.txt"
(cd "$stage" && python3 -m zipfile -c "$windows.zip" "$windows")
mv "$stage/$windows.zip" "$dist/"
echo "wrote dist/$windows.zip"

# The web page: the static site as tools/build-web.sh makes it.
"$repo/tools/build-web.sh" "$build/web"
web=quorlan-$version-web
mkdir -p "$stage/$web"
for file in index.html quorlan.css quorlan-page.js quorlan-worker.js manifest.webmanifest \
    quorlan-sw.js icon-32.png icon-192.png icon-512.png; do
    cp "$build/web/site/$file" "$stage/$web/"
done
(cd "$stage" && python3 -m zipfile -c "$web.zip" "$web")
mv "$stage/$web.zip" "$dist/"
echo "wrote dist/$web.zip"
