#!/usr/bin/env bash
# Builds the command-line tool and the unit and end-to-end tests with clang
# and libc++ (the compiler and standard library of the macOS, FreeBSD and
# WebAssembly builds) into build-libcxx, and runs the tests there. Debian's
# GoogleTest library is built for libstdc++, so GoogleTest is built first
# from Debian's sources (/usr/src/googletest, package googletest) with
# libc++ into build-libcxx/googletest. Ends with "N passed, N failed".
#
#   tests/libcxx.sh [BUILDDIR]     (default: build-libcxx)
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build-libcxx}
flags="-stdlib=libc++"
mkdir -p "$build"

# Ends the run after a step that leaves nothing to test.
give_up() {
    echo "libcxx: $1 failed:"
    tail -n 40 "$2"
    echo "libcxx: 0 passed, 1 failed"
    exit 1
}

"$repo/tools/setup.sh" test >"$build/setup.log" 2>&1 || give_up "tools/setup.sh test" "$build/setup.log"

# GoogleTest without GoogleMock (the tests use only GoogleTest), installed
# under the build folder, where the project's find_package finds it first.
gtest=$build/googletest
if [ ! -f "$gtest/install/lib/libgtest.a" ]; then
    { CC=clang CXX=clang++ cmake -S /usr/src/googletest -B "$gtest/build" -DCMAKE_BUILD_TYPE=Release \
          -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest/install" \
          -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" &&
        cmake --build "$gtest/build" -j2 &&
        cmake --install "$gtest/build"; } >"$build/googletest.log" 2>&1 ||
        give_up "the libc++ build of GoogleTest" "$build/googletest.log"
fi

{ CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORLAN_TESTS=ON \
      -DCMAKE_PREFIX_PATH="$gtest/install" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" &&
    cmake --build "$build" -j2; } >"$build/build.log" 2>&1 ||
    give_up "the libc++ build" "$build/build.log"

# The tool really is linked against libc++, not libstdc++.
libraries=$(ldd "$build/cli/quorlan")
if ! grep -q 'libc++\.so' <<<"$libraries" || grep -q 'libstdc++' <<<"$libraries"; then
    echo "$libraries"
    give_up "the check that the tool uses libc++" /dev/null
fi

(cd "$build" && ctest --output-on-failure -j2) 2>&1 | tee "$build/ctest.log"
status=${PIPESTATUS[0]}
line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$build/ctest.log" | tail -n 1)
if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=${BASH_REMATCH[1]}
    passed=$((BASH_REMATCH[2] - failed))
else
    passed=0
    failed=0
fi
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "libcxx: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
