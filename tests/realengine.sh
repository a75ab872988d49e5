#!/usr/bin/env bash
# Plays archives made by quorlan in a real Quake engine (quakespasm, through
# ../shared/tools/realengine/play.sh) and checks that every level demo played,
# in archive order, without an error line:
#   1. the real one-go recording rec15_play.dem (five levels, one restart),
#      and the one archive of sample666_3levels.dem followed by it;
#   2. real levels stitched into a one-go recording by demogen, with time
#      announcements and a map played twice;
#   3. one-go recordings made here and now by quakespasm
#      (../shared/tools/realengine/record.sh, deterministic, into the temporary
#      folder): protocol 666, protocol 999 (flags 0x82), and one changing
#      protocol at every level (666, 999, 15, 999 after a restart, 666);
#   4. the real 999 recording sample999_3levels.dem re-encoded by
#      tools/reencode999.py to flags 0x12 (float coords, as vkQuake writes) and
#      0x14 (float coords and angles).
#   5. rec15_play.dem cut short inside its last level (e1m4), salvaged with
#      --salvage: every level plays, the cut one up to the cut; alone, and
#      followed by sample15_3levels.dem, which the cut level hands over to.
#   6. vkQuake's recordings with FTE's extensions: refused by quakespasm as
#      they are, played through every level with --plain.
# Usage: tests/realengine.sh [BUILD_DIR]   (default: build; built when needed)
# Ends with "N passed, N failed"; exit 0 when nothing failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
data="$root/../shared/data"
play="$root/../shared/tools/realengine/play.sh"
record="$root/../shared/tools/realengine/record.sh"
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

# check NAME EXPECTED DEMO...: converts the demos into one archive, plays it
# and compares the engine's last line with "played: EXPECTED errors: 0".
check() {
  local name=$1 expected="played: $2 errors: 0"
  shift 2
  local pak="$work/$name/pak0.pak" log="$work/$name.log" start=$SECONDS last status
  mkdir -p "$work/$name"
  if ! "$quorlan" split "$@" -o "$pak" -q >"$log" 2>&1; then
    cat "$log"
    echo "FAIL $name: quorlan could not convert $*"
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

check rec15_play "e1m1.dem,e1m2.dem,e1m3.dem,e1m31.dem,e1m4.dem" "$data/rec15_play.dem"

# Two recordings in one archive with one chain: the last level of the first
# hands over to the first level of the second.
check combined "e1m1.dem,e1m2.dem,e1m21.dem,e1m3.dem,e1m11.dem,e1m22.dem,e1m31.dem,e1m32.dem,e1m4.dem" \
  "$data/sample666_3levels.dem" "$data/rec15_play.dem"

# e1m3, e1m6 and e1m3 again: the target of 2 MiB is reached with the third.
if "$demogen" stitch "$work/stitched.dem" 2 "$data/qfm_demo1.dem" "$data/qfm_demo3.dem" \
  >"$work/stitch.log" 2>&1; then
  check stitched "e1m3.dem,e1m6.dem,e1m31.dem" "$work/stitched.dem"
else
  cat "$work/stitch.log"
  echo "FAIL stitched: demogen could not stitch the real levels"
  failed=$((failed + 1))
fi

# made NAME COMMAND...: runs a command that makes a demo; on failure shows its
# output and counts NAME as failed (false is returned so the check is skipped).
made() {
  local name=$1 log="$work/$1.make.log"
  shift
  if "$@" >"$log" 2>&1; then return 0; fi
  cat "$log"
  echo "FAIL $name: could not make the demo: $*"
  failed=$((failed + 1))
  return 1
}

rec666="$work/rec666.dem"
made rec666 "$record" --protocol 666 --maps e1m1,e1m2,e1m3 --restart-after 2 "$rec666" &&
  check rec666 "e1m1.dem,e1m2.dem,e1m21.dem,e1m3.dem" "$rec666"

rec999="$work/rec999.dem"
made rec999 "$record" --protocol 999 --maps e1m4,e1m1,e1m6 --restart-after 1 "$rec999" &&
  check rec999 "e1m4.dem,e1m41.dem,e1m1.dem,e1m6.dem" "$rec999"

mixed="$work/mixed.dem"
made mixed "$record" --protocol 666,999,15,999,666 --maps e1m1,e1m2,e1m3,e1m4 \
  --restart-after 3 "$mixed" &&
  check mixed "e1m1.dem,e1m2.dem,e1m3.dem,e1m31.dem,e1m4.dem" "$mixed"

# Re-encoding 0x82 to 0x14 (float coords and angles) and back loses nothing:
# the round trip must give the recording's own bytes.
if python3 "$root/tools/reencode999.py" "$data/sample999_3levels.dem" "$work/as14.dem" \
  --flags 0x14 && python3 "$root/tools/reencode999.py" "$work/as14.dem" "$work/back82.dem" \
  --flags 0x82 && cmp -s "$data/sample999_3levels.dem" "$work/back82.dem"; then
  echo "ok   reencode-roundtrip: 0x82 -> 0x14 -> 0x82 gives the original bytes"
  passed=$((passed + 1))
else
  echo "FAIL reencode-roundtrip: 0x82 -> 0x14 -> 0x82 changed sample999_3levels.dem"
  failed=$((failed + 1))
fi

for flags in 0x12 0x14; do
  demo="$work/sample999-$flags.dem"
  made "sample999-$flags" python3 "$root/tools/reencode999.py" "$data/sample999_3levels.dem" \
    "$demo" --flags "$flags" &&
    check "sample999-$flags" "e1m1.dem,e1m2.dem,e1m21.dem,e1m3.dem" "$demo"
done

# Cut inside a block of e1m4, 9457 bytes before the end: the salvaged archive
# ends with e1m4 up to the cut, which disconnects as any last level does, or
# hands over to the next demo's first level.
head -c 150500 "$data/rec15_play.dem" >"$work/rec15_cut.dem"
if "$quorlan" list -q "$work/rec15_cut.dem" >/dev/null 2>&1; then
  echo "FAIL rec15_cut: the cut recording reads without --salvage: no damage to salvage"
  failed=$((failed + 1))
fi
check rec15_salvaged "e1m1.dem,e1m2.dem,e1m3.dem,e1m31.dem,e1m4.dem" --salvage \
  "$work/rec15_cut.dem"
check rec15_salvaged_then_sample15 \
  "e1m1.dem,e1m2.dem,e1m3.dem,e1m31.dem,e1m4.dem,e1m11.dem,e1m21.dem,e1m22.dem,e1m32.dem" \
  --salvage "$work/rec15_cut.dem" "$data/sample15_3levels.dem"

# vkQuake's recordings at its defaults (FTE's extensions): the archives
# without --plain are refused by quakespasm ("not 15 or 666 or 999"); with
# --plain every level plays.
refused() {
  local name=$1
  shift
  local pak="$work/$name/pak0.pak" log="$work/$name.log"
  mkdir -p "$work/$name"
  if ! "$quorlan" split "$@" -o "$pak" -q >"$log" 2>&1; then
    cat "$log"
    echo "FAIL $name: quorlan could not convert $*"
    failed=$((failed + 1))
    return
  fi
  if "$play" "$pak" 180 >"$log" 2>&1 || ! grep -q "not 15 or 666 or 999" "$log"; then
    cat "$log"
    echo "FAIL $name: quakespasm did not refuse the FTE levels"
    failed=$((failed + 1))
  else
    echo "ok   $name: quakespasm refuses the levels kept with FTE's extensions"
    passed=$((passed + 1))
  fi
}
refused fte999_kept "$data/vkq_fte999_4levels.dem"
check fte999_plain "e1m1.dem,e1m2.dem,e1m21.dem,e1m3.dem" --plain "$data/vkq_fte999_4levels.dem"
refused mixed_kept "$data/vkq_mixed_5levels.dem"
check mixed_plain "e1m3.dem,e1m4.dem,e1m6.dem,e1m2.dem,e1m1.dem" --plain \
  "$data/vkq_mixed_5levels.dem"
refused pair666_kept "$data/vkq_pair666_fte.dem"
check pair666_plain "e1m2.dem,e1m3.dem,e1m6.dem" --plain "$data/vkq_pair666_fte.dem"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
