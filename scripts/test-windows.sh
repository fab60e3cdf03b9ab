#!/usr/bin/env bash
# Cross-builds the Windows layer with mingw-w64 (warnings as errors) and runs its tests under Wine.
# The Wine prefix lives in the build folder; one Wine server is kept for the whole run (starting
# one per test program costs seconds each) and shut down at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/fetch-brotli-source.sh build/third_party/brotli
cmake --preset windows
cmake --build --preset windows -j 2

export WINEPREFIX="$PWD/build/windows/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No display is needed, and neither Wine's .NET nor its HTML engine: declining them keeps the
# prefix small and its creation quick.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
# Wine's background services start here and keep the streams they were given: not the caller's.
/usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1

# Wine itself now and then fails to start a test program (seen once in a clean run: a test
# failing in 10 ms with no output of its own); a real failure fails the second run too.
ctest --preset windows -j 2 --repeat until-pass:2
