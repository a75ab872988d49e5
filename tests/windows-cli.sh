#!/usr/bin/env bash
# Tests the Windows console tool: runs the 64-bit quorlan.exe under Wine on
# real recordings and bad inputs, in a folder whose name is not ASCII, and
# checks that it writes the same archive bytes, the same standard output and
# error and the same exit status as the Linux tool given the same arguments.
#
#   tests/windows-cli.sh [BUILDDIR]     (default: build; uses BUILDDIR/win64 and
#                                        BUILDDIR/native as the Windows tests do)
#
# Installs what is missing (tools/setup.sh windows); never wine32. A console
# program needs no display, so no Xvfb. Prints "N passed, N failed" last and
# exits non-zero on any failure. KEEP_WORK=1 keeps the folder and the prefix.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
data=$repo/../shared/data
source "$repo/tests/support/checks.sh"
# Ends the run early after a failure that leaves nothing to test.
give_up() {
    result "$1" "$2"
    echo "$passed passed, $failed failed"
    exit 1
}

# ---------------------------------------------------------------- build

"$repo/tools/setup.sh" windows || give_up "setup" "tools/setup.sh windows failed"
mkdir -p "$build"
build=$(cd "$build" && pwd)
"$repo/tools/build-windows.sh" "$build" >"$build/windows-cli-build.log" 2>&1 ||
    give_up "windows build" "see $build/windows-cli-build.log"
{ cmake -S "$repo" -B "$build/native" -DCMAKE_BUILD_TYPE=Release -DQUORLAN_TESTS=OFF &&
    cmake --build "$build/native" -j2 --target quorlan demogen; } >"$build/native-cli-build.log" 2>&1 ||
    give_up "native build of quorlan" "see $build/native-cli-build.log"
exe=$build/win64/quorlan.exe
linux=$build/native/cli/quorlan
demogen=$(find "$build/native" -name demogen -type f -perm -u+x | head -1)
[ -x "$exe" ] && [ -x "$linux" ] && [ -n "$demogen" ] || give_up "build" "no $exe, $linux or demogen"

# ---------------------------------------------------------------- fixtures

work=$(mktemp -d /tmp/quorlan-windows-cli.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
    [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null
    if [ "${KEEP_WORK:-0}" = 1 ]; then echo "work kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

folder="démos-ö"
mkdir -p "$work/$folder/linux" "$work/$folder/windows" "$work/$folder/ordner.dem"
for demo in rec15_play sample15_3levels sample666_3levels sample999_3levels; do
    cp "$data/$demo.dem" "$work/$folder/Ωμέγα $demo.dem" || give_up "fixtures" "cannot copy $demo.dem"
done
head -c 100000 "$data/rec15_play.dem" >"$work/$folder/kurz.dem"
printf 'not a demo\n' >"$work/$folder/text.dem"
# No level: vkQuake's first line and lone "cmd pext" block, stopped there.
head -c 30 "$data/vkq_pair666_fte.dem" >"$work/$folder/pext.dem"
# Maps whose names differ only in case, and names Windows keeps for devices.
"$demogen" levels "$work/$folder/names.dem" e1m1 E1M1 con NUL e1m2 Com1 >/dev/null ||
    give_up "fixtures" "demogen failed"

wineboot -i >/dev/null 2>&1
wineserver -w

# ---------------------------------------------------------------- same arguments

# Runs the tool of one side ("linux" or "windows") in the work folder with
# the arguments, every "SIDE" in them replaced by the side's name, so that
# each side writes its archives into its own folder. Outputs go to
# OUT/SIDE.out, OUT/SIDE.err and OUT/SIDE.status.
run_side() {
    local side=$1 out=$2
    shift 2
    local args=("${@//SIDE/$side}")
    if [ "$side" = linux ]; then
        (cd "$work" && timeout 120 "$linux" "${args[@]}") >"$out/$side.out" 2>"$out/$side.err"
    else
        (cd "$work" && timeout 120 wine "$exe" "${args[@]}") >"$out/$side.out" 2>"$out/$side.err"
    fi
    echo $? >"$out/$side.status"
}

# Runs both tools on the same arguments and compares what they give: exit
# status, standard output and error (with the sides' folder names made the
# same) and the archive ARCHIVE (a path with "SIDE"), if not empty. EXPECT is
# the exit status the Linux tool must give.
compare() {
    local name=$1 expect=$2 archive=$3
    shift 3
    local out=$work/out/${name// /_}
    mkdir -p "$out"
    run_side linux "$out" "$@"
    run_side windows "$out" "$@"
    local status problems="" stream
    status=$(cat "$out/linux.status")
    [ "$status" = "$expect" ] || problems+=" the Linux tool exited $status, not $expect;"
    [ "$(cat "$out/windows.status")" = "$status" ] ||
        problems+=" exit status $(cat "$out/windows.status") (Linux: $status);"
    for stream in out err; do
        cmp -s <(sed 's|/linux/|/SIDE/|g' "$out/linux.$stream") \
            <(sed 's|/windows/|/SIDE/|g' "$out/windows.$stream") ||
            problems+=" standard $stream differs: '$(head -c 300 "$out/windows.$stream")' (Linux: '$(head -c 300 "$out/linux.$stream")');"
    done
    if [ -n "$archive" ]; then
        local linux_pak=$work/${archive//SIDE/linux} windows_pak=$work/${archive//SIDE/windows}
        if [ "$expect" = 0 ]; then
            [ -s "$linux_pak" ] || problems+=" the Linux tool wrote no archive;"
            cmp -s "$linux_pak" "$windows_pak" || problems+=" the archives differ;"
        elif [ -e "$windows_pak" ]; then
            problems+=" an archive was written on failure;"
        fi
    fi
    ls "$work/$folder/windows" | grep -q '\.part$' && problems+=" a temporary file was left;"
    if [ -z "$problems" ]; then result "$name" ok; else result "$name" "$problems"; fi
}

f=$folder
# Real recordings: the same archives, level tables and listings. The 666 and
# 999 recordings must give whatever the Linux tool gives for them.
compare "split rec15_play" 0 "$f/SIDE/ürchiv.pak" split "$f/Ωμέγα rec15_play.dem" -o "$f/SIDE/ürchiv.pak"
compare "split sample15_3levels" 0 "$f/SIDE/ürchiv 3.pak" \
    split "$f/Ωμέγα sample15_3levels.dem" -o "$f/SIDE/ürchiv 3.pak"
for demo in sample666_3levels sample999_3levels; do
    expect=0
    "$linux" list "$data/$demo.dem" >/dev/null 2>&1 || expect=1
    compare "split $demo" $expect "$f/SIDE/$demo.pak" split "$f/Ωμέγα $demo.dem" -o "$f/SIDE/$demo.pak" -q
done
compare "list rec15_play" 0 "" list "$f/Ωμέγα rec15_play.dem"
compare "list --json rec15_play" 0 "" list "$f/Ωμέγα rec15_play.dem" --json
compare "list sample15_3levels" 0 "" list "$f/Ωμέγα sample15_3levels.dem"
# Failures: the same one line and exit status, and no archive.
compare "missing demo" 1 "$f/SIDE/x.pak" split "$f/fehlt.dem" -o "$f/SIDE/x.pak"
compare "truncated demo" 1 "$f/SIDE/x.pak" split "$f/kurz.dem" -o "$f/SIDE/x.pak"
compare "not a demo" 1 "" list "$f/text.dem"
compare "a folder as the demo" 1 "" list "$f/ordner.dem"
compare "archive in a missing folder" 1 "" split "$f/Ωμέγα rec15_play.dem" -o "$f/SIDE/nirgends/x.pak"
compare "archive over the demo" 1 "" split "$f/kurz.dem" -o "$f/kurz.dem"
# Several demos: one archive, the same listing with their files, the same
# loose level demos, and the same failure naming the one that fails.
compare "split two demos" 0 "$f/SIDE/zwei.pak" \
    split "$f/Ωμέγα sample15_3levels.dem" "$f/Ωμέγα rec15_play.dem" -o "$f/SIDE/zwei.pak"
compare "list two demos" 0 "" list "$f/Ωμέγα sample15_3levels.dem" "$f/Ωμέγα rec15_play.dem" --json
compare "split two demos --dir" 0 "" \
    split "$f/Ωμέγα sample15_3levels.dem" "$f/Ωμέγα rec15_play.dem" --dir "$f/SIDE/stufen"
if diff -r "$work/$f/linux/stufen" "$work/$f/windows/stufen" >/dev/null; then
    result "--dir level demos" ok
else
    result "--dir level demos" "the folders of level demos differ"
fi
# More demos than the C runtime opens files at once (about 510): each is
# opened only in its turn.
mkdir -p "$work/$f/viele"
many=()
for i in $(seq -w 1 600); do
    "$build/native/tools/demogen/demogen" levels "$work/$f/viele/p$i.dem" "m$i" >/dev/null ||
        give_up "fixtures" "demogen levels failed"
    many+=("$f/viele/p$i.dem")
done
compare "split 600 demos" 0 "$f/SIDE/viele.pak" split "${many[@]}" -o "$f/SIDE/viele.pak" -q
compare "second demo fails" 1 "$f/SIDE/x.pak" split "$f/Ωμέγα rec15_play.dem" "$f/kurz.dem" -o "$f/SIDE/x.pak"
# Game data: a file that is no archive of demos is kept.
printf 'bind x quit\n' >"$work/$f/linux/spiel.pak"
printf 'bind x quit\n' >"$work/$f/windows/spiel.pak"
compare "game data kept" 1 "" split "$f/Ωμέγα rec15_play.dem" -o "$f/SIDE/spiel.pak"
if [ "$(cat "$work/$f/windows/spiel.pak")" = "bind x quit" ]; then
    result "game data unchanged" ok
else
    result "game data unchanged" "the Windows tool replaced it"
fi
compare "no level" 1 "$f/SIDE/x.pak" split "$f/pext.dem" -o "$f/SIDE/x.pak"
compare "list of no level" 1 "" list "$f/pext.dem" --json
# Every level a file of its own where case is ignored and devices are named.
compare "names in any case --dir" 0 "" split "$f/names.dem" --dir "$f/SIDE/namen"
if [ "$(ls "$work/$f/windows/namen" | wc -l)" = 6 ] &&
    diff -r "$work/$f/linux/namen" "$work/$f/windows/namen" >/dev/null; then
    result "a file for every level" ok
else
    result "a file for every level" "$(ls "$work/$f/windows/namen" | tr '\n' ' ') (Linux: $(ls "$work/$f/linux/namen" | tr '\n' ' '))"
fi
compare "usage error" 2 "" list "$f/kurz.dem" --bogus
compare "version" 0 "" --version
compare "split --help" 0 "" split --help
compare "list --help" 0 "" list --help

# ---------------------------------------------------------------- Windows paths

# Through drive-letter paths with backslashes: the same archive, and the same
# failure line but for the spelling of the path.
winpath() { echo "Z:${1//\//\\}"; }
out=$work/out/windows-paths
mkdir -p "$out"
demo=$work/$f/Ωμέγα\ rec15_play.dem
archive=$work/$f/windows/ürchiv-z.pak
(cd / && timeout 120 wine "$exe" split "$(winpath "$demo")" -o "$(winpath "$archive")") \
    >"$out/split.out" 2>&1
status=$?
if [ $status = 0 ] && cmp -s "$archive" "$work/$f/linux/ürchiv.pak" &&
    [ "$(tail -1 "$out/split.out")" = "Wrote $(winpath "$archive")" ]; then
    result "split through Z:\\ paths" ok
else
    result "split through Z:\\ paths" "exit $status: $(tail -2 "$out/split.out")"
fi

truncated=$work/$f/kurz.dem
(cd / && timeout 120 wine "$exe" list "$(winpath "$truncated")") >/dev/null 2>"$out/list.err"
status=$?
windows_line=$(cat "$out/list.err")
linux_line=$("$linux" list "$truncated" 2>&1 >/dev/null)
if [ $status = 1 ] && [ -n "$linux_line" ] &&
    [ "${windows_line/"$(winpath "$truncated")"/PATH}" = "${linux_line/"$truncated"/PATH}" ]; then
    result "failure line through a Z:\\ path" ok
else
    result "failure line through a Z:\\ path" "exit $status: $windows_line (Linux: $linux_line)"
fi

# ---------------------------------------------------------------- stopped by a console event

# Ctrl-C and Ctrl-Break while the tool writes: it removes its temporary
# files, spools and the folder it made, keeps the old archive or set, and
# ends with STATUS_CONTROL_C_EXIT. console_stop sends the event once a file
# matching a pattern exists; under Wine, where a console program run without
# a console window gets no event from GenerateConsoleCtrlEvent, it delivers
# the event as Windows does, by a thread at kernelbase's CtrlRoutine.
stopper=$work/console_stop.exe
x86_64-w64-mingw32-g++-posix -O2 -static -municode -o "$stopper" "$repo/tests/support/console_stop.cpp" \
    >"$build/console-stop-build.log" 2>&1 || give_up "console_stop build" "see $build/console-stop-build.log"
"$demogen" fte "$work/$f/gross.dem" 200 >/dev/null || give_up "fixtures" "demogen fte failed"
"$demogen" fte "$work/$f/alt.dem" 8 plain >/dev/null || give_up "fixtures" "demogen fte plain failed"
"$demogen" onelevel "$work/$f/eins.dem" 60 "$data/rec15_play.dem" prints >/dev/null ||
    give_up "fixtures" "demogen onelevel failed"
stop_out=$work/out/stop
mkdir -p "$stop_out"
wine_temp=$(winepath -u "$(wine cmd /c 'echo %TEMP%' | tr -d '\r')" 2>/dev/null)
[ -n "$wine_temp" ] && [ -d "$wine_temp" ] || give_up "fixtures" "no temporary folder in the prefix"

# Runs the Windows tool in the work folder under console_stop, which sends
# EVENT ("break" or "c") once a file matches PATTERN (a Windows path).
# Prints the problems: the event not sent while the tool ran, an exit status
# other than STATUS_CONTROL_C_EXIT, a .part file or a spool left.
stop_windows() {
    local name=$1 event=$2 pattern=$3
    shift 3
    local log=$stop_out/${name// /_}.log
    (cd "$work" && timeout 180 wine "$stopper" "$event" "$pattern" "$exe" "$@") >"$log" 2>&1
    local status=$?
    [ $status = 0 ] || echo -n " console_stop exited $status ($(tail -2 "$log" | tr '\n' ' '));"
    grep -q '^exit 0xc000013a' "$log" || echo -n " $(grep '^exit' "$log" || echo 'no exit status');"
    local left
    left=$(find "$work/$f/windows" -name '*.part' | head -3)
    [ -z "$left" ] || echo -n " left $left;"
    left=$(find "$wine_temp" -name 'quorlan-*' | head -3)
    [ -z "$left" ] || echo -n " left the spool $left;"
}

cp "$work/$f/linux/ürchiv.pak" "$work/$f/windows/alt.pak"
problems=$(stop_windows "break during -o" break "$(winpath "$work/$f/windows/alt.pak").*.part" \
    split "$f/gross.dem" -o "$f/windows/alt.pak" --force -q)
cmp -s "$work/$f/windows/alt.pak" "$work/$f/linux/ürchiv.pak" || problems+=" the old archive changed;"
verdict "Ctrl-Break while writing an archive" "$problems"

problems=$(stop_windows "c during -o" c "$(winpath "$work/$f/windows/alt.pak").*.part" \
    split "$f/gross.dem" -o "$f/windows/alt.pak" --force -q)
cmp -s "$work/$f/windows/alt.pak" "$work/$f/linux/ürchiv.pak" || problems+=" the old archive changed;"
verdict "Ctrl-C while writing an archive" "$problems"

problems=$(stop_windows "close during -o" close "$(winpath "$work/$f/windows/alt.pak").*.part" \
    split "$f/gross.dem" -o "$f/windows/alt.pak" --force -q)
cmp -s "$work/$f/windows/alt.pak" "$work/$f/linux/ürchiv.pak" || problems+=" the old archive changed;"
verdict "console closed while writing an archive" "$problems"

# From a pipe, a level past the memory budget is spooled to %TEMP%.
problems=$(cat "$work/$f/eins.dem" | stop_windows "break while spooling" break '%TEMP%\quorlan-*.tmp' \
    split - -o "$f/windows/alt.pak" --force -q)
cmp -s "$work/$f/windows/alt.pak" "$work/$f/linux/ürchiv.pak" || problems+=" the old archive changed;"
verdict "Ctrl-Break while spooling a level" "$problems"

problems=$(stop_windows "c during --dir" c "$(winpath "$work/$f/windows/neu")\\*.part" \
    split "$f/gross.dem" --dir "$f/windows/neu" -q)
[ ! -e "$work/$f/windows/neu" ] || problems+=" the folder it made is left ($(ls -A "$work/$f/windows/neu" | wc -l) names);"
verdict "Ctrl-C while writing a folder it made" "$problems"

# Over an older set with --force: the old set or the whole new one, whenever
# the event comes (placing the set holds it).
"$linux" split "$work/$f/alt.dem" --dir "$work/$f/linux/satz-alt" -q >/dev/null
"$linux" split "$work/$f/gross.dem" --dir "$work/$f/linux/satz-neu" -q >/dev/null
for event in break c; do
    rm -rf "$work/$f/windows/satz"
    cp -r "$work/$f/linux/satz-alt" "$work/$f/windows/satz"
    problems=$(stop_windows "$event over a set" $event "$(winpath "$work/$f/windows/satz")\\*.part" \
        split "$f/gross.dem" --dir "$f/windows/satz" --force -q)
    diff -r "$work/$f/linux/satz-alt" "$work/$f/windows/satz" >/dev/null ||
        diff -r "$work/$f/linux/satz-neu" "$work/$f/windows/satz" >/dev/null ||
        problems+=" the folder is neither the old set nor the new one;"
    verdict "$event over an older set with --force" "$problems"
done
# While the set is placed (the old files wait aside), the event waits for
# the whole new set.
rm -rf "$work/$f/windows/satz"
cp -r "$work/$f/linux/satz-alt" "$work/$f/windows/satz"
problems=$(stop_windows "break while placing" break "$(winpath "$work/$f/windows/satz")\\.quorlan-aside.*" \
    split "$f/gross.dem" --dir "$f/windows/satz" --force -q)
diff -r "$work/$f/linux/satz-neu" "$work/$f/windows/satz" >/dev/null ||
    problems+=" the folder is not the whole new set;"
verdict "Ctrl-Break while a set is placed" "$problems"

# ---------------------------------------------------------------- full disk

# A full disk gives the system's reason, as on Linux, though the C runtime
# says "Invalid argument" for a short write. Needs a small file system of
# its own, mounted in a mount namespace (root); skipped without.
full=$work/voll
mkdir -p "$full"
wineserver -w
if unshare -m sh -c 'mount -t tmpfs -o size=64k none "$1"' sh "$full" 2>/dev/null; then
    lines=$(unshare -m sh -c 'mount -t tmpfs -o size=64k none "$1" && cd "$1" &&
        { timeout 60 "$2" split "$3" -o SIDE.pak; echo "status $?";
          timeout 120 wine "$4" split "$3" -o SIDE.pak; echo "status $?"; wineserver -k; }' \
        sh "$full" "$linux" "$data/rec15_play.dem" "$exe" 2>&1)
    line="quorlan: SIDE.pak: cannot write the archive: No space left on device"
    if [ "$lines" = "$line"$'\n'"status 1"$'\n'"$line"$'\n'"status 1" ]; then
        result "full disk" ok
    else
        result "full disk" "$(echo "$lines" | tr '\n' '|')"
    fi
else
    echo "SKIP full disk: no mount namespace to make a small file system in"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
