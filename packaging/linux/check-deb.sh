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

cleanup() {
  kill ${tray_pid:-} ${xvfb_pid:-} 2>/dev/null || true
  rm -rf "${keyring_home:-}"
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

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
trayer --edge bottom --align right --widthtype request --heighttype pixel --height 32 \
  >/dev/null 2>&1 &
tray_pid=$!

keyring_home=$(mktemp -d)
export CORVANE_BIN=/usr/bin/corvane QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
unset CORVANE_STAND_IN_ENGINE
XDG_DATA_HOME="$keyring_home" dbus-run-session -- sh -c '
  printf "throwaway-check-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec node packaging/linux/check-installed.mjs "$0"' "$engine"
echo "package check passed; removing the package"
