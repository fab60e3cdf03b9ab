#!/usr/bin/env bash
# Installs the built package on this machine, puts the test stand-in engine where a packager puts
# sing-box, starts the installed program on a virtual display and connects, then removes the
# package again. Changes the system's packages: run it on a build or test machine only.
#   packaging/linux/check-deb.sh [PACKAGE.deb]      (default: build/package/corvane_*.deb)
set -euo pipefail
cd "$(dirname "$0")/../.."

deb=$(realpath "${1:-$(ls build/package/corvane_*.deb | head -n 1)}")
engine=/usr/lib/corvane/binaries/sing-box-x86_64-unknown-linux-gnu
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if dpkg-query -W -f='${Status}' corvane 2>/dev/null | grep -q "install ok installed"; then
  echo "corvane is already installed here; not touching it" >&2
  exit 1
fi

# The stand-in engine needs neither Qt nor the front end.
cmake -S . -B build/package-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_SHELL=OFF \
  >/dev/null
cmake --build build/package-check -j2 --target corvane_stand_in_engine
(cd host/tests/e2e && npm ci --no-audit --no-fund --loglevel=error)

. scripts/lib/virtual-desktop.sh
cleanup() {
  stop_virtual_desktop
  "${sudo_cmd[@]}" rm -f "$engine"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq corvane >/dev/null || true
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  "$deb" >/dev/null
"${sudo_cmd[@]}" install -m 755 build/package-check/host/tests/corvane_stand_in_engine "$engine"

echo "installed files:"
dpkg -L corvane | grep -E '/bin/corvane$|\.desktop$|/hicolor/.*\.png$|/binaries$' | sed 's/^/  /'
dpkg-query -W -f='Depends: ${Depends}\n' corvane

start_virtual_desktop
export CORVANE_BIN=/usr/bin/corvane QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
unset CORVANE_STAND_IN_ENGINE
run_with_keyring node packaging/linux/check-installed.mjs "$engine"
echo "package check passed; removing the package"
