#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs every test suite: the Linux build, then the
# Windows cross build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset ci
cmake --build --preset ci
ctest --preset ci -j "$(nproc)"

# Every fuzz target, briefly, from its kept seed corpus.
./fuzz/run.sh 10

# The Windows layer, cross-built and run under Wine.
./scripts/test-windows.sh

# The front end: unit suites, then every screen in Chromium (screenshots in frontend/build/).
(cd frontend && npm ci --no-audit --no-fund && npm test && npm run test:browser)

# The real program on a virtual display with a tray and a keyring.
./scripts/test-desktop.sh build/ci
