#!/usr/bin/env bash
# The Windows installer under wine, silent (/S) throughout, in a fresh prefix: installed into
# the default folder and uninstalled without a trace; installed into a chosen folder, settings
# written, a query relayed by the service; installed again over the running service; then
# uninstalled, keeping only the changed settings and the service's log.
#
# Usage: tests/wine/installer.sh vellomir-VERSION-setup.exe
# Exit codes: 0 passed, 1 a check failed, 77 skipped (no wine or no makensis to build it).
# KEEP=1 keeps the scratch folder (prefix, logs) for a look afterwards.
set -uo pipefail

SETUP=${1:-}
HERE=$(cd "$(dirname "$0")" && pwd)
SAMPLE=$HERE/../../packaging/Vellomir.ini
# shellcheck source=SCRIPTDIR/../support/e2e.sh
source "$HERE/../support/e2e.sh"
# shellcheck source=SCRIPTDIR/prefix.sh
source "$HERE/prefix.sh"
need_wine
command -v makensis >/dev/null || skip "makensis is not installed (tools/deps installs nsis)"
if [[ -z "$SETUP" || ! -f "$SETUP" ]]; then
  echo "no installer '$SETUP': build it with cmake --workflow --preset installer"
  exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vellomir-setup.XXXXXX") || exit 1
use_prefix
DRIVE_C=$WINEPREFIX/drive_c
DEFAULT="$DRIVE_C/Program Files/Vellomir"
WIN_DEFAULT='C:\Program Files\Vellomir'
# Chosen with a space in it: the service's command line only works quoted.
CHOSEN="$DRIVE_C/Kestrune Relays/Vellomir"
WIN_CHOSEN='C:\Kestrune Relays\Vellomir'
PRODUCT_KEY='HKLM\Software\Kestrune\Vellomir'
SERVICE_KEY='HKLM\System\CurrentControlSet\Services\Service1'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vellomir'

cleanup() {
  stop_peers
  wine_shut_down
  if [[ -n "${KEEP:-}" ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# Polls until the command holds, for at most SECONDS.
wait_until() {
  local seconds=$1
  shift
  for ((i = 0; i < seconds * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "    still not: $*"
  return 1
}
state_is() { [[ "$(service_state)" == "$1" ]]; }
# An uninstaller copies itself away and returns at once; the copy removes the entry in the
# list of programs last.
uninstall() {
  wine "$1\\uninstall.exe" /S
  wait_until 20 fails wine reg query "$UNINSTALL_KEY"
}
# NSIS takes /D= only unquoted and last, which wine's own argument quoting would break for a
# path with a space: cmd passes the line as it stands.
install_into() { wine cmd /c "C:\\setup.exe /S /D=$1"; }

step "fresh prefix and a session that keeps running"
wine_boot "$WORK/session.log" || exit 1
cp "$SETUP" "$DRIVE_C/setup.exe"

step "install silently into the default folder"
wine "$DRIVE_C/setup.exe" /S
check "the installer exits 0" equals "$?" 0
for file in vellomir.exe README.md LICENSE.txt uninstall.exe docs/settings.md; do
  check "$file is in the folder" test -f "$DEFAULT/$file"
done
check "the sample settings are there as shipped" cmp -s "$SAMPLE" "$DEFAULT/Vellomir.ini"
check "the service runs the installed program" \
  equals "$(reg_value "$SERVICE_KEY" ImagePath)" "\"$WIN_DEFAULT\\vellomir.exe\""
check "it starts automatically" equals "$(reg_value "$SERVICE_KEY" Start)" 0x2
check "it is not started yet" equals "$(service_state)" STOPPED
check "RootPath names the folder" equals "$(reg_value "$PRODUCT_KEY" RootPath)" "\"$WIN_DEFAULT\\\""
check "the list of programs has it" equals "$(reg_value "$UNINSTALL_KEY" DisplayVersion)" 1.03
check "with its uninstaller" \
  equals "$(reg_value "$UNINSTALL_KEY" UninstallString)" "\"$WIN_DEFAULT\\uninstall.exe\""

step "uninstall silently: nothing stays"
uninstall "$WIN_DEFAULT"
check "the list of programs has it no more" fails wine reg query "$UNINSTALL_KEY"
check "the service is gone" fails wine sc query Service1
check "the product key is gone" fails wine reg query "$PRODUCT_KEY"
check "the folder is gone, unchanged settings with it" test ! -e "$DEFAULT"

step "install silently into a chosen folder, fill in the settings, relay"
read -r LISTEN_PORT UPSTREAM_PORT ANSWER_PORT < <(free_ports 3)
install_into "$WIN_CHOSEN"
check "the installer exits 0" equals "$?" 0
check "the program is in the chosen folder" test -f "$CHOSEN/vellomir.exe"
check "the service runs it from there" \
  equals "$(reg_value "$SERVICE_KEY" ImagePath)" "\"$WIN_CHOSEN\\vellomir.exe\""
printf '%s\r\n' "; filled in by the installer test" "[Options]" "LogFile=relay.log" \
  "ListenIP=127.0.0.1" "ListenPort=$LISTEN_PORT" \
  "ForwardDNSQueryToHost=127.0.0.1" "ForwardDNSQueryToPort=$UPSTREAM_PORT" \
  "SendDNSResponseToHost=127.0.0.1" "SendDNSResponseToPort=$ANSWER_PORT" \
  "DiscardLogSize=100" >"$CHOSEN/Vellomir.ini"
cp "$CHOSEN/Vellomir.ini" "$WORK/settings.ini"
start_peers "$UPSTREAM_PORT" "$ANSWER_PORT"
check "sc start" quiet wine sc start Service1
check "RUNNING" wait_until 10 state_is RUNNING
check "it listens" wait_grep 5 "Listen on 127.0.0.1:$LISTEN_PORT" "$CHOSEN/relay.log"
check "the listening port is bound" wait_listening
query 1234 www.example.test
check "the answer is relayed" answered 1234 www.example.test

step "install again over the running service"
install_into "$WIN_CHOSEN"
check "the installer exits 0" equals "$?" 0
check "the changed settings are kept" cmp -s "$WORK/settings.ini" "$CHOSEN/Vellomir.ini"
check "the service is registered" \
  equals "$(reg_value "$SERVICE_KEY" ImagePath)" "\"$WIN_CHOSEN\\vellomir.exe\""
check "and running again" wait_until 10 state_is RUNNING
check "it listens again" wait_lines 5 "Listen on 127.0.0.1:$LISTEN_PORT" 2 "$CHOSEN/relay.log"
check "the listening port is bound again" wait_listening
query 5678 again.example.test
check "the new program relays" answered 5678 again.example.test

step "uninstall silently: the service and the files go, changed settings stay"
uninstall "$WIN_CHOSEN"
check "the list of programs has it no more" fails wine reg query "$UNINSTALL_KEY"
check "the service is gone" fails wine sc query Service1
check "its registry key is gone" fails wine reg query "$SERVICE_KEY"
check "the product key is gone" fails wine reg query "$PRODUCT_KEY"
for file in vellomir.exe README.md LICENSE.txt uninstall.exe docs; do
  check "$file is gone" test ! -e "$CHOSEN/$file"
done
check "the changed settings stay" cmp -s "$WORK/settings.ini" "$CHOSEN/Vellomir.ini"
check "and so does the activity log, and nothing else" \
  equals "$(cd "$CHOSEN" && ls)" "$(printf '%s\n' Vellomir.ini relay.log)"
check "the listen port is released" port_free "$LISTEN_PORT"

step "shut wine down"
stop_peers
wine_shut_down
check "no wine process left" equals "$(wine_processes_left)" ""

step "done: $failures failure(s)"
exit $((failures > 0))
