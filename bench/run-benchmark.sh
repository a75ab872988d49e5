#!/usr/bin/env bash
# Measures `quorlan split` on marathon-sized demos and writes the result to
# docs/performance.md. One command from a clean clone:
#
#   bench/run-benchmark.sh
#
# It builds Release into build-bench, stitches one-go demos of about 10, 100
# and 500 MiB from the real levels in ../shared/data (levels repeated, with
# the time announcement and "reconnect\n" between them) in a temporary
# folder, and for each size, on warm caches, runs in turn
#   cat DEMO > COPY                      (reading and writing every byte once)
#   quorlan split DEMO -o ARCHIVE -q
# several times (smaller demos more often). The table gives the median wall
# times and their ratio, the tool's median peak resident memory (GNU time)
# against the demo's size, and the median processor time (user + system) of
# both, which a busy machine disturbs less than the wall time. A census run per size converts as the
# desktop program does (the levels listed at Open, the demo converted from its file at Save) and gives
# that program's peak memory and the time of each step.
#
# A protocol-666 demo of the same levels is timed the same way (BENCH_666_SIZES,
# default "100"), and demos whose levels carry FTE's extensions, made by the
# generator (BENCH_FTE_SIZES, default "100"): as vkQuake records them in play
# (demogen fte: FTE2 flags 0x28 over 999 with flags 0x12, 3000 frames a
# level), with every FTE message and delta field (demogen fte ... every), and
# the same levels in plain protocol 15 (demogen fte ... plain).
#
# The tool is also built with clang and libc++ (build-bench-libcxx; the
# compiler and standard library of the macOS, FreeBSD and WebAssembly
# builds) and timed in the same runs on the sizes in BENCH_LIBCXX_SIZES
# (default "100 500"; at least BENCH_LIBCXX_RUNS runs of those sizes,
# default 15), each of its runs right after the g++ build's: median
# wall and processor time of each build, and whether both write the same
# archive. Target: the libc++ build within 20 % of the g++ build.
#
# Then bench/web-benchmark.sh adds the web page's figures (100 and 500 MiB:
# the WebAssembly build in node and the page in Chromium against the tool,
# served and from its file, the memory growth of Chromium's processes, and
# the wasm heap's peak); BENCH_WEB=0 leaves them out.
#
# Peak memory whatever the demo holds (GNU time's maximum resident set size,
# the median of BENCH_MEMORY_RUNS runs, default 3): one level of 500 MB (a
# real level's second half repeated: demogen onelevel), one level of 50 and
# of 200 MB of empty prints (3,995 a block: demogen onelevel ... prints),
# the stitched 500 MiB demo to -o - (a pipe) read from its file and from a
# pipe, and the 500 MB level from a pipe to a file. Target: every peak under
# 64 MiB. `bench/run-benchmark.sh memory` runs this section alone and prints
# its table without touching docs/performance.md.
#
# BENCH_BASELINE=COMMIT bench/run-benchmark.sh times the working tree against
# COMMIT alone: COMMIT built beside the tree (build-bench-baseline), the two
# run alternately on each protocol's 100 MiB demo (15, 666, FTE over 999), and
# the median of BENCH_BASELINE_RUNS (default 15) wall-time ratios new/old
# printed per protocol. Target: at most 1.03.
#
# Settings (environment): BENCH_SIZES sizes in MiB (default "10 100 500"),
# BENCH_RUNS runs per size (default 9), QUORLAN_DATA folder of the real demos
# (default ../shared/data beside the repository), BENCH_DOC output file
# (default docs/performance.md).
set -euo pipefail

mode=${1:-all}
case $mode in all|memory) ;; *) echo "usage: bench/run-benchmark.sh [memory]" >&2; exit 2 ;; esac

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=${QUORLAN_DATA:-$repo/../shared/data}
sizes=${BENCH_SIZES:-10 100 500}
sizes666=${BENCH_666_SIZES:-100}
libcxx_sizes=${BENCH_LIBCXX_SIZES:-100 500}
libcxx_runs=${BENCH_LIBCXX_RUNS:-15}
sizesFte=${BENCH_FTE_SIZES:-100}
runs=${BENCH_RUNS:-9}
doc=${BENCH_DOC:-$repo/docs/performance.md}
build=$repo/build-bench
inputs=("$data/qfm_demo1.dem" "$data/qfm_demo3.dem")

# Targets of the issue: wall time at most 4 x cat, peak memory at most 6 x
# the demo; a 300 MB demo must fit the 2 GiB of a 32-bit process.
time_target=4
memory_target=6
demo32_mb=300
# The libc++ build's time at most this many times the g++ build's.
libcxx_target=1.2

for input in "${inputs[@]}"; do
  [ -r "$input" ] || { echo "run-benchmark: cannot read $input (set QUORLAN_DATA)" >&2; exit 1; }
done

# GNU time reports the peak resident set size; the project's setup script
# installs it (Debian package 'time') with the rest of the test tools, clang
# and libc++ among them.
if ! /usr/bin/time --version 2>&1 | grep -q GNU ||
   ! echo '#include <version>' | clang++ -stdlib=libc++ -x c++ -E - > /dev/null 2>&1; then
  "$repo/tools/setup.sh" test
fi

echo "run-benchmark: building Release into $build" >&2
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORLAN_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target quorlan demogen demo_census >/dev/null
quorlan=$build/cli/quorlan
demogen=$build/tools/demogen/demogen
census=$build/bench/demo_census

# Median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Wall seconds of one command (bash's microsecond clock).
wall() {
  local start=$EPOCHREALTIME
  "$@"
  echo "$start $EPOCHREALTIME" | awk '{ printf "%.4f\n", $2 - $1 }'
}

# The first number over the second.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }

# BENCH_BASELINE=COMMIT: the working tree against COMMIT. COMMIT's sources
# (checked out through an index of their own) are built Release beside the
# tree into build-bench-baseline;
# on each protocol's 100 MiB demo, as the rest of the benchmark makes them
# (15: the stitched real levels; 666: the same relabelled; FTE's extensions
# over 999: demogen fte, as vkQuake records them in play) the
# two builds are timed alternately BENCH_BASELINE_RUNS times (default 15;
# which one goes first alternates too), each pair giving one wall-time ratio
# new/old, and the median of the ratios is printed with its target. Nothing
# else is measured and docs/performance.md is left alone.
if [ -n "${BENCH_BASELINE:-}" ]; then
  baseline_runs=${BENCH_BASELINE_RUNS:-15}
  baseline_target=1.03
  base_commit=$(git -C "$repo" rev-parse --verify "$BENCH_BASELINE^{commit}")
  base_src=$repo/build-bench-baseline/src
  base_build=$repo/build-bench-baseline/build
  echo "run-benchmark: building $base_commit into $repo/build-bench-baseline" >&2
  rm -rf "$base_src"; mkdir -p "$base_src"
  # An index of its own, so the checkout touches neither the tree nor its index.
  GIT_INDEX_FILE=$repo/build-bench-baseline/index git -C "$repo" read-tree "$base_commit"
  GIT_INDEX_FILE=$repo/build-bench-baseline/index git -C "$repo" checkout-index -a --prefix="$base_src/"
  cmake -S "$base_src" -B "$base_build" -DCMAKE_BUILD_TYPE=Release -DQUORLAN_TESTS=OFF >/dev/null
  cmake --build "$base_build" -j2 --target quorlan >/dev/null
  quorlan_old=$base_build/cli/quorlan
  bwork=$(mktemp -d "${TMPDIR:-/tmp}/quorlan-bench-baseline.XXXXXX")
  trap 'rm -rf "$bwork"' EXIT
  python3 - "${inputs[0]}" "$bwork/a-666.dem" "${inputs[1]}" "$bwork/b-666.dem" <<'PY'
import sys
for source, target in zip(sys.argv[1::2], sys.argv[2::2]):
    d = bytearray(open(source, 'rb').read())
    p = d.index(b'\n') + 1 + 16
    if d[p] == 8:
        p = d.index(0, p + 1) + 1
    if d[p] != 11 or d[p + 1:p + 5] != (15).to_bytes(4, 'little'):
        sys.exit('no protocol-15 server-info at the start of ' + source)
    d[p + 1:p + 5] = (666).to_bytes(4, 'little')
    open(target, 'wb').write(d)
PY
  "$demogen" stitch "$bwork/p15.dem" 100 "${inputs[@]}" >&2
  "$demogen" stitch "$bwork/p666.dem" 100 "$bwork/a-666.dem" "$bwork/b-666.dem" >&2
  "$demogen" fte "$bwork/pfte.dem" 100 >&2
  # One timed split by the given program.
  split_with() { "$1" split "$2" -o "$3" -q > /dev/null; }
  echo "| demo | bytes | runs | median new (s) | median old (s) | median of new/old | target (<= $baseline_target) |"
  echo "|---|---:|---:|---:|---:|---:|---|"
  for kind in 15 666 fte; do
    demo=$bwork/p$kind.dem
    cat "$demo" > /dev/null
    split_with "$quorlan" "$demo" "$bwork/new.pak"; split_with "$quorlan_old" "$demo" "$bwork/old.pak"
    cmp -s "$bwork/new.pak" "$bwork/old.pak" || echo "run-benchmark: protocol $kind: the two builds write different archives" >&2
    : > "$bwork/ratios"; : > "$bwork/new"; : > "$bwork/old"
    for ((run = 1; run <= baseline_runs; run++)); do
      rm -f "$bwork/new.pak" "$bwork/old.pak"; sync
      if ((run % 2)); then
        tn=$(wall split_with "$quorlan" "$demo" "$bwork/new.pak")
        to=$(wall split_with "$quorlan_old" "$demo" "$bwork/old.pak")
      else
        to=$(wall split_with "$quorlan_old" "$demo" "$bwork/old.pak")
        tn=$(wall split_with "$quorlan" "$demo" "$bwork/new.pak")
      fi
      echo "$tn" >> "$bwork/new"; echo "$to" >> "$bwork/old"
      ratio "$tn" "$to" >> "$bwork/ratios"
    done
    awk -v k="$kind" -v b="$(stat -c %s "$demo")" -v n="$baseline_runs" -v tn="$(median < "$bwork/new")" \
        -v to="$(median < "$bwork/old")" -v r="$(median < "$bwork/ratios")" -v t="$baseline_target" 'BEGIN {
      printf "| protocol %s | %d | %d | %.3f | %.3f | %.3f | %s |\n", k, b, n, tn, to, r, (r <= t ? "met" : "MISSED") }'
  done
  echo "run-benchmark: new = working tree ($(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet || echo ', modified')), old = $(git -C "$repo" rev-parse --short "$base_commit"); load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  exit 0
fi

# Peak memory target of every case of the memory section, in MiB.
memory_peak_target=64
memory_runs=${BENCH_MEMORY_RUNS:-3}

# The memory section: makes each demo in a folder of its own, runs each case
# memory_runs times under GNU time and sets table_memory. The archives of a
# case read from a pipe must be those of the same demo read from its file.
measure_memory() {
  local mwork
  mwork=$(mktemp -d "${TMPDIR:-/tmp}/quorlan-bench-memory.XXXXXX")
  echo "run-benchmark: memory cases in $mwork" >&2
  "$demogen" onelevel "$mwork/level500.dem" 500 "${inputs[0]}" >&2
  "$demogen" onelevel "$mwork/prints50.dem" 50 "${inputs[0]}" prints >&2
  "$demogen" onelevel "$mwork/prints200.dem" 200 "${inputs[0]}" prints >&2
  "$demogen" stitch "$mwork/stitched500.dem" 500 "${inputs[@]}" >&2
  local -a cases=(
    "one level of 500 MB, to a file|level500.dem|file|file"
    "one level of 50 MB of empty prints, to a file|prints50.dem|file|file"
    "one level of 200 MB of empty prints, to a file|prints200.dem|file|file"
    "stitched 500 MiB (many levels), to -o - (a pipe), from its file|stitched500.dem|file|pipe"
    "stitched 500 MiB (many levels), to -o - (a pipe), from a pipe|stitched500.dem|pipe|pipe"
    "one level of 500 MB, from a pipe, to a file|level500.dem|pipe|file"
  )
  local rows_memory=() entry label demo from to run peak same
  for entry in "${cases[@]}"; do
    IFS='|' read -r label demo from to <<< "$entry"
    : > "$mwork/rss"
    for ((run = 1; run <= memory_runs; run++)); do
      rm -f "$mwork/out.pak"; sync
      if [ "$from" = file ] && [ "$to" = file ]; then
        /usr/bin/time -f %M -o "$mwork/time.out" "$quorlan" split "$mwork/$demo" -o "$mwork/out.pak" -q > /dev/null
      elif [ "$from" = file ]; then
        /usr/bin/time -f %M -o "$mwork/time.out" "$quorlan" split "$mwork/$demo" -o - -q 2> /dev/null | cat > "$mwork/out.pak"
      elif [ "$to" = file ]; then
        cat "$mwork/$demo" | /usr/bin/time -f %M -o "$mwork/time.out" "$quorlan" split - -o "$mwork/out.pak" -q > /dev/null
      else
        cat "$mwork/$demo" | /usr/bin/time -f %M -o "$mwork/time.out" "$quorlan" split - -o - -q 2> /dev/null | cat > "$mwork/out.pak"
      fi
      awk '{ print $1 / 1024 }' "$mwork/time.out" >> "$mwork/rss"
    done
    # The same archive as the demo converted from its file to a file.
    "$quorlan" split "$mwork/$demo" -o "$mwork/reference.pak" -q --force > /dev/null
    same=no; cmp -s "$mwork/out.pak" "$mwork/reference.pak" && same=yes
    peak=$(median < "$mwork/rss")
    rows_memory+=("$label|$(stat -c %s "$mwork/$demo")|$peak|$same")
  done
  rm -rf "$mwork"
  table_memory=$(
    echo "| case | demo size (bytes) | runs | peak RSS (MiB) | same archive as from its file | target (< $memory_peak_target MiB) |"
    echo "|---|---:|---:|---:|---|---|"
    for row in "${rows_memory[@]}"; do
      IFS='|' read -r label bytes peak same <<< "$row"
      awk -v l="$label" -v b="$bytes" -v n="$memory_runs" -v p="$peak" -v s="$same" -v t="$memory_peak_target" 'BEGIN {
        printf "| %s | %d | %d | %.1f | %s | %s |\n", l, b, n, p, s, (p < t ? "met" : "MISSED") }'
    done
  )
}

if [ "$mode" = memory ]; then
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  measure_memory
  echo "$table_memory"
  echo "run-benchmark: load average at the start $load_start, at the end $(cut -d' ' -f1-3 /proc/loadavg); commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)" >&2
  exit 0
fi

echo "run-benchmark: building Release with clang and libc++ into $repo/build-bench-libcxx" >&2
build_libcxx=$repo/build-bench-libcxx
quorlan_libcxx=
if CC=clang CXX=clang++ cmake -S "$repo" -B "$build_libcxx" -DCMAKE_BUILD_TYPE=Release \
     -DQUORLAN_TESTS=OFF -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ > /dev/null &&
   cmake --build "$build_libcxx" -j2 --target quorlan > /dev/null; then
  quorlan_libcxx=$build_libcxx/cli/quorlan
else
  echo "run-benchmark: the clang and libc++ build failed; it is not timed" >&2
fi

# The 32-bit Windows build: its compiler checks the record sizes
# (static_assert in core/demo_record.h) and its header must say that it is
# large-address-aware. Debian's i686 mingw-w64 compiler is installed when
# missing (package g++-mingw-w64-i686, as tools/setup.sh windows does).
build32=$repo/build-bench-win32
if ! command -v i686-w64-mingw32-g++-posix > /dev/null && [ "$(id -u)" = 0 ]; then
  echo "run-benchmark: installing g++-mingw-w64-i686 for the 32-bit build" >&2
  apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++-mingw-w64-i686 >&2 || true
fi
if command -v i686-w64-mingw32-g++-posix > /dev/null &&
   cmake -S "$repo" -B "$build32" -DQUORLAN_GUI=ON -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-i686.cmake" > /dev/null &&
   cmake --build "$build32" -j2 > /dev/null; then
  flags=$(i686-w64-mingw32-objdump -p "$build32/quorlan-gui.exe" | sed -n '/^Characteristics/,/^$/p')
  if grep -q "large address aware" <<< "$flags" && grep -q "32 bit words" <<< "$flags"; then
    check32="The 32-bit build (build-bench-win32, i686 mingw-w64) compiled with the record-size checks, and the header of its quorlan-gui.exe says \"32 bit words\" and \"large address aware\" (linked with --large-address-aware in app/CMakeLists.txt)."
  else
    check32="The 32-bit build (build-bench-win32) compiled, but the header of its quorlan-gui.exe does NOT say \"large address aware\"."
  fi
else
  check32="The 32-bit build could not be made here (no i686 mingw-w64 compiler, or the build failed): the record-size checks were not compiled for 32-bit in this run."
fi

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorlan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT




copy_demo() { cat "$1" > "$2"; }
split_demo() { "$quorlan" split "$1" -o "$2" -q > /dev/null; }
split_libcxx() { "$quorlan_libcxx" split "$1" -o "$2" -q > /dev/null; }
# Removes the outputs of the size being measured and syncs the removal.
fresh() { rm -f "$copy" "$archive"; sync; }

# Stitches a demo of $2 MiB from the inputs after it into $demo, sets bytes,
# and warms the caches: the demo in the page cache, both programs run once.
stitch_and_warm() {
  local mb=$1
  shift
  "$demogen" stitch "$demo" "$mb" "$@" >&2
  bytes=$(stat -c %s "$demo")
  copy_demo "$demo" "$copy"
  split_demo "$demo" "$archive"
  sync
}

rows=()
census_lines=()
libcxx_rows=()
for mb in $sizes; do
  demo=$work/marathon-$mb.dem
  copy=$work/copy-$mb.dem
  archive=$work/pak-$mb.pak
  stitch_and_warm "$mb" "${inputs[@]}"

  # Small demos take little time, so a busy moment of the machine weighs
  # more in their runs: they get more runs, up to five times as many.
  size_runs=$(( runs * 100 / mb ))
  (( size_runs < runs )) && size_runs=$runs
  (( size_runs > runs * 5 )) && size_runs=$(( runs * 5 ))
  : > "$work/cat.wall"; : > "$work/cat.cpu"; : > "$work/q.wall"; : > "$work/q.cpu"; : > "$work/q.rss"
  # The libc++ build is timed on this size when it was built and asked for,
  # in at least libcxx_runs runs: the two builds' processor times differ by
  # less than GNU time's hundredths vary from run to run.
  with_libcxx=no
  if [ -n "$quorlan_libcxx" ] && [[ " $libcxx_sizes " == *" $mb "* ]]; then with_libcxx=yes; fi
  if [ "$with_libcxx" = yes ] && (( size_runs < libcxx_runs )); then size_runs=$libcxx_runs; fi
  : > "$work/l.wall"; : > "$work/l.cpu"
  for ((run = 1; run <= size_runs; run++)); do
    # Wall times come from runs of their own, without GNU time's process in
    # between; processor time and peak memory from runs under GNU time.
    # Before each run the previous run's output is removed and the removal
    # synced, outside the timing, so both programs write a new file, as a
    # user converting a demo does, and neither pays for dropping an old
    # file's pages and blocks; sync also keeps writing back the previous
    # run's output out of the next measurement.
    fresh; wall copy_demo "$demo" "$copy" >> "$work/cat.wall"
    fresh; wall split_demo "$demo" "$archive" >> "$work/q.wall"
    if [ "$with_libcxx" = yes ]; then fresh; wall split_libcxx "$demo" "$archive" >> "$work/l.wall"; fi
    fresh; /usr/bin/time -f "%U %S" -o "$work/time.out" bash -c 'cat "$1" > "$2"' _ "$demo" "$copy"
    awk '{ print $1 + $2 }' "$work/time.out" >> "$work/cat.cpu"
    fresh; /usr/bin/time -f "%M %U %S" -o "$work/time.out" "$quorlan" split "$demo" -o "$archive" -q > /dev/null
    awk '{ print $1 * 1024 }' "$work/time.out" >> "$work/q.rss"
    awk '{ print $2 + $3 }' "$work/time.out" >> "$work/q.cpu"
    if [ "$with_libcxx" = yes ]; then
      fresh; /usr/bin/time -f "%U %S" -o "$work/time.out" "$quorlan_libcxx" split "$demo" -o "$archive" -q > /dev/null
      awk '{ print $1 + $2 }' "$work/time.out" >> "$work/l.cpu"
    fi
  done
  if [ "$with_libcxx" = yes ]; then
    # Both builds must write the same archive.
    fresh; split_demo "$demo" "$archive"; mv "$archive" "$work/gxx.pak"
    split_libcxx "$demo" "$archive"
    same=no; cmp -s "$archive" "$work/gxx.pak" && same=yes
    rm -f "$work/gxx.pak"
    libcxx_rows+=("$mb $bytes $size_runs $(median < "$work/q.wall") $(median < "$work/l.wall") $(median < "$work/q.cpu") $(median < "$work/l.cpu") $same")
  fi
  cat_wall=$(median < "$work/cat.wall")
  q_wall=$(median < "$work/q.wall")
  cat_cpu=$(median < "$work/cat.cpu")
  q_cpu=$(median < "$work/q.cpu")
  q_rss=$(median < "$work/q.rss")
  # The census three times, each figure the median of its three: a single
  # run of a step can take several times its usual time here.
  : > "$work/census.lines"
  for ((run = 1; run <= 3; run++)); do
    fresh; rm -f "$work/census-$mb.pak"
    "$census" "$demo" "$work/census-$mb.pak" >> "$work/census.lines"
  done
  line=$(awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (NR == 1) key[i] = kv[1]; v[i, NR] = kv[2] } n = NF }
              END { for (i = 1; i <= n; i++) {
                      a = v[i, 1]; b = v[i, 2]; c = v[i, 3]
                      m = (a <= b) ? ((b <= c) ? b : (a <= c ? c : a)) : ((a <= c) ? a : (b <= c ? c : b))
                      printf "%s%s=%s", (i > 1 ? " " : ""), key[i], m }
                    print "" }' "$work/census.lines")
  census_lines+=("$mb $line")
  rows+=("$mb $bytes $cat_wall $q_wall $cat_cpu $q_cpu $q_rss $size_runs")
  rm -f "$demo" "$copy" "$archive" "$work/census-$mb.pak"
done

# Protocol 666: the same real levels as quakespasm records them in its
# default protocol. For these levels its 666 stream is the protocol-15 stream
# with the server-info's protocol number changed, so each input is turned
# into that, then stitched and timed like the rows above.
relabel_666() {
  python3 - "$1" "$2" <<'PY'
import sys
d = bytearray(open(sys.argv[1], 'rb').read())
p = d.index(b'\n') + 1 + 16           # the first block's first message
if d[p] == 8:                         # the version banner, a print
    p = d.index(0, p + 1) + 1
if d[p] != 11 or d[p + 1:p + 5] != (15).to_bytes(4, 'little'):
    sys.exit('no protocol-15 server-info at the start of ' + sys.argv[1])
d[p + 1:p + 5] = (666).to_bytes(4, 'little')
open(sys.argv[2], 'wb').write(d)
PY
}
inputs666=()
for input in "${inputs[@]}"; do
  relabel_666 "$input" "$work/$(basename "$input" .dem)-666.dem"
  inputs666+=("$work/$(basename "$input" .dem)-666.dem")
done
# Runs cat's copy and the tool's split of $demo in turn, $runs times each;
# prints the median wall time of each.
time_both() {
  : > "$work/cat.wall"; : > "$work/q.wall"
  for ((run = 1; run <= runs; run++)); do
    fresh; wall copy_demo "$demo" "$copy" >> "$work/cat.wall"
    fresh; wall split_demo "$demo" "$archive" >> "$work/q.wall"
  done
  echo "$(median < "$work/cat.wall") $(median < "$work/q.wall")"
}

rows666=()
for mb in $sizes666; do
  demo=$work/marathon666-$mb.dem
  copy=$work/copy666-$mb.dem
  archive=$work/pak666-$mb.pak
  stitch_and_warm "$mb" "${inputs666[@]}"
  rows666+=("$mb $bytes $(time_both) $runs")
  rm -f "$demo" "$copy" "$archive"
done
table666=$(
  echo "| demo (protocol 666) | size (bytes) | runs | cat wall (s) | quorlan wall (s) | time ratio |"
  echo "|---|---:|---:|---:|---:|---:|"
  for row in "${rows666[@]}"; do
    read -r mb bytes cw qw n <<< "$row"
    awk -v mb="$mb" -v b="$bytes" -v n="$n" -v cw="$cw" -v qw="$qw" 'BEGIN {
      printf "| %s MiB | %d | %d | %.3f | %.3f | %.1f x |\n", mb, b, n, cw, qw, qw / cw }'
  done
)

if [ ${#libcxx_rows[@]} -gt 0 ]; then
  table_libcxx=$(
    echo "| demo | size (bytes) | runs | g++ wall (s) | libc++ wall (s) | wall ratio | g++ cpu (s) | libc++ cpu (s) | cpu ratio | same archive | target |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"
    for row in "${libcxx_rows[@]}"; do
      read -r mb bytes n gw lw gc lc same <<< "$row"
      awk -v mb="$mb" -v b="$bytes" -v n="$n" -v gw="$gw" -v lw="$lw" -v gc="$gc" -v lc="$lc" -v same="$same" -v t="$libcxx_target" 'BEGIN {
        wr = lw / gw; cr = lc / gc
        verdict = (wr <= t && cr <= t ? "met" : "MISSED")
        printf "| %s MiB | %d | %d | %.3f | %.3f | %.2f x | %.2f | %.2f | %.2f x | %s | %s |\n", mb, b, n, gw, lw, wr, gc, lc, cr, same, verdict }'
    done
  )
else
  table_libcxx="The clang and libc++ build could not be made here (no clang or libc++, or the build failed): it was not timed in this run."
fi
# Mean bytes per block of a demo (its size over its blocks): what the
# tool does per block and per message weighs more on a demo of small blocks.
bytes_per_block() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at, blocks = data.index(b"\n") + 1, 0
while at + 16 <= len(data):
    at += 16 + struct.unpack_from("<I", data, at)[0]
    blocks += 1
print(round(len(data) / max(blocks, 1)))
PY
}

# Levels with FTE's extensions: generated (no real recording of this size
# exists), timed like the 666 rows: as vkQuake records them in play; with
# every FTE message and delta field; and the same levels in plain protocol
# 15, which tells the reader's cost on FTE's messages from the cost of the
# levels' smaller blocks.
rowsFte=()
for mb in $sizesFte; do
  for kind in vkquake every plain; do
    demo=$work/marathonfte-$kind-$mb.dem
    copy=$work/copyfte-$mb.dem
    archive=$work/pakfte-$mb.pak
    argument=$kind
    [ "$kind" = vkquake ] && argument=
    levelsFte=$("$demogen" fte "$demo" "$mb" $argument | awk '{ print $(NF - 1) }')
    bytes=$(stat -c %s "$demo")
    perBlock=$(bytes_per_block "$demo")
    copy_demo "$demo" "$copy"
    split_demo "$demo" "$archive"
    sync
    rowsFte+=("$kind $mb $bytes $levelsFte $perBlock $(time_both) $runs")
    rm -f "$demo" "$copy" "$archive"
  done
done
tableFte=$(
  echo "| demo (generated) | size (bytes) | levels | bytes per block | runs | cat wall (s) | quorlan wall (s) | time ratio |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  for row in "${rowsFte[@]}"; do
    read -r kind mb bytes levels perBlock cw qw n <<< "$row"
    case $kind in
      vkquake) label="FTE, as vkQuake records them" ;;
      every) label="FTE, every message and delta field" ;;
      *) label="the same levels in protocol 15" ;;
    esac
    awk -v label="$label" -v mb="$mb" -v b="$bytes" -v l="$levels" -v pb="$perBlock" -v n="$n" -v cw="$cw" -v qw="$qw" 'BEGIN {
      printf "| %s MiB, %s | %d | %d | %d | %d | %.3f | %.3f | %.1f x |\n", mb, label, b, l, pb, n, cw, qw, qw / cw }'
  done
)
# The FTE demo as vkQuake records it against protocol 15: the stitched real
# levels of the main table at the same size, and the same generated levels.
fteVerdict=$(
  stitchedRatio=
  for row in "${rows[@]}"; do
    read -r mb _ cw qw _ <<< "$row"
    [ "$mb" = "${sizesFte%% *}" ] && stitchedRatio=$(ratio "$qw" "$cw")
  done
  vk= plain=
  for row in "${rowsFte[@]}"; do
    read -r kind mb _ _ _ cw qw _ <<< "$row"
    [ "$mb" = "${sizesFte%% *}" ] || continue
    [ "$kind" = vkquake ] && vk=$(ratio "$qw" "$cw")
    [ "$kind" = plain ] && plain=$(ratio "$qw" "$cw")
  done
  awk -v mb="${sizesFte%% *}" -v vk="$vk" -v plain="$plain" -v st="$stitchedRatio" -v pb="$(bytes_per_block "${inputs[0]}")" -v first="$(basename "${inputs[0]}")" 'BEGIN {
    printf "At %s MiB the FTE demo as vkQuake records it converts at %.1f x cat: %.2f times the ratio of the same levels in protocol 15 (%.1f x)", mb, vk, vk / plain, plain
    if (st != "") printf ", and %.2f times that of the stitched real protocol-15 levels above (%.1f x, whose blocks are larger: %d bytes each in %s)", vk / st, st, pb, first
    print "." }'
)

# Value of key in a census line.
field() { tr ' ' '\n' <<< "$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }

table=$(
  echo "| demo | size (bytes) | levels | runs | cat wall (s) | quorlan wall (s) | time ratio | cat cpu (s) | quorlan cpu (s) | cpu ratio | peak RSS (MiB) | memory ratio | desktop program: peak RSS (MiB) | memory ratio | targets |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
  for i in "${!rows[@]}"; do
    read -r mb bytes cat_wall q_wall cat_cpu q_cpu q_rss n_runs <<< "${rows[$i]}"
    levels=$(field "${census_lines[$i]}" levels)
    whole=$(field "${census_lines[$i]}" peak_rss)
    awk -v mb="$mb" -v b="$bytes" -v l="$levels" -v n="$n_runs" -v cw="$cat_wall" -v qw="$q_wall" \
        -v cc="$cat_cpu" -v qc="$q_cpu" -v r="$q_rss" -v w="$whole" -v tt="$time_target" -v mt="$memory_target" 'BEGIN {
      # GNU time counts processor time in hundredths: too coarse for cat on
      # a small demo to give a ratio.
      tr = qw / cw; cr = (cc >= 0.02) ? sprintf("%.1f x", qc / cc) : "-"; mr = r / b; wr = w / b
      verdict = (tr <= tt ? "time met" : "time MISSED") ", " (mr <= mt && wr <= mt ? "memory met" : "memory MISSED")
      printf "| %s MiB | %d | %d | %d | %.3f | %.3f | %.1f x | %.2f | %.2f | %s | %.0f | %.2f x | %.0f | %.2f x | %s |\n",
        mb, b, l, n, cw, qw, tr, cc, qc, cr, r / 1048576, mr, w / 1048576, wr, verdict }'
  done
)

# Whether the time ratio grows with the size: the largest demo's ratio against
# the smallest's, with a quarter's allowance for the noise of a shared machine.
growth=$(
  read -r _ _ cw1 qw1 _ <<< "${rows[0]}"
  read -r _ _ cw2 qw2 _ <<< "${rows[$(( ${#rows[@]} - 1 ))]}"
  awk -v a="$(ratio "$qw1" "$cw1")" -v b="$(ratio "$qw2" "$cw2")" 'BEGIN {
    printf "The time ratio is %.1f x on the smallest demo and %.1f x on the largest: ", a, b
    print (b <= a * 1.25 ? "it does not grow with the size (linear cost)." : "it GROWS with the size.") }'
)

steps=$(
  echo "| demo | list (s) | peak RSS after the list (MiB) | save (s) | peak RSS after the save (MiB) | memory ratio |"
  echo "|---|---:|---:|---:|---:|---:|"
  for i in "${!census_lines[@]}"; do
    entry=${census_lines[$i]}
    read -r mb _ <<< "${rows[$i]}"
    awk -v mb="$mb" -v b="$(field "$entry" demo_bytes)" -v l="$(field "$entry" list_s)" \
        -v lp="$(field "$entry" list_peak_rss)" -v s="$(field "$entry" save_s)" \
        -v p="$(field "$entry" peak_rss)" 'BEGIN {
      printf "| %s MiB | %.3f | %.0f | %.3f | %.0f | %.2f x |\n", mb, l, lp / 1048576, s, p / 1048576, p / b }'
  done
)

# Whether every size met both targets, for the notes.
all_met=yes
for i in "${!rows[@]}"; do
  read -r _ bytes cat_wall q_wall _ _ q_rss _ <<< "${rows[$i]}"
  whole=$(field "${census_lines[$i]}" peak_rss)
  awk -v cw="$cat_wall" -v qw="$q_wall" -v r="$q_rss" -v w="$whole" -v b="$bytes" -v tt="$time_target" -v mt="$memory_target" \
    'BEGIN { exit !(qw / cw <= tt && r / b <= mt && w / b <= mt) }' || all_met=no
done
if [ "$all_met" = yes ]; then
  verdict_text="Both targets are met at every size."
else
  verdict_text="Not every target is met at every size (see the table and the notes on time below)."
fi

# The 32-bit arithmetic, for the desktop program: its peak on the largest
# demo, measured on 64-bit, where every record is at least as large.
last=$(( ${#rows[@]} - 1 ))
arith=$(
  read -r _ b2 _ <<< "${rows[$last]}"
  awk -v b2="$b2" -v p2="$(field "${census_lines[$last]}" peak_rss)" -v d32="$demo32_mb" 'BEGIN {
    printf "- The desktop program holds the rows of the levels and no demo data between Open and Save, and converts at Save as the tool does, so its memory does not grow with the demo: on the largest demo measured (%d bytes) its peak resident memory is %.0f MiB on 64-bit (demo_census), %.2f bytes per demo byte, and the ratio falls as the demo grows.\n", b2, p2 / 1048576, p2 / b2
    printf "- A %d MB demo on 32-bit, whose records are no larger than on 64-bit: at most about the same %.0f MiB of the 2048 MiB a 32-bit process has: %s.\n", d32, p2 / 1048576, (p2 < 2147483648 ? "fits" : "DOES NOT FIT")
  }'
)

machine=$(
  echo "- Processor: $(lscpu | awk -F: '/Model name/ { sub(/^ +/, "", $2); print $2; exit }'), $(nproc) cores"
  echo "- Memory: $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "- System: $(uname -sr), $(g++ --version | head -1), $(clang++ --version 2>/dev/null | head -1) with libc++, $(cat --version | head -1)"
  echo "- Load average (1, 5, 15 minutes) at the start: $load_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg). Other work on the machine slows the wall times; the processor times are steadier."
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
)

measure_memory

mkdir -p "$(dirname "$doc")"
cat > "$doc" <<EOF
# Performance on marathon-sized demos

Measured with one command from a clean clone:

    bench/run-benchmark.sh

(BENCH_SIZES, BENCH_RUNS, QUORLAN_DATA and BENCH_DOC change the sizes, the
number of runs, the folder of the real demos and this file's path.)

The script builds Release into \`build-bench\`, stitches one-go demos of about
$(echo $sizes | sed 's/ /, /g') MiB from the real levels qfm_demo1.dem and
qfm_demo3.dem (levels repeated, with the time announcement and "reconnect\n"
between them) in a temporary folder, and for each size, on warm caches, runs
\`cat DEMO > COPY\` and \`quorlan split DEMO -o ARCHIVE -q\` in turn, $runs times
(demos under 100 MiB more often: $runs x 100 / size, at most $(( runs * 5 )) times; those the
libc++ build is timed on too at least $libcxx_runs times).
Before every timed run the previous run's COPY and ARCHIVE are removed and
the removal synced, outside the timing, so both programs write a new file, as
a user converting a demo does.
Every figure is the median of the runs of its size. Time ratio: quorlan's wall time
over cat's. Memory ratio: quorlan's peak resident set size (GNU time) over the
demo's size. Targets: time at most $time_target x cat, not growing with size;
peak memory at most $memory_target x the demo.

## Machine

$machine

## Result

$table

$growth

The same real levels in protocol 666, quakespasm's default (its 666 stream
of these levels is their protocol-15 stream with the server-info's protocol
number changed; the script makes them so), stitched and timed the same way:

$table666

## The clang and libc++ build

The same tool built with clang and libc++ (\`build-bench-libcxx\`:
\`CC=clang CXX=clang++\`, \`-stdlib=libc++\` to compile and link), the
compiler and standard library of the macOS, FreeBSD and WebAssembly builds,
timed in the same runs as the g++ build above: in every run each libc++ run
comes right after the g++ build's, so a busy moment of the machine falls on
both. Medians of the runs; ratios: the libc++ build's over the g++ build's.
Target: the libc++ build within 20 % of the g++ build (ratio at most
$libcxx_target). "same archive": both builds write the same bytes.

$table_libcxx

The file streams (core/byte_stream.cpp) reach the system through
\`std::filebuf\`, which they give a buffer of their own: 64 KiB for a file
read, a quarter of the pieces they read, so that libstdc++ still reads whole
pieces straight into the demo's memory; 1 MiB for a file written. Without
one, libc++ moves every byte through a call of its own (a read of a few
bytes, a write of one): on the 100 MiB demo, before the streams had that
buffer, the libc++ build took 10.1 s (4.6 s of processor time) against the g++
build's 0.32 s on a 2-core machine, 30 times as long; libstdc++ hands large
reads and writes to the system directly, buffer or not. With the buffer
libc++ reads and writes the file in pieces of the buffer's size, and still
copies every byte once more than libstdc++ does, between the file buffer
and the stream's memory, on the thread that reads ahead and on the one that
writes, beside the main thread's work. Each write call of the system has a
cost of its own: with a 64 KiB buffer for writing too, the libc++ build's
writer thread took half as long again as the g++ build's on the 100 MiB
demo, the main thread waited for it at each level's end, and the libc++
build took 1.34 times the g++ build's wall time (medians of 21 alternated
runs on this machine, 0.100 s against 0.075 s); with 1 MiB, 1.01 times
(0.083 s against 0.082 s). A build with clang and libstdc++ takes the g++
build's time, so the compiler is not the difference.

## Levels with FTE's extensions

Generated levels with FTE's extensions (\`demogen fte\`; no real recording
of this size exists), timed the same way: as vkQuake records them in play
(entities as replacement deltas in code 86, which also carries each frame's
time; stats as codes 3, 51 and 79; the delta fields vkQuake's server sends),
with every FTE message and delta field at random (\`demogen fte ... every\`),
and the same levels in plain protocol 15, as quakespasm would record them
(\`demogen fte ... plain\`):

$tableFte

$fteVerdict

Much of the tool's work is done once per block and once per message:
framing the block, making its record, sizing each message. So the ratio to
cat grows as the blocks get smaller, for protocol 15 as for FTE: the
generated levels' blocks hold about half the bytes of the stitched real
levels' (the bytes per block column); the demo with every FTE field has
blocks twice as large, but every field of its deltas to size, and converts
at about the ratio of the one as vkQuake records it (from run to run either
is the lower). The rest of the gap between FTE's levels and the same
levels in protocol 15 is in the messages: code 86 carries a list of entity
deltas whose number and bits vary from frame to frame, which the processor
predicts less well than it does protocol 15's plain entity updates, stepped
by one look-up per flag byte. Measured with demos made for the purpose
only: with the number of entities, their removals, their prediction info
and the bits of their deltas held fixed, the FTE levels are read in less
time than the same levels in protocol 15; each of these, left to vary at
random as the generator does, costs between a tenth and a sixth of the time.

## How the tool converts

\`quorlan split\` converts in one pass. Three threads share the work:

- One reads the file ahead, piece by piece, straight into pieces of the
  demo's memory pool (at most one piece of about 1 MiB ahead of the one in
  use).
- The main thread frames the blocks by their lengths and checks every
  message of them by the payload rules of the protocol in force (15, 666 or
  999, set by each server-info), two blocks side by side (measuring a
  message needs the one before it, so one block at a time leaves the
  processor waiting), and makes the block records. A block that holds a
  server-info or a version message is checked alone, under the protocol the
  blocks before it leave, and ends its batch. When a block starts a level,
  the level before it is complete: the main thread rewrites it and hands it
  over.
- The third writes the level handed over into the archive while reading goes
  on. Blocks that still lie where the file was read into the pool, each
  right behind the header the writer gives it, go to the system in one
  piece, straight from there; any other block is written as its header and
  its bytes as read, or message by message once it has been edited.

Once a level is written, the memory of everything read before it goes back
to the pool and is read into again. So the tool holds about two levels and
the pieces read ahead, whatever the demo's size: the memory ratio above falls
as the demo grows. When what it holds passes 32 MiB, it first waits for the
level being written and gives its memory back; a level still larger is not
held, but read again when it is written (see Peak memory whatever the demo
holds). Fresh memory is costly here (the kernel faults in and
clears every 4 KiB page it hands out), and memory used again costs nothing of
that. Whichever thread would wait prepares the pool's next piece meanwhile.

The desktop program lists a demo's levels when it opens it and keeps only
their rows (map, demo name, time), no demo data. Save converts the demo again
from its file, as \`quorlan split\` does, so its memory stays flat whatever
the demo's size. The table's "desktop program" columns give the peak of
\`build-bench/bench/demo_census\`, which converts as the desktop program
does: the levels listed, then the demo converted from its file into the
archive.

## The desktop program, step by step

Three runs per size of \`demo_census\`, each figure the median of the three
(list: reading the demo and taking its levels' rows, as Open does; save:
converting it again from its file into the archive, as Save does; peak RSS:
the process's peak resident memory after each step):

$steps

$verdict_text

Memory. The demo file is read straight into pieces of the pool, and a block
keeps its bytes right where they were read. A block's message records, 16
bytes each (next, previous and payload as 32-bit self-relative links,
length, code), are made from its bytes only when something asks for them:
the level finder for a block holding a server-info, the rewriting for one
holding a print, stuff text or centre print (a small share). Blocks are records in an arena of their own
(length, view angles, three links, where the block's bytes lie, whether the
block holds any text the rewriting looks at, and the protocol in force at
its start, packed in a byte, which its messages are measured by). A level
held is its bytes once plus about a third of that in block records.

Time. Most of the work is reading, since the rewriting looks only at the
blocks that hold a print, stuff text or centre print, a small share of them.
Writing is nearly all the kernel's work of taking the archive into the page
cache, which cat's copy also pays; the tool does it on its own thread, beside
the reading.

On a shared virtual machine the wall times of both
programs vary from run to run by a third and more, cat's most on the smaller
demos, where it takes a few hundredths of a second. The table gives medians
of interleaved runs for that reason.

The speed tricks that stay, each because this benchmark shows it pays,
and each behind the interface of the stream, the pool or the payload
check (the archives of the stitched demos, the real one-go recording and the
bundled sample were compared byte for byte with those of the earlier
design):

- One pass: each level is rewritten and written as soon as the next one
  starts, on a thread of its own, and the memory of what was read before it
  is used again. A failed read is reported before a level that cannot be
  taken or named, and that before a failed save; after a failure no
  temporary file is left and an existing archive is untouched.
- Storage: blocks are kept as their file bytes, with no message records
  (about 3.9 bytes of records per demo byte otherwise); the records are made
  on demand.
- Reading: the file is read straight into the pool's pieces, so the bytes are
  copied once, by the system; a thread reads ahead while the other works.
  Blocks lying whole in the bytes at hand (nearly all) are framed and checked
  in batches, two side by side (without it, checking takes about twice the
  processor time); a block that the file cuts short, that holds a malformed
  message or an over-long text is read message by message, by the same
  payload rules, which also gives the exact offset of a failure.
  Entity-update sizes come from tables built at compile time for each
  width of coordinates and angles, and so do those of FTE's entity deltas
  (for a delta with no field sized by bytes of its own, four look-ups from
  its first four bytes, with no branch on how many of them are its bits,
  and one for a delta of one byte of bits; that count varies from delta to
  delta, and a branch on each of its bytes was often mispredicted); the two side-by-side blocks step over
  plain entity updates (flags ending with their first two bytes) by one
  lookup per flag byte, whose tables mark every other message. (Reading one byte of every 64 ahead of
  the framing, to warm the processor's cache, was measured slower and is
  gone.)
- Memory: whichever thread waits prepares the pool's next piece; the pool
  takes its own piece when none is ready and never waits. The block records
  of a batch are taken in one piece.
- Rewriting: one walk over a level's blocks takes each block with a text
  through dropping its grenade notices, chaining its reconnect and taking its
  announced time, and passes over every block the reader marked as holding no
  print, stuff text or centre print. Naming a level whose map came before
  starts from the suffix the last such name took.
- Writing: runs of blocks that still lie where the file was read into the
  pool, each right behind the header the writer would give it (the pool
  tells which buffer holds a block; the header bytes are compared), go out
  in one piece with no copy: without it, copying them into the stream's
  buffer cost about 8 % of the wall time and 7 % of the processor time on
  the 500 MiB demo. Any other block is written as its header and its bytes
  as read, or message by message once it has been edited.

## Peak memory whatever the demo holds

A level whose blocks take more than 32 MiB of memory (counting the message
records its blocks with a print, stuff text or centre print get when it is
rewritten, up to 17 bytes for each of their bytes) is not held: its blocks
go as they are read, and the level is read again from the demo's
file when it is written (or, for a demo read from a pipe, from a spool in
the system's temporary folder its blocks were written to as read), a window
of 4 MiB at a time, rewritten window by window. An archive that goes out
front to back (\`-o -\`, a pipe or a device) is held until it passes the
same 32 MiB, then spooled to a temporary file and sent once complete. Peak
resident memory (GNU time), the median of $memory_runs runs of each case;
the archive of every case is compared with the one the same demo gives
converted from its file to a file. Target: under $memory_peak_target MiB.
Memory that a temporary folder on tmpfs takes is not in these figures: the
spools are files there, held in memory.

$table_memory

## 32-bit build: a 300 MB demo in 2 GiB

The 32-bit Windows build cannot run on these machines (their kernel runs no
32-bit code), so the check rests on what the 64-bit run measures:

$arith

$check32
EOF

echo
echo "$table"
echo
echo "run-benchmark: wrote $doc" >&2

if [ "${BENCH_WEB:-1}" != 0 ]; then
  "$repo/bench/web-benchmark.sh" --update "$doc"
fi
