# A private system bus and polkitd for the engine service's tests, with the Corvane action and a
# rule granting it to two test users; and the engine's system user. Everything added is removed
# by stop_polkit_env (users and files only when this run added them). Needs root.
#   . host/tests/service/polkit-env.sh; start_polkit_env; ...; stop_polkit_env
# Exports DBUS_SYSTEM_BUS_ADDRESS, CORVANE_TEST_USERS_GRANTED ("a b"), CORVANE_TEST_USER_REFUSED.

polkit_env_dir=
polkit_env_added_users=()
polkit_env_added_files=()
polkit_env_pids=()
polkit_env_source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)

polkit_env_user() {
  if ! id "$1" >/dev/null 2>&1; then
    useradd "${@:2}" "$1"
    polkit_env_added_users+=("$1")
  fi
}

polkit_env_file() {  # SOURCE TARGET: installed unless the same file is already there
  if [ ! -e "$2" ]; then
    install -m 644 "$1" "$2"
    polkit_env_added_files+=("$2")
  fi
}

start_polkit_env() {
  polkit_env_dir=$(mktemp -d /tmp/corvane-polkit.XXXXXX)
  chmod 755 "$polkit_env_dir"
  polkit_env_user corvane-engine --system --no-create-home --home-dir /var/lib/corvane-engine \
    --shell /usr/sbin/nologin
  polkit_env_user corvane-test-a --no-create-home --shell /usr/sbin/nologin
  polkit_env_user corvane-test-b --no-create-home --shell /usr/sbin/nologin
  polkit_env_user corvane-test-c --no-create-home --shell /usr/sbin/nologin
  export CORVANE_TEST_USERS_GRANTED="corvane-test-a corvane-test-b"
  export CORVANE_TEST_USER_REFUSED=corvane-test-c

  polkit_env_file "$polkit_env_source/packaging/linux/service/com.halvorn.corvane.connect.policy" \
    /usr/share/polkit-1/actions/com.halvorn.corvane.connect.policy
  mkdir -p /etc/polkit-1/rules.d
  cat >"$polkit_env_dir/rules" <<'RULES'
// Corvane's tests: two test users may connect; nobody else gets a rule.
polkit.addRule(function (action, subject) {
  if (action.id == "com.halvorn.corvane.connect" &&
      (subject.user == "corvane-test-a" || subject.user == "corvane-test-b")) {
    return polkit.Result.YES;
  }
});
RULES
  polkit_env_file "$polkit_env_dir/rules" /etc/polkit-1/rules.d/10-corvane-test.rules

  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$polkit_env_dir/system_bus_socket"
  # The system bus's own rules, but nothing started on demand: only this polkitd answers.
  sed -e '/standard_system_servicedirs/d' -e '/servicehelper/d' -e '/<pidfile>/d' \
    -e 's|<includedir>system.d</includedir>|<includedir>/usr/share/dbus-1/system.d</includedir>|' \
    /usr/share/dbus-1/system.conf >"$polkit_env_dir/bus.conf"
  dbus-daemon --config-file="$polkit_env_dir/bus.conf" --address="$DBUS_SYSTEM_BUS_ADDRESS" \
    --nofork --nopidfile --nosyslog 2>"$polkit_env_dir/bus.log" &
  polkit_env_pids+=($!)
  for _ in $(seq 100); do [ -S "$polkit_env_dir/system_bus_socket" ] && break; sleep 0.05; done
  /usr/lib/polkit-1/polkitd --no-debug >"$polkit_env_dir/polkitd.log" 2>&1 &
  polkit_env_pids+=($!)
  # polkitd answers once it owns its name on the bus.
  for _ in $(seq 100); do
    pkcheck --action-id com.halvorn.corvane.connect --process $$ >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "polkitd did not answer; its log:" >&2
  cat "$polkit_env_dir/polkitd.log" >&2
  return 1
}

stop_polkit_env() {
  local pid user file
  for pid in "${polkit_env_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${polkit_env_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  polkit_env_pids=()
  for file in "${polkit_env_added_files[@]}"; do rm -f "$file"; done
  polkit_env_added_files=()
  for user in "${polkit_env_added_users[@]}"; do userdel "$user" 2>/dev/null || true; done
  polkit_env_added_users=()
  [ -n "$polkit_env_dir" ] && rm -rf "$polkit_env_dir"
  polkit_env_dir=
}
