#!/usr/bin/env bash
# Installs what building and testing Corvane needs from Debian. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev nlohmann-json3-dev libbrotli-dev
  pkexec
  # The Windows layer, cross-built and tested under Wine. Not the mingw-w64 metapackage: it also
  # brings the 32-bit tool chain, which nothing here uses.
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest wine64 wine
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
