#!/usr/bin/env bash
# Runs every test of the project, installing what it needs first:
#   1. the unit and end-to-end tests (ctest), in build/ (g++ and libstdc++)
#   2. the same tests built with clang and libc++, in build-libcxx/
#   3. the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
#      and a bounded fuzz run of the whole conversion
#   4. the Windows program: both builds (build/win32, build/win64) and the
#      tests that drive the 64-bit build's real window under Wine
#   5. the Windows console tool of those builds under Wine against the Linux
#      tool: the same archives, outputs and exit statuses
#   6. the release packages (dist/), built from the builds above, and what
#      is in them
#   7. the real engine: archives converted from real recordings played in
#      quakespasm
#   7. the web page: the core as WebAssembly in node, and the page in
#      headless Chromium, against the command-line tool
# Ends with one line "N passed, N failed" over all stages.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"

"$root/tools/setup.sh" all || { echo "run-tests: setup failed"; exit 1; }

passed=0
failed=0
log_dir="$root/build/test-logs"
mkdir -p "$log_dir"

# Adds the counts of a stage's closing line to the totals; a stage that
# failed without a closing line counts as one failure.
tally() {
  local name=$1 status=$2 log=$3 line p f
  line=$(grep -E '([0-9]+) passed, ([0-9]+) failed|tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    f=${BASH_REMATCH[1]}; p=$((BASH_REMATCH[2] - f))
  elif [[ $line =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
    p=${BASH_REMATCH[1]}; f=${BASH_REMATCH[2]}
  else
    p=0; f=0
  fi
  if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  passed=$((passed + p)); failed=$((failed + f))
  echo "== $name: $p passed, $f failed (exit $status)"
}

# Runs one stage, showing its output and keeping it for the tally.
stage() {
  local name=$1; shift
  local log="$log_dir/$name.log"
  echo "== $name: $*"
  "$@" 2>&1 | tee "$log"
  tally "$name" "${PIPESTATUS[0]}" "$log"
}

unit_tests() {
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DQUORLAN_TESTS=ON &&
    cmake --build "$root/build" -j2 &&
    (cd "$root/build" && ctest --output-on-failure -j2)
}

stage unit unit_tests
stage libcxx "$root/tests/libcxx.sh"
stage sanitizers "$root/tests/sanitizers.sh"
stage windows "$root/tests/gui/run-gui-tests.sh"
stage windows-cli "$root/tests/windows-cli.sh"
stage package "$root/tests/package.sh"
stage realengine "$root/tests/realengine.sh"
stage web "$root/tests/web.sh"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
