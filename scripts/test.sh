#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs every test suite: the Linux build, the fuzz
# targets, the Windows cross build under Wine, the front end and the desktop program. Every suite
# runs even when an earlier one failed (each stops at its own first failure); a line per suite
# ends the run, which fails when any suite did.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

linux() {
  cmake --preset ci
  cmake --build --preset ci
  ctest --preset ci -j "$(nproc)"
}

# Every fuzz target, briefly, from its kept seed corpus.
fuzz() { ./fuzz/run.sh 10; }

# The Windows layer, cross-built and run under Wine.
windows() { ./scripts/test-windows.sh; }

# The front end: unit suites, then every screen in Chromium (screenshots in frontend/build/).
frontend_unit() {
  cd frontend
  npm ci --no-audit --no-fund
  npm test
}
frontend_browser() {
  cd frontend
  npm run test:browser
}

# The real program on a virtual display with a tray and a keyring.
desktop() { ./scripts/test-desktop.sh build/ci; }

summary=()
failed=0
# Each suite in a subshell of its own that stops at its first failing command. Not tested with
# `||` or `if`: bash ignores `set -e` in everything such a test runs, subshells included.
run_suite() {
  local name=$1 status
  echo "=== $name"
  set +e
  (
    set -euo pipefail
    "$name"
  )
  status=$?
  set -e
  if ((status == 0)); then
    summary+=("passed  $name")
  else
    summary+=("FAILED  $name (exit $status)")
    failed=1
  fi
}

run_suite linux
run_suite fuzz
run_suite windows
run_suite frontend_unit
run_suite frontend_browser
run_suite desktop

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
