#!/usr/bin/env bash
# The soak: the engine controller through the Linux layer for CYCLES connect/disconnect cycles
# (default 500), then the real program over its bridge for PROGRAM_CYCLES (default 100), both with
# the stand-in engine; each prints engines left running, descriptors and memory before and after.
# Last, SWITCH_CYCLES (default 10) hidden/shown cycles of the real program through tray-only,
# printing its descriptors, zombie children and memory before and after.
# Builds as shipped (Release) in build/bench, as bench/run.sh does. Nothing here asserts a time;
# it exits non-zero when a cycle failed or an engine was left running.
#   bench/soak.sh [CYCLES] [PROGRAM_CYCLES] [SWITCH_CYCLES]
set -euo pipefail
cd "$(dirname "$0")/.."

cycles=${1:-500}
program_cycles=${2:-100}
switch_cycles=${3:-10}

./scripts/setup.sh
build_dir=build/bench
cmake -S bench -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j2 --target corvane corvane_stand_in_engine soak_controller
(cd bench && npm ci --no-audit --no-fund --loglevel=error)
# The hidden/shown cycle drives the windows with the desktop tests' helpers.
(cd host/tests/e2e && npm ci --no-audit --no-fund --loglevel=error)

build_dir=$(realpath "$build_dir")
export CORVANE_BIN="$build_dir/corvane/host/shell/corvane"
export CORVANE_STAND_IN_ENGINE="$build_dir/corvane/host/tests/corvane_stand_in_engine"
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
echo "Machine: $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

"$build_dir/soak_controller" "$cycles"

. scripts/lib/virtual-desktop.sh
trap stop_virtual_desktop EXIT
start_virtual_desktop
SOAK_PROGRAM_CYCLES="$program_cycles" run_with_keyring node bench/soak.mjs
SOAK_SWITCH_CYCLES="$switch_cycles" run_with_keyring node bench/soak_tray_only.mjs
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
