#!/usr/bin/env bash
# Measures the web page's conversion against the command-line tool's on
# stitched one-go demos (default 100 and 200 MiB) and prints the section
# "## The web page" of docs/performance.md: for each size the median wall
# time of `quorlan split`, of the WebAssembly build in node and of the page
# in Chromium (from choosing the file to the archive offered), and the wasm
# heap's peak, which must stay under 64 MiB. bench/run-benchmark.sh runs it
# and puts its section into docs/performance.md; run alone, --update DOC puts
# it there in place of the section that is there.
#   bench/web-benchmark.sh [--update DOC]
# Settings (environment): BENCH_WEB_SIZES (default "100 200"), BENCH_WEB_RUNS
# (default 3), QUORLAN_DATA.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=${QUORLAN_DATA:-$repo/../shared/data}
sizes=${BENCH_WEB_SIZES:-100 200}
runs=${BENCH_WEB_RUNS:-3}
build=$repo/build-bench
update=
[ "${1:-}" = --update ] && update=${2:?usage: bench/web-benchmark.sh [--update DOC]}

echo "web-benchmark: building the tool into $build and the page into $build/web" >&2
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target quorlan demogen >/dev/null
"$repo/tools/build-web.sh" "$build/web" >/dev/null
(cd "$repo/tests/web" && [ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund >/dev/null)

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorlan-web-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

rows=()
for mb in $sizes; do
  demo=$work/marathon-$mb.dem
  "$build/tools/demogen/demogen" stitch "$demo" "$mb" "$data/qfm_demo1.dem" "$data/qfm_demo3.dem" >&2
  : > "$work/tool"; : > "$work/node"; : > "$work/chromium"; : > "$work/heap"; : > "$work/used"
  "$build/cli/quorlan" split "$demo" -o "$work/pak0.pak" -q >/dev/null  # warms the caches
  for ((run = 1; run <= runs; run++)); do
    rm -f "$work/pak0.pak"; sync
    start=$EPOCHREALTIME
    "$build/cli/quorlan" split "$demo" -o "$work/pak0.pak" -q >/dev/null
    echo "$start $EPOCHREALTIME" | awk '{ printf "%.4f\n", $2 - $1 }' >> "$work/tool"
    line=$(node "$repo/bench/web-bench.js" "$demo" "$build/web/site" "$build/web/quorlan-core.js")
    for key in node chromium; do
      tr ' ' '\n' <<<"$line" | awk -F= -v k="${key}_s" '$1 == k { print $2 }' >> "$work/$key"
      tr ' ' '\n' <<<"$line" | awk -F= -v k="${key}_heap" '$1 == k { print $2 }' >> "$work/heap"
      tr ' ' '\n' <<<"$line" | awk -F= -v k="${key}_used" '$1 == k { print $2 }' >> "$work/used"
    done
  done
  rows+=("$mb $(stat -c %s "$demo") $(median < "$work/tool") $(median < "$work/node") $(median < "$work/chromium") $(sort -g "$work/heap" | tail -n 1) $(sort -g "$work/used" | tail -n 1)")
  rm -f "$demo" "$work/pak0.pak"
done

section=$(
  echo "## The web page"
  echo
  echo "Measured by \`bench/web-benchmark.sh\` (which \`bench/run-benchmark.sh\` runs):"
  echo "the page's conversion of stitched demos of $(echo $sizes | sed 's/ /, /g') MiB against"
  echo "\`quorlan split\`'s, each the median of $runs runs: the WebAssembly build in node"
  echo "(Node.js $(node --version), through the page's own conversion glue, reading the"
  echo "file slice by slice) and the page in $(/usr/bin/chromium --version 2>/dev/null | head -1 | sed 's/ built on.*//')"
  echo "(opened from its file, from choosing the demo to pak0.pak offered, as the page itself clocks it). Wasm"
  echo "memory: the largest of all those runs, as the browser gives it to the module"
  echo "(it starts at 8 MiB, grows in steps and never shrinks, so its size at the"
  echo "end is its peak; its limit is 64 MiB), and the top of what the module used"
  echo "of it (data, stack and heap; its allocator gives nothing back, so this is"
  echo "its peak too). $(date -u '+%Y-%m-%d %H:%M UTC'),"
  echo "commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown), the machine above; load average (1, 5,"
  echo "15 minutes) at the start $load_start, at the end $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| demo | size (bytes) | quorlan wall (s) | wasm in node (s) | node / tool | page in Chromium (s) | Chromium / tool | wasm memory peak (MiB) | used of it (MiB) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for row in "${rows[@]}"; do
    read -r mb bytes tool node page heap used <<< "$row"
    awk -v mb="$mb" -v b="$bytes" -v t="$tool" -v n="$node" -v p="$page" -v h="$heap" -v u="$used" 'BEGIN {
      printf "| %s MiB | %d | %.3f | %.3f | %.1f x | %.3f | %.1f x | %.1f%s | %.1f |\n", mb, b, t, n, n / t, p, p / t, h / 1048576, (h <= 67108864 ? "" : " (OVER 64)"), u / 1048576 }'
  done
)

if [ -n "$update" ]; then
  # Replaces the section (up to the next "## " heading) or appends it.
  python3 - "$update" "$section" <<'PY'
import re, sys
path, section = sys.argv[1], sys.argv[2].rstrip('\n') + '\n'
text = open(path).read()
match = re.search(r'^## The web page\n.*?(?=^## |\Z)', text, re.S | re.M)
if match:
    rest = text[match.end():]
    text = text[:match.start()] + section + ('\n' + rest if rest else '')
else:
    text = text.rstrip('\n') + '\n\n' + section
open(path, 'w').write(text)
PY
  echo "web-benchmark: wrote the section into $update" >&2
else
  echo "$section"
fi
