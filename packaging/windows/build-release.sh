#!/usr/bin/env bash
# Builds a Corvane release for Windows on Linux, with no Qt and no MSVC: corvane.exe (Win32 and
# WebView2, cross-built with mingw-w64), the engine service, the staging folder and the NSIS
# installer, in one go.
#   packaging/windows/build-release.sh SING_BOX_EXE API_URL [CONTACT_URL] [VERSION]
# SING_BOX_EXE is the release's Windows sing-box (the engine the installer ships); API_URL the
# configuration service's https address built into the page; CONTACT_URL empty for the project's
# default (packaging/contact_link.txt). Needs what scripts/setup.sh installs (mingw-w64, NSIS,
# Node.js, the .NET SDK's dotnet for the WebView2 SDK). The result is
# build/release-windows/Corvane-VERSION-setup.exe; its size is printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 2 ] || { echo "usage: $0 SING_BOX_EXE API_URL [CONTACT_URL] [VERSION]" >&2; exit 2; }
sing_box="$(realpath "$1")"
api_url="$2"
contact_url="${3:-}"
version="${4:-1.0.0}"
[ -f "$sing_box" ] || { echo "no sing-box at $sing_box" >&2; exit 1; }
[[ "$api_url" =~ ^https:// ]] || { echo "the service's address must be https: $api_url" >&2; exit 2; }

build=build/release-windows
./scripts/fetch-brotli-source.sh build/third_party/brotli
./scripts/restore-webview2-sdk.sh
configure=(-S . -B "$build" -G Ninja
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
  -DCORVANE_BROTLI_SOURCE_DIR="$PWD/build/third_party/brotli" -DCORVANE_REQUIRE_WEBVIEW2=ON
  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_API_URL="$api_url")
[ -z "$contact_url" ] || configure+=(-DCORVANE_CONTACT_URL="$contact_url")
cmake "${configure[@]}"
cmake --build "$build" -j 4 --target corvane corvane-engine-service

stage="$build/staging"
rm -rf "$stage"
mkdir -p "$stage/binaries" "$stage/icons"
x86_64-w64-mingw32-strip -o "$stage/corvane.exe" "$build/program/corvane.exe"
cp "$build/program/WebView2Loader.dll" "$stage/"
x86_64-w64-mingw32-strip -o "$stage/corvane-engine-service.exe" \
  "$build/host/service/corvane-engine-service.exe"
cp "$sing_box" "$stage/binaries/sing-box-x86_64-pc-windows-msvc.exe"
cp packaging/icons/* "$stage/icons/"
packaging/windows/build-installer.sh "$stage" "$build/Corvane-$version-setup.exe" "$version"
