#!/usr/bin/env bash
# Installs what building and testing Corvane needs from Debian. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev nlohmann-json3-dev libbrotli-dev libsecret-1-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev
  pkexec xclip xdg-utils gnome-keyring dbus
  # the engine service's tests: polkitd on a private system bus, systemd-analyze for its units
  polkitd systemd
  # the engine service's block outside the tunnel, and its tests in network namespaces
  nftables iproute2
  # `gio launch` starts the autostart entry in a test as a desktop session would
  libglib2.0-bin
  # desktop and browser tests: a virtual display with a tray, and Debian's Chromium
  xvfb xauth x11-utils trayer xdotool python3-xlib
  chromium fonts-dejavu-core fonts-noto-color-emoji
  # the page's text face on Linux (Segoe UI is Windows-only)
  fonts-inter
  # The Windows layer, cross-built and tested under Wine. Not the mingw-w64 metapackage: it also
  # brings the 32-bit tool chain, which nothing here uses.
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest wine64 wine
  # the Windows installer, built with NSIS and installed under Wine in the tests
  nsis
  # the stand-in engine's SOCKS5 proxy, for the demo and the end-to-end tests
  microsocks
  # the fuzz targets (fuzz/run.sh): clang 14 with its libFuzzer and sanitizer runtimes
  clang-14 libclang-rt-14-dev
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
# The front end needs Node 18 or later with npm; any installed build of them will do.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# The Windows cross build compiles Debian's brotli sources (scripts/fetch-brotli-source.sh), and
# `apt-get source` needs deb-src entries, which a fresh Debian 12 lacks: the configured deb
# entries are mirrored once. The security archive's sources are left out: they are not always
# reachable, and the release's own sources serve a build just as well.
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  list=/etc/apt/sources.list.d/corvane-deb-src.list
  stanzas=/etc/apt/sources.list.d/corvane-deb-src.sources
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | grep -v -- '-security' | sed 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee "$list" >/dev/null
  fi
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && [ "$file" != "$stanzas" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" } !/-security/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$file"
  done | "${sudo_cmd[@]}" tee "$stanzas" >/dev/null
  "${sudo_cmd[@]}" apt-get update -qq
  updated=1
fi

if ((${#missing[@]})); then
  ((${updated:-0})) || "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# The Windows program's WebView2 SDK comes from NuGet through the .NET SDK's `dotnet` command
# (the package is not in Debian). Without `dotnet` the Windows cross build goes on without that
# program, and this says what to install.
if command -v dotnet >/dev/null; then
  "$(dirname "$0")/restore-webview2-sdk.sh"
else
  echo "setup: 'dotnet' is missing: install the .NET SDK (8.0 or later) to build the Windows" \
       "program corvane.exe; everything else builds without it." >&2
fi
