#!/usr/bin/env bash
# Measures the web page's conversion against the command-line tool's on
# stitched one-go demos (default 100 and 500 MiB) and prints the section
# "## The web page" of docs/performance.md: for each size the median wall
# time of `quorlan split`, of the WebAssembly build in node and of the page
# in Chromium (from choosing the file to the download offered), served from
# a local host (the archive in the origin's private file system) and opened
# from its file (the archive in memory), with how far the resident memory of
# Chromium's processes grew meanwhile (the browser process, the renderers,
# which hold the page's worker, and all of them), and the wasm heap's peak,
# which must stay under 64 MiB. Targets: the served page at most 3 x the
# tool, and all of Chromium's processes growing by less than 200 MiB on the
# 500 MiB demo where the archive goes to the private file system.
# bench/run-benchmark.sh runs it and puts its section into
# docs/performance.md; run alone, --update DOC puts it there in place of the
# section that is there.
#   bench/web-benchmark.sh [--update DOC]
# Settings (environment): BENCH_WEB_SIZES (default "100 500"), BENCH_WEB_RUNS
# (default 3), QUORLAN_DATA.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=${QUORLAN_DATA:-$repo/../shared/data}
sizes=${BENCH_WEB_SIZES:-100 500}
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

# The value of key in a line of bench/web-bench.js.
field() {
  tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'
}

rows=()
for mb in $sizes; do
  demo=$work/marathon-$mb.dem
  "$build/tools/demogen/demogen" stitch "$demo" "$mb" "$data/qfm_demo1.dem" "$data/qfm_demo3.dem" >&2
  rm -f "$work"/m.*
  "$build/cli/quorlan" split "$demo" -o "$work/pak0.pak" -q >/dev/null  # warms the caches
  for ((run = 1; run <= runs; run++)); do
    rm -f "$work/pak0.pak"; sync
    start=$EPOCHREALTIME
    "$build/cli/quorlan" split "$demo" -o "$work/pak0.pak" -q >/dev/null
    echo "$start $EPOCHREALTIME" | awk '{ printf "%.4f\n", $2 - $1 }' >> "$work/m.tool"
    for where in http file; do
      line=$(node "$repo/bench/web-bench.js" "$demo" "$build/web/site" "$build/web/quorlan-core.js" "$where")
      [ "$where" = http ] && field "$line" node_s >> "$work/m.node"
      field "$line" chromium_s >> "$work/m.$where.s"
      for key in storage browser_grew renderer_grew total_grew; do field "$line" "$key" >> "$work/m.$where.$key"; done
      for key in node_heap chromium_heap; do field "$line" "$key" >> "$work/m.heap"; done
      for key in node_used chromium_used; do field "$line" "$key" >> "$work/m.used"; done
    done
  done
  row="$mb $(stat -c %s "$demo") $(median < "$work/m.tool") $(median < "$work/m.node")"
  for where in http file; do
    row+=" $(median < "$work/m.$where.s") $(sort -u "$work/m.$where.storage" | paste -sd/)"
    for key in browser_grew renderer_grew total_grew; do row+=" $(sort -g "$work/m.$where.$key" | tail -n 1)"; done
  done
  rows+=("$row $(sort -g "$work/m.heap" | tail -n 1) $(sort -g "$work/m.used" | tail -n 1)")
  rm -f "$demo" "$work/pak0.pak"
done

section=$(
  echo "## The web page"
  echo
  echo "Measured by \`bench/web-benchmark.sh\` (which \`bench/run-benchmark.sh\` runs):"
  echo "the page's conversion of stitched demos of $(echo $sizes | sed 's/ /, /g') MiB against"
  echo "\`quorlan split\`'s (single-threaded, as it is today), each time the median of $runs runs:"
  echo "the WebAssembly build in node (Node.js $(node --version), through the page's own"
  echo "conversion glue, reading the file slice by slice) and the page in"
  echo "$(/usr/bin/chromium --version 2>/dev/null | head -1 | sed 's/ built on.*//'), from choosing the demo to the download"
  echo "offered, as the page itself clocks it, in a browser with a profile on disk as a"
  echo "user's is: served from a local host, where the page writes the archive into the"
  echo "origin's private file system (storage \"disk\"), and opened from its file, where"
  echo "it has none and keeps the archive in memory (\"memory\"). Memory: how far the"
  echo "resident memory of Chromium's processes grew over what they held just before the"
  echo "demo was chosen (sampled every 20 ms from /proc; the largest growth of the runs),"
  echo "for the browser process, the renderers (the page's renderer holds its worker"
  echo "too) and all of them together. Wasm memory: the largest of all runs, as the"
  echo "browser gives it to the module (it starts at 8 MiB, grows in steps and never"
  echo "shrinks; its limit is 64 MiB), and the top of what the module used of it."
  echo "Targets: the served page at most 3 x the tool; Chromium's processes together"
  echo "growing by less than 200 MiB on the 500 MiB demo with the archive on disk."
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown),"
  echo "$(nproc) cores; load average (1, 5, 15 minutes) at the start $load_start, at the end $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| demo | size (bytes) | quorlan wall (s) | wasm in node (s) | node / tool | page served (s) | served / tool | storage | browser process grew (MiB) | renderers grew (MiB) | all grew (MiB) | page from its file (s) | file / tool | storage | browser process grew (MiB) | renderers grew (MiB) | all grew (MiB) | wasm memory peak (MiB) | used of it (MiB) | targets |"
  echo "|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---|"
  for row in "${rows[@]}"; do
    read -r mb bytes tool node served sstore sbrowser srender stotal local lstore lbrowser lrender ltotal heap used <<< "$row"
    awk -v mb="$mb" -v b="$bytes" -v t="$tool" -v n="$node" -v p="$served" -v ps="$sstore" -v pb="$sbrowser" \
        -v pr="$srender" -v pt="$stotal" -v f="$local" -v fs="$lstore" -v fb="$lbrowser" -v fr="$lrender" \
        -v ft="$ltotal" -v h="$heap" -v u="$used" 'BEGIN {
      m = 1048576
      time = p / t <= 3 ? "time met" : "time missed"
      memory = ps != "disk" ? "memory: no private file system" : (mb < 500 ? "" : (pt / m < 200 ? ", memory met" : ", memory missed"))
      printf "| %s MiB | %d | %.3f | %.3f | %.1f x | %.3f | %.1f x | %s | %.0f | %.0f | %.0f | %.3f | %.1f x | %s | %.0f | %.0f | %.0f | %.1f%s | %.1f | %s%s |\n",
        mb, b, t, n, n / t, p, p / t, ps, pb / m, pr / m, pt / m, f, f / t, fs, fb / m, fr / m, ft / m,
        h / m, (h <= 67108864 ? "" : " (OVER 64)"), u / m, time, memory }'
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
