# shellcheck shell=bash
# Sourced by the wine tests (bash), after support/e2e.sh: a throw-away prefix, a session kept
# alive by `wineserver -p`, and what the tests read from wine's registry and service manager.

# Every wine command from here on runs in $WORK/prefix, quiet and without a display.
# Wine names Unix files through the locale's character set, which must be UTF-8 for folders
# such as "für"; the C locale keeps the user locale en-US and the ANSI code page 1252.
use_prefix() {
  export WINEPREFIX=$WORK/prefix WINEDEBUG=-all LANG=C.UTF-8
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset DISPLAY WAYLAND_DISPLAY
}

# Skips unless wine, and python3 for the peers, are there.
need_wine() {
  local tool
  for tool in wine wineserver wineboot python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (tools/deps installs it)"
  done
}

# Creates the prefix, then boots a session that keeps running until wine_shut_down, with RpcSs
# running. Services inherit the booting command's stderr: with +eventlog their event-log entries
# go to LOG.
#
# Wine starts RpcSs only when a program first needs it, as vellomir.exe does. The manager then
# opens a new control pipe and names it in the registry (ServiceCurrent) for the new service
# process; a program that calls the service dispatcher meanwhile, as vellomir.exe started by hand
# does, can take that pipe first and then runs as RpcSs instead of failing to connect. Started
# here, RpcSs holds its pipe before any test program runs.
wine_boot() {
  local log=$1
  wineboot -i >"$WORK/wineboot.log" 2>&1 || {
    cat "$WORK/wineboot.log"
    return 1
  }
  wineserver -k
  wineserver -w
  wineserver -p
  WINEDEBUG=-all,+eventlog wine cmd /c exit 2>>"$log"
  wine sc start RpcSs >/dev/null 2>&1
  for ((i = 0; i < 100; i++)); do
    [[ "$(service_state RpcSs)" == RUNNING ]] && return 0
    sleep 0.1
  done
  echo "    RpcSs is $(service_state RpcSs), not RUNNING"
  return 1
}

wine_shut_down() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
}

# The data of one value as `wine reg query` prints it (CRLF lines, four-space columns, the OEM
# code page 437 into a pipe).
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | iconv -f IBM437 -t UTF-8 | tr -d '\r' |
    awk -v name="$2" 'BEGIN { FS = "    " } $2 == name { print $4; found = 1 } END { exit !found }'
}
# The state of the service NAME (Service1 unless given), as `wine sc query` names it.
service_state() {
  wine sc query "${1:-Service1}" 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'
}

# The processes other than this shell that still run in this prefix, on one line, each with its
# command line, once they have had up to 30 s to end: `wineserver -k` has the server kill its
# clients, and `-w` returns when the server itself has ended, which can be before the system has
# taken the last client away; a process being killed is still listed until it has exited, which
# on a machine busy with other test runs can take seconds.
wine_processes_left() {
  local left pid end=$((SECONDS + 30))
  while left=$(prefix_processes "$BASHPID") && [[ -n $left ]] && ((SECONDS < end)); do
    sleep 0.1
  done
  for pid in $left; do
    printf '%s (%s) ' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}
# The processes of this prefix but this shell, its subshell PID (the one asking) and python's own.
prefix_processes() {
  python3 - "$WINEPREFIX" "$$" "$1" <<'PY'
import os, sys
mine = {os.getpid(), os.getppid(), int(sys.argv[2]), int(sys.argv[3])}
marker = ("WINEPREFIX=" + sys.argv[1]).encode()
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            if marker in f.read().split(b"\0") and int(pid) not in mine:
                print(pid, end=" ")
    except OSError:
        pass
PY
}
