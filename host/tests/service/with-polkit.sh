#!/usr/bin/env bash
# Runs a command inside the engine service's test environment (polkit-env.sh), then removes it.
#   host/tests/service/with-polkit.sh COMMAND [ARG...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "the engine service's tests need root (a system bus, polkitd, test users)" >&2
  exit 77
fi
. "$(dirname "$0")/polkit-env.sh"
trap stop_polkit_env EXIT
start_polkit_env
"$@"
