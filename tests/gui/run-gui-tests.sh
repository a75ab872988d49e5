#!/usr/bin/env bash
# Tests the Windows desktop program headless: builds both executables, checks
# the 32-bit and 64-bit PE files, then runs the 64-bit one under Wine on a
# private Xvfb display and drives its window with tests/gui/gui_driver.cpp.
#
#   tests/gui/run-gui-tests.sh [BUILDDIR]      (default: build, as the test command
#                                               uses: build/win32, build/win64)
#
# Installs what is missing (mingw-w64, wine64, xvfb, cmake, g++). Never
# installs wine32: the kernel here runs no 32-bit code and wine32 breaks wine.
# Prints "N passed, N failed" last and exits non-zero on any failure.
# KEEP_WORK=1 keeps the fixtures, traces and Wine prefix for a look afterwards.
set -uo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build}
data=$repo/../shared/data

# ---------------------------------------------------------------- tools

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(mingw-w64)
command -v wine >/dev/null || need+=(wine wine64 fonts-wine)
command -v Xvfb >/dev/null || need+=(xvfb)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" wine32- >/dev/null ||
        { echo "0 passed, 1 failed"; exit 1; }
fi

passed=0
failed=0
# Records one result line of the script's own checks.
result() {
    if [ "$1" = ok ]; then
        passed=$((passed + 1))
        echo "PASS $2"
    else
        failed=$((failed + 1))
        echo "FAIL $2${3:+: $3}"
    fi
}

# ---------------------------------------------------------------- build

mkdir -p "$build"
build=$(cd "$build" && pwd)
if ! "$repo/tools/build-windows.sh" "$build" -DQUORLAN_GUI_TESTS=ON > "$build/windows-build.log" 2>&1; then
    tail -30 "$build/windows-build.log"
    result fail "windows build" "see $build/windows-build.log"
    echo "$passed passed, $failed failed"
    exit 1
fi
if ! { cmake -S "$repo" -B "$build/native" -DCMAKE_BUILD_TYPE=Release -DQUORLAN_TESTS=OFF &&
       cmake --build "$build/native" -j2 --target demogen quorlan; } > "$build/native-build.log" 2>&1; then
    tail -30 "$build/native-build.log"
    result fail "native build of demogen and quorlan" "see $build/native-build.log"
    echo "$passed passed, $failed failed"
    exit 1
fi
demogen=$(find "$build/native" -name demogen -type f -perm -u+x | head -1)
cli=$(find "$build/native" -name quorlan -type f -perm -u+x | head -1)

# ---------------------------------------------------------------- PE checks

source "$repo/tests/support/pe_problems.sh"
# Checks that an executable is a GUI PE file for the machine, whose imports
# are all system DLLs (no MinGW runtime DLL to ship).
check_pe() {
    local problems
    problems=$(pe_problems "$1" "$2" "$3" 2)
    if [ -z "$problems" ]; then result ok "$4"; else result fail "$4" "$problems"; fi
}
check_pe "$build/win32/quorlan-gui.exe" 014c 010b "32-bit executable: i386 GUI PE, large-address-aware, system imports only"
check_pe "$build/win64/quorlan-gui.exe" 8664 020b "64-bit executable: x86-64 GUI PE, system imports only"

# ---------------------------------------------------------------- fixtures

work=$(mktemp -d /tmp/quorlan-gui-tests.XXXXXX)
xvfb_pid=""
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null
    if [ "${KEEP_WORK:-0}" = 1 ]; then echo "work kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

fixtures_ok=1
"$demogen" sample "$work/sample.dem" || fixtures_ok=0
for n in 201 202 404; do "$demogen" blocks "$work/blocks$n.dem" $n || fixtures_ok=0; done
# About 240 MiB of real levels (some 300): its read and its save last long
# enough to drop a file on the window or close it meanwhile.
"$demogen" stitch "$work/large.dem" 240 "$data/qfm_demo1.dem" "$data/qfm_demo3.dem" >/dev/null || fixtures_ok=0
head -c $(( $(stat -c %s "$work/sample.dem") / 2 )) "$work/sample.dem" > "$work/truncated.dem"
# No level: vkQuake's first line and lone "cmd pext" block (30 bytes), and a
# first line alone.
head -c 30 "$data/vkq_pair666_fte.dem" > "$work/pext only.dem"
printf -- '-1\n' > "$work/first line.dem"
# 3 GiB (sparse) with a bad first line: fails at once, after the range is set.
printf 'garbage\n' > "$work/huge.dem" && truncate -s 3G "$work/huge.dem"
cp "$work/sample.dem" "$work/Ωμέγα демо.dem"
ln -s "$data/rec15_play.dem" "$work/rec15_play.dem"
ln -s "$data/sample666_3levels.dem" "$work/sample666_3levels.dem"
# Its first server-info names protocol 667, which no reader supports.
perl -0777 -pe 's/\x0b\x9a\x02\x00\x00/\x0b\x9b\x02\x00\x00/' "$data/sample666_3levels.dem" \
    > "$work/unsupported.dem" || fixtures_ok=0
"$cli" split "$work/sample.dem" -o "$work/sample.ref.pak" -q >/dev/null || fixtures_ok=0
"$cli" split "$data/rec15_play.dem" -o "$work/rec15_play.ref.pak" -q >/dev/null || fixtures_ok=0
"$cli" split "$data/sample666_3levels.dem" -o "$work/sample666_3levels.ref.pak" -q >/dev/null ||
    fixtures_ok=0
if [ $fixtures_ok = 1 ]; then result ok "fixtures"; else result fail "fixtures" "demogen or quorlan failed"; fi

# ---------------------------------------------------------------- display and prefix

display=""
for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=$n; break; fi
done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.2; done
wineboot -i >/dev/null 2>&1
wineserver -w

# ---------------------------------------------------------------- drive the window

winpath() { echo "Z:${1//\//\\}"; }
drivers=$build/win64/tests-gui
timeout 1500 wine "$drivers/gui-driver.exe" "$(winpath "$build/win64/quorlan-gui.exe")" \
    "$(winpath "$build/win32/quorlan-gui.exe")" "$(winpath "$work")" \
    "$(winpath "$drivers/drop-helper.dll")" > "$work/driver.out" 2>"$work/driver.err"
driver_status=$?
tr -d '\r' < "$work/driver.out"
passed=$((passed + $(tr -d '\r' < "$work/driver.out" | grep -c '^PASS ')))
failed=$((failed + $(tr -d '\r' < "$work/driver.out" | grep -c '^FAIL ')))
if [ $driver_status -ne 0 ] && ! grep -q '^FAIL ' "$work/driver.out"; then
    result fail "driver" "exit status $driver_status: $(head -c 500 "$work/driver.err")"
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
