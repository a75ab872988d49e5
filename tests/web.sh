#!/usr/bin/env bash
# Tests the web page: builds it (tools/build-web.sh), and the command-line
# tool it is compared with, then runs
#   tests/web/node-test.js   the WebAssembly build in node: damaged demos,
#                            salvage, several demos, failing reader and sink,
#                            a demo larger than the heap's limit
#   tests/web/page-test.js   the page in Debian's Chromium, driven by
#                            playwright-core (pinned by tests/web's lockfile,
#                            installed with npm ci; it downloads no browser)
# and prints "N passed, N failed" over both last.
#   tests/web.sh [BUILDDIR]    (default build; the page goes to BUILDDIR/web)
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
log=$build/web-build.log

fail() {
  echo "web: $1"
  echo "0 passed, 1 failed"
  exit 1
}

"$repo/tools/build-web.sh" "$build/web" >"$log" 2>&1 || { tail -20 "$log"; fail "tools/build-web.sh failed, see $log"; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >>"$log" 2>&1 || fail "cmake failed, see $log"
fi
cmake --build "$build" -j2 --target quorlan demogen >>"$log" 2>&1 || fail "building the tool failed, see $log"

web=$repo/tests/web
if [ ! -f "$web/node_modules/.package-lock.json" ] ||
   [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  (cd "$web" && npm ci --no-audit --no-fund >>"$log" 2>&1) || fail "npm ci failed, see $log"
fi

passed=0
failed=0
for test in node-test.js page-test.js; do
  output=$(QUORLAN_BUILD="$build" node "$web/$test" 2>&1)
  status=$?
  echo "$output"
  line=$(tail -n 1 <<<"$output")
  if [[ $line =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
    passed=$((passed + BASH_REMATCH[1])); failed=$((failed + BASH_REMATCH[2]))
  fi
  if [ "$status" -ne 0 ] && ! [[ $line =~ [1-9][0-9]*\ failed$ ]]; then failed=$((failed + 1)); fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
