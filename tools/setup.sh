#!/usr/bin/env bash
# Installs the Debian packages that a part of the project needs, and only
# those that are missing. Usage: tools/setup.sh core|test|windows|package|web|all
#   core     compiler and CMake (the command-line tool)
#   test     + GoogleTest, clang with libFuzzer and the sanitizers, GNU time,
#            man and file (the install and package checks), libc++ and
#            GoogleTest's sources (the clang and libc++ build, tests/libcxx.sh)
#   windows  + mingw-w64 cross compilers, Wine (64-bit only), Xvfb
#   package  + mingw-w64 cross compilers, Python (tools/package.sh)
#   web      + emscripten (the web page), Chromium and npm (its tests, which
#            fetch playwright-core with npm); installed without recommends
set -euo pipefail

core=(g++ cmake make)
test=(libgtest-dev libgmock-dev clang libclang-rt-14-dev time python3 man-db groff-base file
  libc++-dev libc++abi-dev googletest)
mingw=(mingw-w64 g++-mingw-w64-i686 g++-mingw-w64-x86-64)
windows=("${mingw[@]}" wine wine64 fonts-wine xvfb)
package=("${mingw[@]}" python3)
web=(emscripten nodejs chromium)
# npm comes with some builds of Node.js (NodeSource's), whose nodejs package
# Debian's npm package does not go with: it is wanted only when the command
# is missing.
command -v npm >/dev/null || web+=(npm)

case "${1:-core}" in
  core) wanted=("${core[@]}") ;;
  test) wanted=("${core[@]}" "${test[@]}") ;;
  windows) wanted=("${core[@]}" "${windows[@]}") ;;
  package) wanted=("${core[@]}" "${package[@]}") ;;
  web) wanted=("${core[@]}" "${web[@]}") ;;
  all) wanted=("${core[@]}" "${test[@]}" "${windows[@]}" "${web[@]}") ;;
  *) echo "usage: tools/setup.sh core|test|windows|package|web|all" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# The web group's packages come without their recommendations (Chromium's
# pull in much that a headless test never uses); the others with them.
plain=() lean=()
for package in "${missing[@]}"; do
  if [[ " ${web[*]} " == *" $package "* ]]; then lean+=("$package"); else plain+=("$package"); fi
done

# wine32 must never come along: on machines whose kernel runs no 32-bit code
# it makes every wine command fail.
echo "setup: installing ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
$sudo apt-get update -qq >&2
if [ ${#plain[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${plain[@]}" wine32- >&2
fi
if [ ${#lean[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${lean[@]}" >&2
fi
