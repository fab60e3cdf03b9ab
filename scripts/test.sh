#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs every test suite: the Linux build, then the
# Windows cross build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset ci
cmake --build --preset ci
ctest --preset ci -j "$(nproc)"
./scripts/test-windows.sh
