#!/usr/bin/env bash
# Plays archives made by quorlan in a real Quake engine (quakespasm, through
# ../shared/tools/realengine/play.sh) and checks that every level demo played,
# in archive order, without an error line:
#   1. the real one-go recording rec15_play.dem (five levels, one restart);
#   2. real levels stitched into a one-go recording by demogen, with time
#      announcements and a map played twice.
# Usage: tests/realengine.sh [BUILD_DIR]   (default: build; built when needed)
# Ends with "N passed, N failed"; exit 0 when nothing failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
data="$root/../shared/data"
play="$root/../shared/tools/realengine/play.sh"
quorlan="$build/cli/quorlan"
demogen="$build/tools/demogen/demogen"

passed=0
failed=0
work="$(mktemp -d /tmp/quorlan-realengine.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Builds the tool and the generator when they are not there yet.
if [ ! -x "$quorlan" ] || [ ! -x "$demogen" ]; then
  echo "realengine: building quorlan and demogen in $build"
  { [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release; } \
    >"$work/build.log" 2>&1 &&
    cmake --build "$build" --target quorlan demogen -j2 >>"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; echo "realengine: build failed"; echo "0 passed, 1 failed"; exit 1; }
fi

# check NAME DEMO EXPECTED: converts DEMO, plays the archive and compares the
# engine's last line with "played: EXPECTED errors: 0".
check() {
  local name=$1 demo=$2 expected="played: $3 errors: 0"
  local pak="$work/$name/pak0.pak" log="$work/$name.log" start=$SECONDS last status
  mkdir -p "$work/$name"
  if ! "$quorlan" split "$demo" -o "$pak" -q >"$log" 2>&1; then
    cat "$log"
    echo "FAIL $name: quorlan could not convert $demo"
    failed=$((failed + 1))
    return
  fi
  "$play" "$pak" 180 >"$log" 2>&1
  status=$?
  last="$(tail -n 1 "$log")"
  if [ "$status" -eq 0 ] && [ "$last" = "$expected" ]; then
    echo "ok   $name ($((SECONDS - start)) s): $last"
    passed=$((passed + 1))
  else
    cat "$log"
    echo "FAIL $name (exit $status, $((SECONDS - start)) s): expected '$expected', got '$last'"
    failed=$((failed + 1))
  fi
}

check rec15_play "$data/rec15_play.dem" "e1m1.dem,e1m2.dem,e1m3.dem,e1m31.dem,e1m4.dem"

# e1m3, e1m6 and e1m3 again: the target of 2 MiB is reached with the third.
if "$demogen" stitch "$work/stitched.dem" 2 "$data/qfm_demo1.dem" "$data/qfm_demo3.dem" \
  >"$work/stitch.log" 2>&1; then
  check stitched "$work/stitched.dem" "e1m3.dem,e1m6.dem,e1m31.dem"
else
  cat "$work/stitch.log"
  echo "FAIL stitched: demogen could not stitch the real levels"
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
