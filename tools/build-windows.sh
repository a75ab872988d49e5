#!/usr/bin/env bash
# Cross-compiles the desktop program quorlan-gui.exe and the console tool
# quorlan.exe for 32-bit and 64-bit Windows:
#   tools/build-windows.sh OUTDIR   ->  OUTDIR/win32/quorlan-gui.exe, OUTDIR/win32/quorlan.exe,
#                                       OUTDIR/win64/quorlan-gui.exe, OUTDIR/win64/quorlan.exe
# Installs mingw-w64 and cmake with apt-get when they are missing.
# Extra arguments after OUTDIR go to every cmake configure (e.g. -DQUORLAN_GUI_TESTS=ON).
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 OUTDIR [cmake options...]" >&2
    exit 2
fi
out=$1
shift
repo=$(cd "$(dirname "$0")/.." && pwd)

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v make >/dev/null || need+=(make)
for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres; do
    command -v "$tool" >/dev/null || { need+=(mingw-w64); break; }
done
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${need[@]}" >/dev/null
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
for target in win32:i686 win64:x86_64; do
    dir=$out/${target%%:*}
    cmake -S "$repo" -B "$dir" -DQUORLAN_GUI=ON -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-${target#*:}.cmake" "$@" >/dev/null
    cmake --build "$dir" -j2
    echo "built $dir/quorlan-gui.exe $dir/quorlan.exe"
done
