#!/usr/bin/env bash
# Builds the release packages with tools/package.sh and checks what is in
# them: every named file and nothing else, the file types and architectures,
# the subsystems and large-address awareness of the Windows programs, a Linux
# tool that needs no shared library beyond glibc and runs, its manual page,
# the Windows readme's line ends, and the web page's static site: its files
# only, the wasm inside its script, the icons at their sizes, the manifest
# naming them, the service worker keeping every file of the site, no address
# of another site.
#
#   tests/package.sh [BUILDDIR]    (default: build; its Linux tool and the
#                                   Windows builds BUILDDIR/win32 and win64
#                                   are reused when up to date)
#
# Prints "N passed, N failed" last and exits non-zero on any failure.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
source "$repo/tests/support/pe_problems.sh"
source "$repo/tests/support/checks.sh"

mkdir -p "$build"
log=$(cd "$build" && pwd)/package.log
if ! "$repo/tools/package.sh" "$build" >"$log" 2>&1; then
    tail -20 "$log"
    result "tools/package.sh" "failed, see $log"
    echo "$passed passed, $failed failed"
    exit 1
fi
result "tools/package.sh" ok

# The version the tool prints names both packages.
version=$("$build/cli/quorlan" --version | sed -n 's/^quorlan //p')
zip=$repo/dist/quorlan-$version-windows.zip
tarball=$repo/dist/quorlan-$version-linux-x86_64.tar.gz
webzip=$repo/dist/quorlan-$version-web.zip
problems=""
[ -n "$version" ] || problems+=" quorlan --version printed no version;"
[ -f "$zip" ] || problems+=" no $zip;"
[ -f "$tarball" ] || problems+=" no $tarball;"
[ -f "$webzip" ] || problems+=" no $webzip;"
verdict "packages named for version $version" "$problems"

work=$(mktemp -d /tmp/quorlan-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

# ---------------------------------------------------------------- Windows

windows=quorlan-$version-windows
listed=$(python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip" 2>&1)
expected="$windows/
$windows/README.txt
$windows/quorlan-gui.exe
$windows/x64/
$windows/x64/quorlan.exe
$windows/x86/
$windows/x86/quorlan.exe"
[ "$listed" = "$expected" ] && result "zip holds the named files and nothing else" ok ||
    result "zip holds the named files and nothing else" "it holds: $(tr '\n' ' ' <<<"$listed")"
python3 -m zipfile -e "$zip" "$work/zip" || result "zip extracts" "python3 -m zipfile -e failed"

# Checks one Windows program: its type as file(1) sees it and its PE header.
check_exe() {
    local name=$1 type=$2 machine=$3 magic=$4 subsystem=$5 exe=$work/zip/$windows/$1 problems=""
    if [ -f "$exe" ]; then
        local seen
        seen=$(file -b "$exe")
        [[ $seen == "$type"* ]] || problems+=" file(1) says '$seen';"
        problems+=$(pe_problems "$exe" "$machine" "$magic" "$subsystem")
    else
        problems=" missing"
    fi
    verdict "$name: $type${6:+, $6}" "$problems"
}
check_exe quorlan-gui.exe "PE32 executable (GUI) Intel 80386" 014c 010b 2 "large-address-aware"
check_exe x86/quorlan.exe "PE32 executable (console) Intel 80386" 014c 010b 3 "large-address-aware"
check_exe x64/quorlan.exe "PE32+ executable (console) x86-64" 8664 020b 3

readme=$work/zip/$windows/README.txt
problems=""
if [ -f "$readme" ]; then
    [ "$(grep -c $'\r$' "$readme")" = "$(wc -l <"$readme")" ] || problems+=" not every line ends in CR LF;"
    grep -q "^Quorlan $version for Windows"$'\r$' "$readme" || problems+=" no title with version $version;"
    grep -q "@VERSION@" "$readme" && problems+=" @VERSION@ left in;"
    for text in quorlan-gui.exe 'x64\quorlan.exe' 'x86\quorlan.exe' pak0.pak id1 playdemo; do
        grep -qF "$text" "$readme" || problems+=" no mention of $text;"
    done
else
    problems=" missing"
fi
verdict "README.txt: CR LF line ends, version, programs, where pak0.pak goes" "$problems"

# ---------------------------------------------------------------- Linux

linux=quorlan-$version-linux-x86_64
listed=$(tar -tzf "$tarball" 2>&1 | sort)
expected="$linux/
$linux/bin/
$linux/bin/quorlan
$linux/share/
$linux/share/man/
$linux/share/man/man1/
$linux/share/man/man1/quorlan.1"
[ "$listed" = "$expected" ] && result "tarball holds the named files and nothing else" ok ||
    result "tarball holds the named files and nothing else" "it holds: $(tr '\n' ' ' <<<"$listed")"
mkdir -p "$work/tar"
tar -C "$work/tar" -xzf "$tarball" || result "tarball extracts" "tar failed"

tool=$work/tar/$linux/bin/quorlan
problems=""
if [ -x "$tool" ]; then
    seen=$(file -b "$tool")
    [[ $seen == "ELF 64-bit LSB "*", x86-64, "* ]] || problems+=" file(1) says '$seen';"
    for library in $(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        case $library in
            libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2 | libpthread.so.0 | libdl.so.2 | librt.so.1) ;;
            *) problems+=" needs $library;" ;;
        esac
    done
    [ "$("$tool" --version)" = "quorlan $version" ] || problems+=" --version printed '$("$tool" --version 2>&1)';"
    [ "$("$tool" list "$repo/samples/quorlan-sample.dem" 2>&1)" = \
        "$("$build/cli/quorlan" list "$repo/samples/quorlan-sample.dem" 2>&1)" ] ||
        problems+=" its list of the sample differs from the build's;"
else
    problems=" missing"
fi
verdict "bin/quorlan: ELF x86-64, glibc its only shared library, runs" "$problems"

page=$work/tar/$linux/share/man/man1/quorlan.1
problems=""
if [ -f "$page" ]; then
    rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>"$work/man-warnings")
    [ -s "$work/man-warnings" ] && problems+=" warnings: $(head -3 "$work/man-warnings");"
    grep -q "^QUORLAN(1)" <<<"$rendered" || problems+=" no QUORLAN(1) header;"
    grep -q "Quorlan $version" <<<"$rendered" || problems+=" no version $version;"
else
    problems=" missing"
fi
verdict "share/man/man1/quorlan.1 renders without warnings" "$problems"

# ---------------------------------------------------------------- web

web=quorlan-$version-web
listed=$(python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$webzip" 2>&1)
expected="$web/
$web/icon-192.png
$web/icon-32.png
$web/icon-512.png
$web/index.html
$web/manifest.webmanifest
$web/quorlan-page.js
$web/quorlan-sw.js
$web/quorlan-worker.js
$web/quorlan.css"
[ "$listed" = "$expected" ] && result "web zip holds the named files and nothing else" ok ||
    result "web zip holds the named files and nothing else" "it holds: $(tr '\n' ' ' <<<"$listed")"
python3 -m zipfile -e "$webzip" "$work/web" || result "web zip extracts" "python3 -m zipfile -e failed"

site=$work/web/$web
problems=""
if [ -f "$site/index.html" ]; then
    for file in quorlan.css quorlan-worker.js quorlan-page.js; do
        grep -q "\"$file\"" "$site/index.html" || problems+=" index.html does not load $file;"
    done
    grep -q "^function quorlanWorkerMain() {" "$site/quorlan-worker.js" || problems+=" quorlan-worker.js defines no quorlanWorkerMain;"
    grep -q "data:application/octet-stream;base64,AGFzbQ" "$site/quorlan-worker.js" ||
        problems+=" no wasm embedded in quorlan-worker.js;"
    addresses=$(grep -ohE "https?://[^\"' )]*" "$site"/* | sort -u | tr '\n' ' ')
    [ -z "$addresses" ] || problems+=" addresses of other sites: $addresses;"
else
    problems=" missing"
fi
verdict "web site: index.html loads its three scripts and styles, the wasm embedded, no other site named" "$problems"

problems=$(python3 - "$site" <<'PY'
import json, re, struct, sys
from pathlib import Path
site = Path(sys.argv[1])
problems = []
for size in (32, 192, 512):
    png = (site / f"icon-{size}.png").read_bytes()
    if png[:8] != b"\x89PNG\r\n\x1a\n" or struct.unpack(">II", png[16:24]) != (size, size):
        problems.append(f"icon-{size}.png is not a {size} x {size} PNG")
manifest = json.loads((site / "manifest.webmanifest").read_text())
icons = sorted(icon["src"] for icon in manifest.get("icons", []))
if icons != ["icon-192.png", "icon-32.png", "icon-512.png"]:
    problems.append(f"the manifest names the icons {icons}")
kept = re.search(r"kSiteFiles = \[([^\]]*)\]", (site / "quorlan-sw.js").read_text())
kept = set(re.findall(r"'([^']+)'", kept.group(1))) if kept else set()
files = {path.name for path in site.iterdir()} - {"quorlan-sw.js"}
if files - kept:
    problems.append(f"the service worker does not keep {sorted(files - kept)}")
if kept - files - {"./"}:
    problems.append(f"the service worker keeps files the site lacks: {sorted(kept - files - {'./'})}")
print("".join(f" {problem};" for problem in problems))
PY
)
verdict "web site: icons at 32, 192 and 512 px, the manifest names them, the service worker keeps every file" "$problems"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
