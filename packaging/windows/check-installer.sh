#!/usr/bin/env bash
# Checks Corvane's Windows installer under Wine, in a fresh prefix of its own:
#   packaging/windows/check-installer.sh INSTALLER OLDER_INSTALLER STAGING RESOURCES_TEST PREFIX \
#     SERVICE_PROBE
# OLDER_INSTALLER is an older version whose staging folder held one file more (stale.dll); STAGING
# is the folder INSTALLER was built from; RESOURCES_TEST is the test program that reads the
# executable resources back from the file CORVANE_EXECUTABLE names; SERVICE_PROBE asks the engine
# service one request as the program does (its pipe's server checked against the service
# manager's CorvaneEngine).
#
# Older version installed, then this one over it (an upgrade in place), then this one again over
# itself; files, shortcut and "Apps & features" entry checked each time, and the engine service
# running with a connect through it (an upgrade stops it, ending its engine, and starts the new
# one). Then, with autostart set, user data present, an engine started through the service and
# another running from the program folder, a silent uninstall: the engines end, the service and
# its pipe go, the program, shortcut, entry and autostart value go, the user's data stays.
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: $0 INSTALLER OLDER_INSTALLER STAGING RESOURCES_TEST PREFIX SERVICE_PROBE" >&2; exit 2; }
installer="$(realpath "$1")"
older="$(realpath "$2")"
staging="$(realpath "$3")"
resources_test="$(realpath "$4")"
export WINEPREFIX="$(realpath -m "$5")"
service_probe="$(realpath "$6")"
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64

engine_pid=""
cleanup() {
  [ -z "$engine_pid" ] || kill "$engine_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p
"$wine" wineboot --init </dev/null >/dev/null 2>&1
# Wine's service manager starts no service of ours during a prefix's first session (the start
# times out, ERROR_SERVICE_NEVER_STARTED): the prefix is booted again, as a machine would have
# been long before anything is installed on it.
wineserver -k || true
wineserver -w || true
wineserver -p
"$wine" wineboot </dev/null >/dev/null 2>&1

program_dir="$WINEPREFIX/drive_c/Program Files/Corvane"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Corvane.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
user_data="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/com.halvorn.corvane"
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# The value's data as reg prints it, or nothing when the value is absent.
reg_value() {
  "$wine" reg query "$1" /v "$2" 2>/dev/null </dev/null | tr -d '\r' |
    awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
reg_key_exists() { "$wine" reg query "$1" </dev/null >/dev/null 2>&1; }
# The command lines of this prefix's Windows programs (only this prefix's: other Wine prefixes
# may be busy on the same machine).
prefix_programs() {
  local pid
  for pid in $(pgrep -u "$(id -u)" -f '\.exe' || true); do
    # A process may end between the listing and the reading.
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null; echo
    fi
  done
}
# Runs an installer or uninstaller silently and waits until it is done: the uninstaller copies
# itself to a temporary folder and goes on from there, after the first process has ended.
run_silently() {
  "$wine" "$1" /S </dev/null >/dev/null 2>&1
  local waited=0
  while prefix_programs | grep -qiE '(Au_|Un_[A-Z])\.exe|uninstall\.exe|setup\.exe' &&
        [ $waited -lt 90 ]; do
    sleep 1; waited=$((waited + 1))
  done
}

same_tree() {  # every staged file is installed, byte for byte
  local f
  while IFS= read -r f; do
    cmp -s "$staging/$f" "$program_dir/$f" || { echo "  differs or missing: $f" >&2; return 1; }
  done < <(cd "$staging" && find . -type f | sed 's|^\./||')
}
installed_files_are_only_the_staged_ones() {
  diff <(cd "$staging" && find . -type f | sort) \
       <(cd "$program_dir" && find . -type f ! -name uninstall.exe | sort)
}
shortcut_points_at_the_program() {
  [ -f "$shortcut" ] && strings -a -el "$shortcut" | grep -qi 'Program Files\\Corvane\\corvane.exe'
}
one_entry_for_version() {
  [ "$(reg_value "$uninstall_key" DisplayName)" = "Corvane" ] &&
  [ "$(reg_value "$uninstall_key" DisplayVersion)" = "$1" ] &&
  [ "$(reg_value "$uninstall_key" Publisher)" = "Halvorn" ] &&
  [ "$(reg_value "$uninstall_key" DisplayIcon)" = 'C:\Program Files\Corvane\corvane.exe,0' ] &&
  [ "$(reg_value "$uninstall_key" InstallLocation)" = 'C:\Program Files\Corvane' ] &&
  [ "$(reg_value "$uninstall_key" UninstallString)" = '"C:\Program Files\Corvane\uninstall.exe"' ] &&
  [ $(( $(reg_value "$uninstall_key" EstimatedSize) )) -gt 0 ] &&
  [ "$("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' </dev/null 2>/dev/null |
       tr -d '\r' | grep -ci 'uninstall\\corvane')" -eq 1 ]
}
resources_read_back() {
  CORVANE_EXECUTABLE='C:\Program Files\Corvane\corvane.exe' "$wine" "$resources_test" \
    --gtest_brief=1 </dev/null >"$WINEPREFIX/resources-test.log" 2>&1 ||
    { cat "$WINEPREFIX/resources-test.log" >&2; return 1; }
}

# The engine service as the service manager sees it, and as the program reaches it.
# (Outputs are read whole before they are searched: with pipefail, a grep -q that stops early
# would fail the writer it cut off.)
service_running() {
  local status w=0
  while :; do
    status="$("$wine" sc query CorvaneEngine </dev/null 2>/dev/null || true)"
    [[ "$status" == *RUNNING* ]] && return 0
    [ $w -lt 30 ] || return 1
    sleep 1; w=$((w + 1))
  done
}
service_registered() { "$wine" sc query CorvaneEngine </dev/null >/dev/null 2>&1; }
# The service manager drops a deleted service once its last handle has closed.
service_absent() {
  local w=0
  while service_registered && [ $w -lt 20 ]; do sleep 1; w=$((w + 1)); done
  ! service_registered
}
probe() { "$wine" "$service_probe" "$@" </dev/null 2>/dev/null || true; }
connect_through_service() { [[ "$(probe start '{"outbounds":[]}')" == *'"state":"connected"'* ]]; }
service_state_is() { [[ "$(probe state)" == *"\"state\":\"$1\""* ]]; }
no_service_pipe() { ! "$wine" "$service_probe" state </dev/null >/dev/null 2>&1; }
disconnect_through_service() { [[ "$(probe stop)" == *'"state":"disconnected"'* ]]; }
engines_running() {
  local programs; programs="$(prefix_programs)"
  grep -c 'sing-box-x86_64-pc-windows-msvc' <<<"$programs" || true
}
no_engine() {
  local w=0
  while [ "$(engines_running)" -ne 0 ] && [ $w -lt 20 ]; do sleep 1; w=$((w + 1)); done
  [ "$(engines_running)" -eq 0 ]
}

echo "== older version"
run_silently "$older"
check "older version installed with its extra file" test -f "$program_dir/stale.dll"
check "older version registered as 0.9.0" one_entry_for_version 0.9.0
check "older version's engine service running" service_running
check "connect through the older version's service" connect_through_service

echo "== upgrade in place"
run_silently "$installer"
check "the older version's file is gone" test ! -e "$program_dir/stale.dll"
check "every staged file installed unchanged" same_tree
check "nothing but the staged files and the uninstaller" installed_files_are_only_the_staged_ones
check "engine under binaries with the triple name" \
  test -f "$program_dir/binaries/sing-box-x86_64-pc-windows-msvc.exe"
check "uninstaller present" test -f "$program_dir/uninstall.exe"
check "Start-menu shortcut to corvane.exe" shortcut_points_at_the_program
check "one Apps & features entry, version 1.0.0" one_entry_for_version 1.0.0
check "installed corvane.exe carries version, icon group and manifest" resources_read_back
check "the installed corvane.exe is the WebView2 program" grep -q 'http://corvane.localhost' "$program_dir/corvane.exe"
check "WebView2Loader.dll beside it" test -f "$program_dir/WebView2Loader.dll"
check "the upgrade stopped the older service, ending its engine" no_engine
check "the new engine service running" service_running
check "connect through the new service" connect_through_service
check "the service reports the connection" service_state_is connected

echo "== installed again over itself"
run_silently "$installer"
check "every staged file installed unchanged" same_tree
check "nothing but the staged files and the uninstaller" installed_files_are_only_the_staged_ones
check "shortcut still there" shortcut_points_at_the_program
check "still one entry, version 1.0.0" one_entry_for_version 1.0.0
check "engine service running again" service_running
check "a disconnect through the service" disconnect_through_service

echo "== uninstall with the engine running"
"$wine" reg add "$run_key" /v Corvane /t REG_SZ /d '"C:\Program Files\Corvane\corvane.exe"' /f \
  </dev/null >/dev/null 2>&1
"$wine" reg add "$run_key" /v SomethingElse /t REG_SZ /d 'C:\other.exe' /f </dev/null >/dev/null 2>&1
mkdir -p "$user_data/config" "$user_data/webview"
printf '{"outbounds":[]}' >"$user_data/config/singbox.json"
printf 'kept' >"$user_data/webview/Local Storage"
"$wine" 'C:\Program Files\Corvane\binaries\sing-box-x86_64-pc-windows-msvc.exe' run -c \
  'C:\users\'"$(id -un)"'\AppData\Roaming\com.halvorn.corvane\config\singbox.json' \
  </dev/null >/dev/null 2>&1 &
engine_pid=$!
sleep 2
check "engine stand-in running before the uninstall" kill -0 "$engine_pid"
check "connect through the service before the uninstall" connect_through_service
check "autostart value set before the uninstall" test -n "$(reg_value "$run_key" Corvane)"

run_silently "$program_dir/uninstall.exe"
engine_ended() {
  local waited=0
  while kill -0 "$engine_pid" 2>/dev/null && [ $waited -lt 20 ]; do sleep 1; waited=$((waited + 1)); done
  ! kill -0 "$engine_pid" 2>/dev/null
}
check "the running engine ended" engine_ended
check "no engine left" no_engine
check "the engine service removed" service_absent
check "its pipe gone" no_service_pipe
check "its folder with the last configuration gone" test ! -e "$program_dir/data"
wait_gone() { local w=0; while [ -e "$1" ] && [ $w -lt 20 ]; do sleep 1; w=$((w + 1)); done; [ ! -e "$1" ]; }
check "program folder removed" wait_gone "$program_dir"
check "shortcut removed" test ! -e "$shortcut"
entry_gone() { ! reg_key_exists "$uninstall_key"; }
check "Apps & features entry removed" entry_gone
check "autostart value removed" test -z "$(reg_value "$run_key" Corvane)"
check "other autostart values kept" test -n "$(reg_value "$run_key" SomethingElse)"
check "the user's data kept" test "$(cat "$user_data/webview/Local Storage")" = kept -a \
  -f "$user_data/config/singbox.json"

if [ $failures -ne 0 ]; then
  echo "$failures installer check(s) failed" >&2
  exit 1
fi
echo "installer checks passed"
