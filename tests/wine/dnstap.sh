#!/usr/bin/env bash
# The Windows build's dnstap stream under wine: vellomir.exe, installed and started as the
# service Service1 with DnstapSocket=tcp:..., writes its stream over TCP with its own Frame
# Streams writer to Debian's fstrm_capture on Linux (libfstrm's reader), relaying one query
# upstream and answering its repeat from the cache; at the service's stop the stream ends as the
# protocol says, and dnstap-ldns reads from the captured file the client's two queries and two
# answers and the forwarder's query and answer, with their addresses, ports and names.
#
# Usage: tests/wine/dnstap.sh BUILD_DIR     (BUILD_DIR holds vellomir.exe)
# Exit codes: 0 passed, 1 a check failed, 77 skipped (no wine, no mingw-w64, no build, no
# fstrm_capture or dnstap-ldns). KEEP=1 keeps the scratch folder (prefix, logs, the capture).
set -uo pipefail

BUILD=${1:-}
EXE_SRC=$BUILD/vellomir.exe
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../support/e2e.sh
source "$HERE/../support/e2e.sh"
# shellcheck source=SCRIPTDIR/prefix.sh
source "$HERE/prefix.sh"
need_wine
command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  skip "mingw-w64 is not installed (tools/deps installs it)"
for tool in fstrm_capture dnstap-ldns; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/deps installs it)"
done
[[ -n "$BUILD" && -f "$EXE_SRC" ]] ||
  skip "no Windows build in '$BUILD' (cmake --preset windows && cmake --build --preset windows)"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vellomir-wine-dnstap.XXXXXX")
use_prefix

INSTALL=$WORK/Vellomir
EXE=$INSTALL/vellomir.exe
LOG=$INSTALL/relay.log
CAPTURE=$WORK/tap.fstrm
CAPTURE_PID=''

cleanup() {
  stop_peers
  [[ -n "$CAPTURE_PID" ]] && kill "$CAPTURE_PID" 2>/dev/null
  wine_shut_down
  if [[ -n "${KEEP:-}" ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

wait_for_state() {
  for ((i = 0; i < $2 * 10; i++)); do
    [[ "$(service_state)" == "$1" ]] && return 0
    sleep 0.1
  done
  echo "    the service is $(service_state), not $1"
  return 1
}
# Whether a TCP port is free on 127.0.0.1, which free_ports (UDP) does not ask.
tcp_port_free() {
  python3 -c 'import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_STREAM).bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
# Waits until a socket listens on TCP port PORT, for at most ten seconds.
wait_tcp_listening() {
  for ((i = 0; i < 100; i++)); do
    [[ -n "$(ss -H -t -l -n "sport = :$1")" ]] && return 0
    sleep 0.1
  done
  echo "    nothing listens on TCP port $1 after 10 s"
  return 1
}

step "create the wine prefix and install"
wine_boot "$WORK/session.log" || exit 1
mkdir -p "$INSTALL"
cp "$EXE_SRC" "$EXE"
check "/INSTALL /SILENT" quiet wine "$EXE" /INSTALL /SILENT

for ((i = 0; i < 20; i++)); do
  read -r LISTEN_PORT UPSTREAM_PORT ANSWER_PORT TAP_PORT < <(free_ports 4)
  tcp_port_free "$TAP_PORT" && break
done
echo "  ports: listen $LISTEN_PORT, upstream $UPSTREAM_PORT, answers $ANSWER_PORT," \
  "collector $TAP_PORT"

step "a collector on Linux: fstrm_capture on TCP port $TAP_PORT"
# Four -d: its debugging lines name each control frame it takes and sends.
fstrm_capture -d -d -d -d -t protobuf:dnstap.Dnstap -a 127.0.0.1 -p "$TAP_PORT" -w "$CAPTURE" \
  >"$WORK/capture.out" 2>"$WORK/capture.err" &
CAPTURE_PID=$!
check "fstrm_capture listens" wait_tcp_listening "$TAP_PORT"

cat >"$INSTALL/Vellomir.ini" <<EOF
; written by the wine dnstap test
[Options]
LogFile=relay.log
ListenIP=127.0.0.1
ListenPort=$LISTEN_PORT
ForwardDNSQueryToHost=127.0.0.1
ForwardDNSQueryToPort=$UPSTREAM_PORT
SendDNSResponseToHost=127.0.0.1
SendDNSResponseToPort=$ANSWER_PORT
DnstapSocket=tcp:127.0.0.1:$TAP_PORT
DnstapIdentity=wine-relay
DiscardLogSize=100
EOF
start_peers "$UPSTREAM_PORT" "$ANSWER_PORT" 127.0.0.1

step "start, relay a query, answer its repeat from the cache"
check "sc start" quiet wine sc start Service1
check "RUNNING" wait_for_state RUNNING 10
check "the stream is set up" wait_grep 10 "Dnstap to tcp:127.0.0.1:$TAP_PORT" "$LOG"
check "the listening port is bound" wait_listening
check "answer relayed" ask 1234 www.example.test
check "a repeat is answered from the cache" ask beef www.example.test
check "one query went upstream" equals "$(upstream_count)" 1

step "stop: the stream ends, then the collector"
check "sc stop" quiet wine sc stop Service1
check "STOPPED" wait_for_state STOPPED 15
check "the handshake: READY taken" grep -q "received FSTRM_CONTROL_READY" "$WORK/capture.err"
check "the handshake: ACCEPT sent" grep -q "sending FSTRM_CONTROL_ACCEPT" "$WORK/capture.err"
check "the handshake: START taken" grep -q "received FSTRM_CONTROL_START" "$WORK/capture.err"
check "the stream's end: STOP taken" wait_grep 10 "received FSTRM_CONTROL_STOP" "$WORK/capture.err"
check "the stream's end: FINISH sent" wait_grep 10 "sending FSTRM_CONTROL_FINISH" "$WORK/capture.err"
kill -TERM "$CAPTURE_PID"
wait "$CAPTURE_PID"
check "fstrm_capture ends cleanly" equals "$?" 0
CAPTURE_PID=''

step "dnstap-ldns reads the captured stream"
dnstap-ldns -y -r "$CAPTURE" >"$WORK/ldns.yaml" 2>"$WORK/ldns.err"
check "dnstap-ldns reads the file" equals "$?" 0
count() { grep -c -- "$1" "$WORK/ldns.yaml"; }
check "two client queries" equals "$(count '^  type: CLIENT_QUERY$')" 2
check "two client answers" equals "$(count '^  type: CLIENT_RESPONSE$')" 2
check "one forwarder query" equals "$(count '^  type: FORWARDER_QUERY$')" 1
check "one forwarder answer" equals "$(count '^  type: FORWARDER_RESPONSE$')" 1
check "every message carries the identity" equals "$(count '^identity: "wine-relay"$')" 6
check "the upstream's port" equals "$(count "^  response_port: $UPSTREAM_PORT$")" 2
check "the name, in every message" test "$(count 'www\.example\.test\.')" -ge 6
check "IPv4 throughout" equals "$(count '^  socket_family: INET$')" 6

step "uninstall and shut wine down"
check "/UNINSTALL /SILENT" quiet wine "$EXE" /UNINSTALL /SILENT
stop_peers
wine_shut_down
left=$(wine_processes_left)
check "no wine process left" equals "$left" ""

step "done: $failures failure(s)"
[[ $failures -gt 0 && -z "${KEEP:-}" ]] && sed 's/^/    /' "$WORK/ldns.yaml" "$WORK/capture.err" | head -80
exit $((failures > 0))
