#!/usr/bin/env bash
# Builds the web page: the conversion core compiled to WebAssembly with
# Debian's emscripten, and the static site around it, into BUILDDIR/site
# (default build/web/site). Installs emscripten when it is missing.
#   tools/build-web.sh [BUILDDIR]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/web}

"$repo/tools/setup.sh" web

# Debian's emscripten runs its JavaScript tools with the node it finds, and
# they need acorn from Debian's node modules, which a Node.js not built by
# Debian does not look in by itself. Its system libraries come prebuilt (a
# frozen cache), so no cache of our own is needed.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

emcmake cmake -S "$repo" -B "$build" -DQUORLAN_WEB=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2
echo "build-web: the page is in $build/site"
