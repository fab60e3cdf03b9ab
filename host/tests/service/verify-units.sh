#!/usr/bin/env bash
# systemd's own check of the engine service's units, with ExecStart pointed at the built daemon
# (the installed path does not exist in a build tree). Any message fails the check.
#   host/tests/service/verify-units.sh DAEMON
set -euo pipefail
units=$(cd "$(dirname "$0")/../../../packaging/linux/service" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$units/corvane-engine.socket" "$work/"
sed "s|^ExecStart=/usr/lib/corvane/corvane-engine-service|ExecStart=$1|" \
  "$units/corvane-engine.service" >"$work/corvane-engine.service"
grep -q "^ExecStart=$1\$" "$work/corvane-engine.service"
messages=$(cd "$work" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
  ./corvane-engine.socket ./corvane-engine.service 2>&1) || { echo "$messages"; exit 1; }
if [ -n "$messages" ]; then
  echo "$messages"
  exit 1
fi
echo "both units verified"
