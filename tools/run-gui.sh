#!/usr/bin/env bash
# Builds the Windows desktop program and starts it under Wine on Linux.
#
#   tools/run-gui.sh [DEMO]
#
# The program takes no command line; with DEMO the file is dropped on its
# window once it shows, as a person would (through the test driver's drop).
# Installs mingw-w64 and wine64 when missing (never wine32: this kernel runs no
# 32-bit code and wine32 makes wine fail). Uses the desktop's display; without
# one it starts a private Xvfb and says so (nothing would be visible then).
# The build goes to build-gui/ of the repository; QUORLAN_WINEPREFIX picks the
# Wine prefix (default ~/.local/share/quorlan-wine).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build-gui

need=()
command -v wine >/dev/null || need+=(wine wine64 fonts-wine)
if [ -z "${DISPLAY:-}" ] && ! command -v Xvfb >/dev/null; then need+=(xvfb); fi
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" wine32- >/dev/null
fi

"$repo/tools/build-windows.sh" "$build" -DQUORLAN_GUI_TESTS=ON >/dev/null
exe=$build/win64/quorlan-gui.exe
tools=$build/win64/tests-gui

export WINEPREFIX=${QUORLAN_WINEPREFIX:-$HOME/.local/share/quorlan-wine}
export WINEDEBUG=${WINEDEBUG:--all}
xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
    for n in $(seq 90 140); do
        if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then break; fi
    done
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    echo "no display: running on a private Xvfb $DISPLAY (nothing is visible)"
    trap 'kill "$xvfb_pid" 2>/dev/null' EXIT
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.2; done
fi

mkdir -p "$WINEPREFIX"
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1

winpath() { echo "Z:${1//\//\\}"; }
if [ $# -ge 1 ]; then
    demo=$(realpath "$1")
    wine "$tools/gui-driver.exe" open "$(winpath "$exe")" "$(winpath "$demo")" \
        "$(winpath "$tools/drop-helper.dll")"
    wineserver -w
else
    wine "$exe"
fi
