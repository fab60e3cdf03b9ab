#!/usr/bin/env bash
# Builds Corvane's Windows installer with NSIS (makensis) from a staging folder.
#   packaging/windows/build-installer.sh STAGING OUTPUT.exe [VERSION]
# STAGING holds what the program folder gets: corvane.exe with WebView2Loader.dll beside it, the
# engine service corvane-engine-service.exe, binaries/sing-box-x86_64-pc-windows-msvc.exe and
# icons/. VERSION defaults to 1.0.0. The installer's size is printed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ $# -ge 2 ] || { echo "usage: $0 STAGING OUTPUT.exe [VERSION]" >&2; exit 2; }
staging="$(cd "$1" && pwd)"
output="$(mkdir -p "$(dirname "$2")" && cd "$(dirname "$2")" && pwd)/$(basename "$2")"
version="${3:-1.0.0}"

[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "version must be three numbers: $version" >&2; exit 2; }
for required in corvane.exe WebView2Loader.dll corvane-engine-service.exe binaries/sing-box-x86_64-pc-windows-msvc.exe \
    icons/icon.ico; do
  [ -f "$staging/$required" ] || { echo "the staging folder lacks $required" >&2; exit 1; }
done
if find "$staging" -name uninstall.exe | grep -q .; then
  echo "the staging folder must not hold uninstall.exe (the installer writes its own)" >&2; exit 1
fi

# The uninstaller removes exactly what was staged: files first, then folders, deepest first.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
list="$work/uninstall-list.nsh"
nsis_path() {  # a staged relative path as an NSIS string under $INSTDIR ($ escaped)
  local p="${1#./}"
  p="${p//\$/\$\$}"
  printf '"$INSTDIR\\%s"' "${p//\//\\}"
}
{
  (cd "$staging" && find . -type f | LC_ALL=C sort) | while IFS= read -r f; do
    printf 'Delete %s\n' "$(nsis_path "$f")"
  done
  (cd "$staging" && find . -mindepth 1 -type d | LC_ALL=C sort -r) | while IFS= read -r d; do
    printf 'RMDir %s\n' "$(nsis_path "$d")"
  done
} > "$list"

makensis -V2 -WX -INPUTCHARSET UTF8 \
  "-DSTAGING=$staging" "-DUNINSTALL_LIST=$list" "-DOUTFILE=$output" "-DVERSION=$version" \
  "-DICON=$staging/icons/icon.ico" \
  "$here/corvane.nsi"
echo "built $output ($(stat -c %s "$output") bytes)"
