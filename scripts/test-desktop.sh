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
export CORVANE_LOGIND_STAND_IN="$build_dir/host/tests/corvane_logind_stand_in"
export CORVANE_ENGINE_SERVICE="$build_dir/host/service/corvane-engine-service"
export CORVANE_FRONTEND_BUILD="$build_dir/frontend-dist"
# The tests serve the configuration service where the build's page looks for it.
CORVANE_SERVICE_URL=$(sed -n 's/^CORVANE_API_URL:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
export CORVANE_SERVICE_URL
# What the engine fetches to measure its delay: the tests serve it themselves where they need it.
CORVANE_PROBE_URL=$(sed -n 's/^CORVANE_PROBE_URL:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
export CORVANE_PROBE_URL
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"

(cd host/tests/e2e && npm ci --no-audit --no-fund --loglevel=error)

. scripts/lib/virtual-desktop.sh
trap stop_virtual_desktop EXIT
start_virtual_desktop
cd host/tests/e2e
# A test that hangs (a native dialog nobody closes, a program that never ends) fails on its own
# time limit, and the whole run on its own, rather than holding the run for good.
run_with_keyring timeout --kill-after=10 1800 node --test --test-concurrency=1 \
  --test-timeout=300000 --test-force-exit "${tests[@]}"
