#!/usr/bin/env bash
# Sets up, builds and runs the engine controller check: it writes a configuration, launches the
# engine with administrator rights (pkexec asks unless you are root), reports, and stops it.
# Without a sing-box installed it uses the test stand-in engine, found as ./binaries/sing-box.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset dev
cmake --build --preset dev --target corvane_check corvane_stand_in_engine

workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
mkdir -p "$workdir/binaries"
ln -s "$PWD/build/dev/host/tests/corvane_stand_in_engine" "$workdir/binaries/sing-box"
cd "$workdir"
# A throw-away data folder, so the check leaves the real configuration alone.
XDG_DATA_HOME="$workdir/data" "$OLDPWD/build/dev/host/tools/corvane_check" "$@"
