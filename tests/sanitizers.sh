#!/usr/bin/env bash
# Runs the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan), the conversion fuzzer for a
# bounded time from a fresh seed corpus (build-fuzz), then the tests of the
# code that runs on several threads under ThreadSanitizer (build-tsan). Any
# crash, leak or sanitizer report fails the run. Ends with "N passed, N failed".
#
#   FUZZ_SECONDS  how long the fuzzer runs (default 120)
#   CXX           compiler for the sanitizer suite (default g++)
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
fuzz_seconds=${FUZZ_SECONDS:-120}
passed=0
failed=0

# Every sanitizer report ends the process with a failure, leaks included.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# 1. The test suite, every test, built with both sanitizers.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
asan="$root/build-asan"
mkdir -p "$asan"
if cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLAN_TESTS=ON \
        -DCMAKE_CXX_COMPILER="${CXX:-g++}" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >"$asan/configure.log" 2>&1 &&
    cmake --build "$asan" -j2 >"$asan/build.log" 2>&1; then
    (cd "$asan" && ctest --output-on-failure -j2) 2>&1 | tee "$asan/ctest.log"
    status=${PIPESTATUS[0]}
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$asan/ctest.log" | tail -n 1)
    if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=$((failed + BASH_REMATCH[1]))
        passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
        if [ "$status" -ne 0 ] && [ "${BASH_REMATCH[1]}" -eq 0 ]; then failed=$((failed + 1)); fi
    else
        failed=$((failed + 1))
    fi
else
    echo "sanitizers: the sanitizer build failed:"
    tail -n 40 "$asan/configure.log" "$asan/build.log" 2>/dev/null
    failed=$((failed + 1))
fi

# 2. The fuzzer: clang with libFuzzer, both sanitizers, a bounded run.
fuzz="$root/build-fuzz"
mkdir -p "$fuzz"
if CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz" -DQUORLAN_FUZZ=ON -DQUORLAN_TESTS=OFF \
        >"$fuzz/configure.log" 2>&1 &&
    cmake --build "$fuzz" -j2 --target conversion_fuzzer demogen >"$fuzz/build.log" 2>&1; then
    run="$fuzz/run-$$"
    rm -rf "$run"
    mkdir -p "$run/seeds" "$run/corpus" "$run/artifacts"
    "$root/tests/fuzz/make-seeds.sh" "$run/seeds" "$fuzz/tools/demogen/demogen"
    echo "sanitizers: fuzzing for $fuzz_seconds s"
    (cd "$run" && "$fuzz/tests/fuzz/conversion_fuzzer" -max_total_time="$fuzz_seconds" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=artifacts/ \
        corpus seeds) >"$run/fuzz.log" 2>&1
    status=$?
    grep -E '^(stat::|Done |INFO: seed corpus)' "$run/fuzz.log"
    if [ "$status" -eq 0 ] && [ -z "$(ls -A "$run/artifacts")" ]; then
        echo "sanitizers: fuzzing found nothing"
        passed=$((passed + 1))
        rm -rf "$run"
    else
        echo "sanitizers: the fuzzer failed (exit $status); its log and inputs are in $run"
        grep -E -A40 '^==[0-9]+==|runtime error|SUMMARY' "$run/fuzz.log" | head -n 80
        ls -l "$run/artifacts"
        failed=$((failed + 1))
    fi
else
    echo "sanitizers: the fuzzer build failed:"
    tail -n 40 "$fuzz/configure.log" "$fuzz/build.log" 2>/dev/null
    failed=$((failed + 1))
fi

# 3. The tests of the code that runs on several threads (reading ahead, the
# one-pass conversion's writer, memory handed from thread to thread; the
# command-line tool, built the same way, through its own tests), under
# ThreadSanitizer with clang. A level's memory given back while another
# thread still writes it shows up here as a race even when the timing hides it.
tsan="$root/build-tsan"
threaded="byte_stream_test one_pass_test bounded_memory_test cli_test"
mkdir -p "$tsan"
if CC=clang CXX=clang++ cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUORLAN_TESTS=ON -DCMAKE_CXX_FLAGS="-fsanitize=thread -g" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >"$tsan/configure.log" 2>&1 &&
    cmake --build "$tsan" -j2 --target $threaded quorlan demogen >"$tsan/build.log" 2>&1; then
    for program in $threaded; do
        log="$tsan/$program.log"
        TSAN_OPTIONS=halt_on_error=1:exitcode=66 "$tsan/tests/$program" >"$log" 2>&1
        status=$?
        ran=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' "$log" | tail -n 1)
        bad=$(sed -nE 's/^ *([0-9]+) FAILED TESTS?$/\1/p' "$log" | tail -n 1)
        ran=${ran:-0}
        bad=${bad:-0}
        if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
        echo "sanitizers: ThreadSanitizer $program: $((ran - bad < 0 ? 0 : ran - bad)) passed, $bad failed"
        if [ "$bad" -ne 0 ]; then
            grep -E -A30 'WARNING: ThreadSanitizer|Failure$|FAILED' "$log" | head -n 80
        fi
        passed=$((passed + (ran - bad < 0 ? 0 : ran - bad)))
        failed=$((failed + bad))
    done
else
    echo "sanitizers: the ThreadSanitizer build failed:"
    tail -n 40 "$tsan/configure.log" "$tsan/build.log" 2>/dev/null
    failed=$((failed + 1))
fi

echo "sanitizers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
