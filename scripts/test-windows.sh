#!/usr/bin/env bash
# Cross-builds the Windows layer with mingw-w64 (warnings as errors) and runs its tests under Wine;
# then builds the installer (build/windows/Corvane-1.0.0-setup.exe) and checks it under Wine. The
# suites that make windows (corvane.exe itself among them) run under xvfb-run.
# The Wine prefix lives in the build folder; one Wine server is kept for the whole run (starting
# one per test program costs seconds each) and shut down at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/fetch-brotli-source.sh build/third_party/brotli
# The Windows program's WebView2 SDK, from NuGet through `dotnet`. CI needs it; elsewhere a
# machine without `dotnet` builds and tests everything but corvane.exe (the script says so).
webview2=ON
if ! ./scripts/restore-webview2-sdk.sh; then
  [ -z "${CI:-}" ] || exit 1
  webview2=OFF
fi
cmake --preset windows -DCORVANE_REQUIRE_WEBVIEW2=$webview2
cmake --build --preset windows -j 2

export WINEPREFIX="$PWD/build/windows/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# Neither Wine's .NET nor its HTML engine is needed: declining them keeps the prefix small and its
# creation quick. The suites below need no display; those that make windows run further down.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
# Wine's background services start here and keep the streams they were given: not the caller's.
/usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
# The engine service's suite registers services, and Wine's service manager starts none during a
# prefix's first session: the prefix is booted again first.
wineserver -k || true
wineserver -w || true
wineserver -p
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1

# Wine itself now and then fails to start a test program (seen once in a clean run: a test
# failing in 10 ms with no output of its own); a real failure fails the second run too.
ctest --preset windows -j 2 --repeat until-pass:2
wineserver -k || true
wineserver -w || true
# Wine makes windows only with a display, and a server first started without one keeps failing
# (error 1400) until it is restarted: the suites with windows (the power messages, the program
# itself) skip above and run here under a virtual display, with a server started inside it.
# What the program opens outside goes to a recorder in place of xdg-open, never to a browser.
export CORVANE_OPENED_LOG="$PWD/build/windows/opened.log"
PATH="$PWD/host/tests/windows/linux-openers:$PATH" xvfb-run -a bash -c '
  set -e
  wineserver -p
  trap "wineserver -k || true" EXIT
  /usr/lib/wine/wine64 build/windows/host/tests/windows/windows_power_tests.exe
  if [ -f build/windows/host/tests/windows/windows_desktop_tests.exe ]; then
    /usr/lib/wine/wine64 build/windows/host/tests/windows/windows_desktop_tests.exe
  fi
'

# The installer, from a staging folder laid out as a release's: corvane.exe is the WebView2 program
# (without its debugging symbols, as a release ships it) with WebView2Loader.dll beside it, and the
# engine is the stand-in engine. Built and checked in a fresh prefix of its own, with an older
# version (one stale file more) to upgrade from. Without the SDK there is no program to ship.
if [ "$webview2" != ON ]; then
  echo "test-windows: no corvane.exe (no WebView2 SDK): the installer is not built" >&2
  exit 0
fi
staging=build/windows/installer-staging
older_staging=build/windows/installer-test/older-staging
rm -rf "$staging" "$older_staging"
mkdir -p "$staging/binaries" "$staging/icons"
x86_64-w64-mingw32-strip -o "$staging/corvane.exe" build/windows/program/corvane.exe
cp build/windows/program/WebView2Loader.dll "$staging/"
cp build/windows/host/service/corvane-engine-service.exe "$staging/"
cp build/windows/host/tests/corvane_stand_in_engine.exe \
   "$staging/binaries/sing-box-x86_64-pc-windows-msvc.exe"
cp packaging/icons/* "$staging/icons/"
mkdir -p "$older_staging"
cp -r "$staging/." "$older_staging/"
echo "a runtime file that only the older version ships" >"$older_staging/stale.dll"
packaging/windows/build-installer.sh "$older_staging" build/windows/installer-test/Corvane-0.9.0-setup.exe 0.9.0
packaging/windows/build-installer.sh "$staging" build/windows/Corvane-1.0.0-setup.exe 1.0.0
packaging/windows/check-installer.sh build/windows/Corvane-1.0.0-setup.exe \
  build/windows/installer-test/Corvane-0.9.0-setup.exe "$staging" \
  build/windows/host/tests/windows/windows_resources_tests.exe build/windows/installer-test/prefix \
  build/windows/host/tests/windows/corvane_service_probe.exe
