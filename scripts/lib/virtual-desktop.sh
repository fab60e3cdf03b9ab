# Sourced by the scripts that run the real program headless: a virtual display with a system
# tray, and a session bus with a throw-away unlocked keyring (the page reads the account key
# from the keyring at start, as on a signed-in desktop).

virtual_desktop_pids=()
virtual_desktop_dirs=()

stop_virtual_desktop() {
  if ((${#virtual_desktop_pids[@]})); then kill "${virtual_desktop_pids[@]}" 2>/dev/null || true; fi
  if ((${#virtual_desktop_dirs[@]})); then rm -rf "${virtual_desktop_dirs[@]}"; fi
}

# Starts Xvfb with trayer as the tray and exports DISPLAY. Call stop_virtual_desktop when done.
start_virtual_desktop() {
  local display=":$((90 + RANDOM % 100))"
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  virtual_desktop_pids+=($!)
  export DISPLAY="$display"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  trayer --edge bottom --align right --widthtype request --heighttype pixel --height 32 \
    >/dev/null 2>&1 &
  virtual_desktop_pids+=($!)
}

# Runs a command on a session bus of its own whose keyring is unlocked and empty.
run_with_keyring() {
  local keyring_home
  keyring_home=$(mktemp -d)
  virtual_desktop_dirs+=("$keyring_home")
  XDG_DATA_HOME="$keyring_home" dbus-run-session -- sh -c '
    # An empty password would make the keyring ask (with a dialog) whether to store unencrypted.
    # In the foreground it stays our child, so it ends with the run instead of outliving it.
    printf "throwaway-test-keyring" | gnome-keyring-daemon --foreground --unlock \
      --components=secrets >/dev/null &
    keyring_pid=$!
    trap "kill $keyring_pid 2>/dev/null" EXIT
    for _ in $(seq 50); do
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true" && break
      sleep 0.1
    done
    "$@"' sh "$@"
}
