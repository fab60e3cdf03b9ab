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
cmake --build build/package-check -j2 --target corvane_stand_in_engine corvane_service_probe
(cd host/tests/e2e && npm ci --no-audit --no-fund --loglevel=error)

. scripts/lib/virtual-desktop.sh
. host/tests/service/polkit-env.sh
engine_user_was_there=$(id corvane-engine >/dev/null 2>&1 && echo yes || echo no)
cleanup() {
  stop_virtual_desktop
  stop_polkit_env
  if dpkg-query -W corvane >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq corvane >/dev/null || true
  fi
  # The package's removal keeps a folder that still held the engine placed here; both are the
  # check's own, so they go once the engine file has.
  "${sudo_cmd[@]}" rm -f "$engine"
  "${sudo_cmd[@]}" rmdir "$(dirname "$engine")" "$(dirname "$(dirname "$engine")")" 2>/dev/null || true
  # Debian keeps a package's system user; a check leaves the machine as it found it.
  [ "$engine_user_was_there" = yes ] || "${sudo_cmd[@]}" userdel corvane-engine 2>/dev/null || true
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  "$deb" >/dev/null
"${sudo_cmd[@]}" install -m 755 build/package-check/host/tests/corvane_stand_in_engine "$engine"

echo "installed files:"
dpkg -L corvane | grep -E '/bin/corvane(-tray)?$|\.desktop$|/hicolor/.*\.png$|/binaries$' | sed 's/^/  /'
dpkg-query -W -f='Depends: ${Depends}\n' corvane

start_virtual_desktop
export CORVANE_BIN=/usr/bin/corvane QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
unset CORVANE_STAND_IN_ENGINE
run_with_keyring node packaging/linux/check-installed.mjs "$engine"
echo "program check passed"

# The engine service, started by hand as on a machine without systemd (with systemd the socket
# unit is already listening), a real polkit granting a test user, and that user connecting.
echo "engine service files:"
dpkg -L corvane | grep -E 'corvane-engine-service$|corvane-engine\.(socket|service)$|sysusers\.d/corvane\.conf$|connect\.policy$' |
  sed 's/^/  /'
id corvane-engine
start_polkit_env
if [ ! -S /run/corvane/engine.sock ]; then
  /usr/lib/corvane/corvane-engine-service &
  for _ in $(seq 100); do [ -S /run/corvane/engine.sock ] && break; sleep 0.05; done
fi
probe() {
  setpriv --reuid corvane-test-a --regid corvane-test-a --clear-groups \
    build/package-check/host/tests/corvane_service_probe /run/corvane/engine.sock "$@"
}
[ "$(probe start '{"outbounds":[]}')" = "ok connected " ] || { echo "connect through the service failed" >&2; exit 1; }
engine_pid=$(pgrep -u corvane-engine -f "^$engine run -c")
grep -E '^(Uid|CapEff|CapAmb|NoNewPrivs):' "/proc/$engine_pid/status" | sed 's/^/  engine /'
[ "$(probe stop)" = "ok disconnected " ] || { echo "disconnect through the service failed" >&2; exit 1; }
# Left connected, the removal must end both the service and the engine.
[ "$(probe start '{"outbounds":[]}')" = "ok connected " ]
engine_pid=$(pgrep -u corvane-engine -f "^$engine run -c")
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq corvane >/dev/null
sleep 0.5
if kill -0 "$engine_pid" 2>/dev/null || [ -e /run/corvane/engine.sock ] || [ -e /var/lib/corvane ]; then
  echo "the removal left the service, its engine or its files behind" >&2
  exit 1
fi
echo "service check passed: connected as corvane-test-a, engine as corvane-engine, all removed"
