#!/usr/bin/env bash
# Runs a command in a network namespace of its own, so that the nftables table and the veth pair
# a test makes touch nothing of the machine's, and are gone with it.
#   host/tests/service/block-netns.sh COMMAND [ARG...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! command -v nft >/dev/null || ! command -v unshare >/dev/null; then
  echo "the block's tests need root, nft and unshare" >&2
  exit 77
fi
exec unshare -n env CORVANE_OWN_NETNS=1 "$@"
