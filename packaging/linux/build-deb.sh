#!/usr/bin/env bash
# Builds the Debian package of corvane (Release) into build/package/corvane_<version>_<arch>.deb.
# The service address and contact link are built in; pass them as for any build:
#   CORVANE_API_URL=https://service.example CORVANE_CONTACT_URL=https://t.me/you \
#     packaging/linux/build-deb.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

settings=()
[ -z "${CORVANE_API_URL:-}" ] || settings+=("-DCORVANE_API_URL=$CORVANE_API_URL")
[ -z "${CORVANE_CONTACT_URL:-}" ] || settings+=("-DCORVANE_CONTACT_URL=$CORVANE_CONTACT_URL")

build_dir=build/package
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF \
  "${settings[@]}" >/dev/null
cmake --build "$build_dir" -j2 --target corvane corvane-engine-service
(cd "$build_dir" && cpack -G DEB >/dev/null)
ls "$build_dir"/corvane_*.deb
