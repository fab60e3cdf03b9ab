#!/usr/bin/env bash
# Connects and disconnects N times (default 10) as an ordinary user two ways: through the engine
# service (the program's ServiceConnection, in corvane_service_probe) and through the elevated
# launch script (corvane_check, the program's own engine controller). Prints the time of each
# connect and disconnect and how many times pkexec was started. Needs root (it sets up polkit and
# test users with host/tests/service/polkit-env.sh, and removes them again).
#   bench/service.sh [BUILD_DIR] [N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/ci}")
rounds=${2:-10}
. host/tests/service/polkit-env.sh
work=$(mktemp -d /tmp/corvane-bench-service.XXXXXX)
service_pid=
cleanup() {
  [ -z "$service_pid" ] || { kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true; }
  # An engine a failed round left to the service: the one its record names.
  [ ! -f "$work/state/singbox.pid" ] || kill "$(cat "$work/state/singbox.pid")" 2>/dev/null || true
  stop_polkit_env
  rm -rf "$work"
}
trap cleanup EXIT
start_polkit_env

chmod 755 "$work"
mkdir -p "$work/bin" "$work/script/binaries" "$work/stub" "$work/data"
install -m 755 "$build/host/tests/corvane_stand_in_engine" "$work/bin/sing-box"
install -m 755 "$build/host/tests/corvane_stand_in_engine" \
  "$work/script/binaries/sing-box-x86_64-unknown-linux-gnu"
install -m 755 "$build/host/tools/corvane_check" "$work/script/corvane_check"
# A pkexec that counts its calls and runs the step unelevated: the prompt's own time (a person
# typing a password) is not measured, only that it would be asked.
cat >"$work/stub/pkexec" <<STUB
#!/bin/sh
echo x >> $work/stub/calls
exec "\$@"
STUB
chmod 755 "$work/stub" "$work/stub/pkexec"
touch "$work/stub/calls"
chmod 666 "$work/stub/calls"
chown corvane-test-b "$work/data"

"$build/host/service/corvane-engine-service" --socket "$work/run/engine.sock" \
  --state-dir "$work/state" --engine-dir "$work/engine" --engine "$work/bin/sing-box" &
service_pid=$!
for _ in $(seq 100); do [ -S "$work/run/engine.sock" ] && break; sleep 0.05; done

ms() { echo $(($(date +%s%N) / 1000000)); }
as_user() {
  local user=$1
  shift
  setpriv --reuid "$user" --regid "$user" --clear-groups env -i PATH="$work/stub:/usr/bin:/bin" \
    HOME="$work/data" XDG_DATA_HOME="$work/data" "$@"
}
probe() { as_user corvane-test-a "$build/host/tests/corvane_service_probe" "$work/run/engine.sock" "$@"; }

echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
service_connect=()
service_disconnect=()
for _ in $(seq "$rounds"); do
  t0=$(ms)
  [ "$(probe start '{"outbounds":[]}')" = "ok connected " ]
  t1=$(ms)
  [ "$(probe stop)" = "ok disconnected " ]
  t2=$(ms)
  service_connect+=($((t1 - t0)))
  service_disconnect+=($((t2 - t1)))
done
service_prompts=$(wc -l <"$work/stub/calls")

script_cycle=()
for _ in $(seq "$rounds"); do
  t0=$(ms)
  as_user corvane-test-b "$work/script/corvane_check" >/dev/null
  t1=$(ms)
  script_cycle+=($((t1 - t0)))
done
script_prompts=$(($(wc -l <"$work/stub/calls") - service_prompts))

cycles=()
for i in "${!service_connect[@]}"; do cycles+=($((service_connect[i] + service_disconnect[i]))); done
echo "Through the service, connect (ms): ${service_connect[*]}"
echo "Through the service, disconnect (ms): ${service_disconnect[*]}"
echo "Through the service, connect + disconnect (ms): ${cycles[*]}"
echo "Through the launch script, connect + disconnect (ms, the prompt's own wait excluded): ${script_cycle[*]}"
echo "pkexec started: service $service_prompts in $rounds connects; script $script_prompts in $rounds connects"
