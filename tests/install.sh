#!/usr/bin/env bash
# Installs a build into a fresh prefix, as the README's install step does,
# and checks what lands there: the tool runs from the prefix, and its manual
# page is found by man and renders without warnings.
#   tests/install.sh BUILDDIR VERSION        (ctest runs it as "install")
set -uo pipefail
build=$1
version=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(mktemp -d /tmp/quorlan-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

passed=0
failed=0
# Records one check: "ok" or the reason it failed.
check() {
    if [ "$2" = ok ]; then
        passed=$((passed + 1)); echo "PASS $1"
    else
        failed=$((failed + 1)); echo "FAIL $1: $2"
    fi
}

if cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
    check "cmake --install" ok
else
    check "cmake --install" "$(tail -5 "$prefix.log")"
fi
rm -f "$prefix.log"

tool=$prefix/bin/quorlan
page=$prefix/share/man/man1/quorlan.1
shown=$("$tool" --version 2>&1)
[ "$shown" = "quorlan $version" ] && check "bin/quorlan --version" ok ||
    check "bin/quorlan --version" "printed '$shown'"
listed=$(cd "$prefix" && "$tool" list "$repo/samples/quorlan-sample.dem" 2>&1)
[[ $listed == "Map   Demo name"* ]] && check "bin/quorlan list runs from the prefix" ok ||
    check "bin/quorlan list runs from the prefix" "printed '$listed'"

[ -f "$page" ] && check "share/man/man1/quorlan.1 installed" ok ||
    check "share/man/man1/quorlan.1 installed" "missing"

# Rendered with every warning on: a roff mistake shows on standard error.
export MANWIDTH=80 LC_ALL=C.UTF-8
rendered=$(man --warnings -l "$page" 2>"$prefix/warnings")
if [ -s "$prefix/warnings" ]; then
    check "man -l renders without warnings" "$(head -3 "$prefix/warnings")"
else
    check "man -l renders without warnings" ok
fi
missing=""
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES; do
    grep -q "^$heading\$" <<<"$rendered" || missing+=" $heading"
done
[ -z "$missing" ] && check "manual page sections" ok || check "manual page sections" "missing:$missing"
grep -q "Quorlan $version" <<<"$rendered" && check "manual page names version $version" ok ||
    check "manual page names version $version" "not found in the footer"

# man finds the page by name once the prefix's bin is on the PATH, as after
# the README's step.
found=$(env -u MANPATH PATH="$prefix/bin:$PATH" man -w quorlan 2>&1)
[ "$found" = "$page" ] && check "man quorlan finds the installed page" ok ||
    check "man quorlan finds the installed page" "man -w gave '$found'"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
