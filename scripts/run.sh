#!/usr/bin/env bash
# Sets up, builds and starts the Corvane desktop program.
# Without a sing-box installed it uses the test stand-in engine, found as ./binaries/sing-box in a
# working folder of its own, so connecting can be tried on any machine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset dev
cmake --build --preset dev --target corvane corvane_stand_in_engine

workdir="${XDG_CACHE_HOME:-$HOME/.cache}/corvane-run"
mkdir -p "$workdir/binaries"
ln -sf "$PWD/build/dev/host/tests/corvane_stand_in_engine" "$workdir/binaries/sing-box"
# Qt's web engine refuses its sandbox to root.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
cd "$workdir"
exec "$OLDPWD/build/dev/host/shell/corvane"
