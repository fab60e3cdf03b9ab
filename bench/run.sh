#!/usr/bin/env bash
# Builds corvane as shipped (Release) with the benchmark programs in build/bench, then measures it
# against a bare QWebEngineView window on a virtual display with a tray, and prints every figure
# with its goal. Takes a few minutes; nothing here asserts a time.
#   bench/run.sh                         (BENCH_IDLE_SECONDS=3600 for a real hour hidden)
# Settings: BENCH_RUNS, BENCH_IDLE_SECONDS, BENCH_CALLS, BENCH_CONNECTS, BENCH_SETTLE_SECONDS,
# BENCH_PARTS (e.g. "starts,connect"; all by default).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
# The serving benchmark uses Google Benchmark; hiding the window to the tray uses python3-xlib.
missing=()
for package in libbenchmark-dev python3-xlib; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

build_dir=build/bench
cmake -S bench -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j2 --target corvane corvane_stand_in_engine bare_webview \
  serve_assets_bench
(cd bench && npm ci --no-audit --no-fund --loglevel=error)

build_dir=$(realpath "$build_dir")
export CORVANE_BIN="$build_dir/corvane/host/shell/corvane"
export CORVANE_STAND_IN_ENGINE="$build_dir/corvane/host/tests/corvane_stand_in_engine"
export BARE_BIN="$build_dir/bare_webview"
export SERVE_BENCH="$build_dir/serve_assets_bench"
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"

. scripts/lib/virtual-desktop.sh
trap stop_virtual_desktop EXIT
start_virtual_desktop
run_with_keyring node bench/bench.mjs
