#!/usr/bin/env bash
# Unpacks Debian's brotli sources into DEST (once), for the Windows cross build: Debian ships no
# brotli library built for mingw-w64, so the build compiles these sources with the cross compiler.
#   scripts/fetch-brotli-source.sh DEST
set -euo pipefail
dest=$1
[ -f "$dest/c/include/brotli/decode.h" ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# Source packages need deb-src entries: mirror the configured deb entries if there are none. The
# security archive's sources are left out: they are not always reachable, and the release's
# own sources serve a build just as well.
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
