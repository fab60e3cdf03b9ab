#!/usr/bin/env bash
# The engine service's test environment (polkit-env.sh) for a test in another language: prints
# the system bus address on one line once polkitd answers, holds the environment until its
# standard input closes (or it is told to end), then removes everything it added.
set -euo pipefail
. "$(dirname "$0")/polkit-env.sh"
trap stop_polkit_env EXIT
trap 'exit 0' TERM INT
start_polkit_env >&2
echo "$DBUS_SYSTEM_BUS_ADDRESS"
cat >/dev/null || true
