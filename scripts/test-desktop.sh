#!/usr/bin/env bash
# Runs the desktop tests: the real corvane program on a virtual display with a system tray, a
# session bus and an unlocked keyring, driven over its remote-debugging port.
#   scripts/test-desktop.sh BUILD_DIR [TEST_FILE...]   (test files relative to host/tests/e2e)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${1:-build/ci}")
shift || true
tests=("${@:-./}")

export CORVANE_BIN="$build_dir/host/shell/corvane"
export CORVANE_STAND_IN_ENGINE="$build_dir/host/tests/corvane_stand_in_engine"
export CORVANE_COMPANION="$build_dir/host/companion/corvane-companion"
export CORVANE_FRONTEND_BUILD="$build_dir/frontend-dist"
# The tests serve the configuration service where the build's page looks for it.
CORVANE_SERVICE_URL=$(sed -n 's/^CORVANE_API_URL:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
export CORVANE_SERVICE_URL
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"

(cd host/tests/e2e && npm ci --no-audit --no-fund --loglevel=error)

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $tray_pid $xvfb_pid 2>/dev/null || true' EXIT
export DISPLAY="$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
trayer --edge bottom --align right --widthtype request --heighttype pixel --height 32 \
  >/dev/null 2>&1 &
tray_pid=$!

# A keyring of its own for the run: an existing login keyring with a password would ask for it.
keyring_home=$(mktemp -d)
trap 'kill $tray_pid $xvfb_pid 2>/dev/null || true; rm -rf "$keyring_home"' EXIT
XDG_DATA_HOME="$keyring_home" dbus-run-session -- sh -c '
  # An empty password would make the keyring ask (with a dialog) whether to store unencrypted.
  # In the foreground it stays our child, so it ends with the run instead of outliving it.
  printf "throwaway-test-keyring" | gnome-keyring-daemon --foreground --unlock \
    --components=secrets >/dev/null &
  keyring_pid=$!
  trap "kill $keyring_pid 2>/dev/null" EXIT
  for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true" && break
    sleep 0.1
  done
  cd host/tests/e2e && node --test --test-concurrency=1 "$@"' sh "${tests[@]}"
