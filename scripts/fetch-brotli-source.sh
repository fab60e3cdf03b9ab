#!/usr/bin/env bash
# Unpacks Debian's brotli sources into DEST (once), for the Windows cross build: Debian ships no
# brotli library built for mingw-w64, so the build compiles these sources with the cross compiler.
#   scripts/fetch-brotli-source.sh DEST
set -euo pipefail
dest=$1
[ -f "$dest/c/include/brotli/decode.h" ] && exit 0

# Source packages need deb-src entries, which scripts/setup.sh adds where there are none.
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "fetch-brotli-source: no deb-src entry in APT's sources: run scripts/setup.sh first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# --only-source: "brotli" also names a binary package, whose version may be one we have no source of.
if ! (cd "$work" && apt-get source --only-source --download-only brotli >/dev/null 2>&1); then
  echo "fetch-brotli-source: Debian's brotli source package could not be downloaded" >&2
  exit 1
fi
mkdir -p "$dest"
tar -xzf "$work"/brotli_*.orig.tar.gz -C "$dest" --strip-components=1
