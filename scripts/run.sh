#!/usr/bin/env bash
# Sets up, builds and starts the Corvane desktop program as a demo that works on any machine:
# - without a sing-box installed it uses the test stand-in engine, found as ./binaries/sing-box in
#   a working folder of its own; it serves a real SOCKS5 proxy on the configuration's inbound;
# - when the build's service address is the demo one (the dev preset's default), it also starts
#   the test configuration service there, which accepts the demo key given in the README.
# The service is stopped when corvane exits.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

./scripts/setup.sh
cmake --preset dev
cmake --build --preset dev --target corvane corvane_stand_in_engine

demo_service_url="http://127.0.0.2:18080"
socks_port="${CORVANE_DEMO_SOCKS_PORT:-2080}"
service_url=$(sed -n 's/^CORVANE_API_URL:[A-Z]*=//p' build/dev/CMakeCache.txt)

workdir="${XDG_CACHE_HOME:-$HOME/.cache}/corvane-run"
mkdir -p "$workdir/binaries"

service_pid=""
stop_service() {
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
}
trap stop_service EXIT

if [ "$service_url" = "$demo_service_url" ]; then
  service_log="$workdir/config-service.log"
  node host/tests/e2e/config-service.js --host 127.0.0.2 --port 18080 \
    --socks-port "$socks_port" >"$service_log" 2>&1 &
  service_pid=$!
  for _ in $(seq 50); do
    grep -q "demo key" "$service_log" && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$service_pid" 2>/dev/null; then
    sed -n 1p "$service_log"
    echo "its requests are logged to $service_log"
    echo "once connected, the engine serves SOCKS5 on 127.0.0.1:$socks_port"
  else
    echo "the demo configuration service did not start:" >&2
    cat "$service_log" >&2
    service_pid=""
  fi
else
  echo "configuration service: $service_url (set at build time)"
fi

ln -sf "$repo/build/dev/host/tests/corvane_stand_in_engine" "$workdir/binaries/sing-box"
# Qt's web engine refuses its sandbox to root.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
cd "$workdir"
"$repo/build/dev/host/shell/corvane"
