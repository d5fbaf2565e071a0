#!/usr/bin/env bash
# End-to-end test of the Windows build under wine: vellomir.exe refuses to install from a folder
# the ANSI code page cannot spell, installs itself as the service Service1 from one it can,
# runs under wine's service manager, relays DNS queries between Linux peers on loopback,
# pauses, continues, stops, fails cleanly on a port that is taken, and uninstalls.
#
# Usage: tests/wine/e2e.sh BUILD_DIR     (BUILD_DIR holds vellomir.exe and svcctl.exe)
# Exit codes: 0 passed, 1 a check failed, 77 skipped (no wine, no mingw-w64 or no build).
# KEEP=1 keeps the scratch folder (prefix, logs) for a look afterwards.
set -uo pipefail

BUILD=${1:-}
EXE_SRC=$BUILD/vellomir.exe
CTL_SRC=$BUILD/svcctl.exe
skip() {
  echo "SKIPPED: $*"
  exit 77
}
for tool in wine wineserver wineboot python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/deps installs it)"
done
command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  skip "mingw-w64 is not installed (tools/deps installs it)"
[[ -n "$BUILD" && -f "$EXE_SRC" && -f "$CTL_SRC" ]] ||
  skip "no Windows build in '$BUILD' (cmake --preset windows && cmake --build --preset windows)"

T0=$(date +%s%N)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vellomir-wine.XXXXXX")
# Wine names Unix files through the locale's character set, which must be UTF-8 for the
# folders below; the C locale keeps the user locale en-US and the ANSI code page 1252.
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all LANG=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# A space in the folder name: the service's command line must be quoted to work at all. The
# "ü" is in the ANSI code page, so the ANSI calls reach this folder.
INSTALL="$WORK/Program Files/Dienste für Vellomir"
EXE=$INSTALL/vellomir.exe
CTL=$WORK/svcctl.exe
WIN_INSTALL="Z:$(tr / '\\' <<<"$INSTALL")\\"
SESSION_LOG=$WORK/session.log
LOG=$INSTALL/relay.log
PRODUCT_KEY='HKLM\Software\Kestrune\Vellomir'
MAKER_KEY='HKLM\Software\Kestrune'
SERVICE_KEY='HKLM\System\CurrentControlSet\Services\Service1'
PEERS_PID='' HOLDER_PID='' HAND_PID=''

cleanup() {
  for pid in $PEERS_PID $HOLDER_PID $HAND_PID; do kill "$pid" 2>/dev/null; done
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  if [[ -n "${KEEP:-}" ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

elapsed() { echo $((($(date +%s%N) - T0) / 1000000)); }
step() { echo "[$(elapsed) ms] $*"; }
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "  ok   $what"
  else
    echo "  FAIL $what"
    failures=$((failures + 1))
  fi
}
quiet() { "$@" >/dev/null 2>&1; }
fails() { ! "$@" >/dev/null 2>&1; }
equals() {
  [[ "$1" == "$2" ]] && return
  echo "    got:  '$1'"
  echo "    want: '$2'"
  return 1
}

# The data of one value as `wine reg query` prints it (CRLF lines, four-space columns, the OEM
# code page 437 into a pipe).
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | iconv -f IBM437 -t UTF-8 | tr -d '\r' |
    awk -v name="$2" 'BEGIN { FS = "    " } $2 == name { print $4; found = 1 } END { exit !found }'
}
service_state() { wine sc query Service1 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'; }
wait_state() { quiet wine "$CTL" Service1 wait "$1" "$2"; }

# Polls until `grep -q PATTERN FILE` holds, for at most SECONDS.
wait_grep() {
  local seconds=$1 pattern=$2 file=$3
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "    '$pattern' not in $(basename "$file")"
  return 1
}

# The Linux peers: an upstream that answers every A query with 192.0.2.1 and notes each query
# in upstream.txt, and the answer endpoint that notes each datagram it gets in answers.txt, both
# as hex lines. A query for a name starting "away." closes the upstream's port for 1.5 s (noted
# in upstream.state). They end by themselves after five minutes.
cat >"$WORK/peers.py" <<'EOF'
import socket, struct, sys, threading, time

def question_end(msg):
    p = 12
    while p < len(msg) and msg[p] != 0:
        p += 1 + msg[p]
    return p + 5

def note(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")

def upstream(port, path, state):
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", port))
        note(state, "bound")
        while True:
            query, source = sock.recvfrom(65535)
            note(path, query.hex())
            if query[12:17] == b"\x04away":
                break
            end = question_end(query)
            answer = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0) + query[12:end]
            answer += struct.pack("!HHHLH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("192.0.2.1")
            sock.sendto(answer, source)
        sock.close()
        note(state, "closed")
        time.sleep(1.5)

def answers(sock, path):
    while True:
        note(path, sock.recvfrom(65535)[0].hex())

ans = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ans.bind(("127.0.0.1", int(sys.argv[2])))
threading.Thread(target=upstream, args=(int(sys.argv[1]), sys.argv[3], sys.argv[5]),
                 daemon=True).start()
threading.Thread(target=answers, args=(ans, sys.argv[4]), daemon=True).start()
time.sleep(300)
EOF

# Polls until COUNT lines of FILE match PATTERN, for at most SECONDS.
wait_lines() {
  local seconds=$1 pattern=$2 count=$3 file=$4
  for ((i = 0; i < seconds * 10; i++)); do
    [[ "$(grep -c -- "$pattern" "$file" 2>/dev/null)" == "$count" ]] && return 0
    sleep 0.1
  done
  echo "    $(grep -c -- "$pattern" "$file" 2>/dev/null) lines match '$pattern' in $(basename "$file")"
  return 1
}

# NAME in DNS label form, as hex digits.
name_hex() {
  local label hex=
  local -a labels
  IFS=. read -ra labels <<<"$1"
  for label in "${labels[@]}"; do
    hex+=$(printf '%02x' "${#label}")$(printf '%s' "$label" | od -An -tx1 | tr -d ' \n')
  done
  echo "$hex"
}
# The bytes of an A query for NAME with transaction ID ID (four hex digits).
query_bytes() {
  local hex
  hex=${1}01000001000000000000$(name_hex "$2")0000010001
  printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")"
}
# Sends that query to the relay's port, in bash alone: a Python start costs most of a second
# here, and this runs once per query.
query() { query_bytes "$1" "$2" >"/dev/udp/127.0.0.1/$LISTEN_PORT"; }
# Whether an answer with ID (hex) for NAME reached the answer endpoint within five seconds.
answered() {
  local hex
  hex=$(name_hex "$2")
  for ((i = 0; i < 50; i++)); do
    grep -q "^$1.*$hex" "$WORK/answers.txt" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "    no answer with ID $1 for $2"
  return 1
}
# Waits until the service holds its listening port: it binds it once its thousand upstream
# sockets are open, which takes wine a few seconds.
wait_listening() {
  for ((i = 0; i < 300; i++)); do
    port_free "$LISTEN_PORT" || return 0
    sleep 0.1
  done
  echo "    port $LISTEN_PORT still free after 30 s"
  return 1
}
upstream_count() { wc -l <"$WORK/upstream.txt" 2>/dev/null || echo 0; }
# Whether the local UDP port can be bound (by a Linux socket, so it is free for anyone).
port_free() {
  python3 -c 'import socket, sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}

step "create the wine prefix"
wineboot -i >"$WORK/wineboot.log" 2>&1 || {
  cat "$WORK/wineboot.log"
  exit 1
}
wineserver -k
wineserver -w

step "boot a session that keeps running; services write event-log traces to its log"
wineserver -p
WINEDEBUG=-all,+eventlog wine cmd /c exit 2>>"$SESSION_LOG"
mkdir -p "$INSTALL"
cp "$EXE_SRC" "$EXE"
cp "$CTL_SRC" "$CTL"
read -r LISTEN_PORT UPSTREAM_PORT ANSWER_PORT < <(python3 -c '
import socket
sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(3)]
for s in sockets: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))')
echo "  ports: listen $LISTEN_PORT, upstream $UPSTREAM_PORT, answers $ANSWER_PORT"

step "started by hand (in the background; the dispatcher gives up after about 10 s)"
WINEDEBUG=-all,+eventlog wine "$EXE" >"$WORK/hand.out" 2>"$WORK/hand.err" &
HAND_PID=$!
HAND_START=$(date +%s)

step "install from a folder the ANSI code page cannot spell"
UNSPELLABLE=$WORK/Кириллица
mkdir -p "$UNSPELLABLE"
cp "$EXE_SRC" "$UNSPELLABLE/vellomir.exe"
wine "$UNSPELLABLE/vellomir.exe" /INSTALL /SILENT >"$WORK/unspellable.out" 2>"$WORK/unspellable.err"
check "refused with exit code 1" equals "$?" 1
check "nothing on stdout" equals "$(tr -d '\r' <"$WORK/unspellable.out")" ""
check "the reason on stderr" grep -q '^Service "Vellomir" konnte nicht installiert werden; Fehler: ".*ANSI-Codepage 1252.*"'$'\r''$' \
  "$WORK/unspellable.err"
check "no service registered" fails wine sc query Service1
check "no product key recorded" fails wine reg query "$PRODUCT_KEY"

step "install"
check "another product of the maker is there" quiet wine reg add "$MAKER_KEY\\Other" /v Keep /d yes /f
quiet wine "$EXE" /INSTALL /SILENT >"$WORK/install.out" 2>&1
check "/INSTALL /SILENT succeeds without a word" equals "$(tr -d '\r' <"$WORK/install.out")" ""
check "RootPath is the quoted install folder" equals "$(reg_value "$PRODUCT_KEY" RootPath)" "\"$WIN_INSTALL\""
check "Version" equals "$(reg_value "$PRODUCT_KEY" Version)" '"1.03"'
check "automatic start" equals "$(reg_value "$SERVICE_KEY" Start)" 0x2
check "own process" equals "$(reg_value "$SERVICE_KEY" Type)" 0x10
check "normal error control" equals "$(reg_value "$SERVICE_KEY" ErrorControl)" 0x1
check "display name" equals "$(reg_value "$SERVICE_KEY" DisplayName)" Vellomir
check "local system account" equals "$(reg_value "$SERVICE_KEY" ObjectName)" LocalSystem
check "command line is the quoted path" equals "$(reg_value "$SERVICE_KEY" ImagePath)" "\"${WIN_INSTALL}vellomir.exe\""
check "installed, not running" equals "$(service_state)" STOPPED
wine "$EXE" /INSTALL >"$WORK/again.out" 2>"$WORK/again.err"
check "installing twice exits 0" equals "$?" 0
check "installing twice says why on stderr" \
  grep -q '^Service "Vellomir" konnte nicht installiert werden; Fehler: ".\+"'$'\r''$' "$WORK/again.err"

cat >"$INSTALL/Vellomir.ini" <<EOF
; written by the wine end-to-end test
[Options]
LogFile=relay.log
ListenIP=127.0.0.1
ListenPort=$LISTEN_PORT
ForwardDNSQueryToHost=127.0.0.1
ForwardDNSQueryToPort=$UPSTREAM_PORT
SendDNSResponseToHost=LOCALHOST
SendDNSResponseToPort=$ANSWER_PORT
DiscardLogSize=100
EOF
python3 "$WORK/peers.py" "$UPSTREAM_PORT" "$ANSWER_PORT" "$WORK/upstream.txt" "$WORK/answers.txt" \
  "$WORK/upstream.state" &
PEERS_PID=$!

step "wait for the hand-started run to end, before any service starts"
for ((i = 0; i < 200; i++)); do
  kill -0 "$HAND_PID" 2>/dev/null || break
  sleep 0.1
done
wait "$HAND_PID"
HAND_RC=$?
HAND_PID=
check "started by hand: exits 0" equals "$HAND_RC" 0
check "started by hand: ends within 20 s" test $(($(date +%s) - HAND_START)) -le 20
check "started by hand: one event-log entry" \
  test "$(grep -c 'eventlog:ReportEventW L"' "$WORK/hand.err")" = 1

step "start"
check "sc start" quiet wine sc start Service1
check "RUNNING" wait_state RUNNING 10
check "settings read into the log" wait_grep 5 "Listen on 127.0.0.1:$LISTEN_PORT" "$LOG"
check "log lines carry the regional date and time" \
  grep -qE '^[0-9]{1,2}/[0-9]{1,2}/[0-9]{4} [0-9]{1,2}:[0-9]{2}:[0-9]{2} [AP]M Vellomir v1\.03'$'\r''$' "$LOG"

step "relay"
check "the listening port is bound" wait_listening
query 1234 www.example.test
check "answer relayed with the query's ID" answered 1234 www.example.test
check "query went upstream" equals "$(upstream_count)" 1
check "the name is logged" wait_grep 5 " www.example.test"$'\r' "$LOG"
query beef www.example.test
check "a repeat is answered from the cache with its new ID" answered beef www.example.test
check "the hit is logged" wait_grep 5 "Cache Hit www.example.test" "$LOG"
check "a hit does not go upstream" equals "$(upstream_count)" 1
# Longer than any query may be; dd sends it with one write, so as one datagram.
{
  query_bytes 1235 huge.example.test
  head -c 9000 /dev/zero
} >"$WORK/huge.bin"
dd if="$WORK/huge.bin" bs=64k count=1 status=none >"/dev/udp/127.0.0.1/$LISTEN_PORT"
query 1236 after.example.test
check "the next query after an oversized one is relayed" answered 1236 after.example.test
check "the oversized one is dropped unseen" equals "$(upstream_count)" 2
check "and not logged" fails grep -q huge.example.test "$LOG"

step "upstream away for a moment"
query 3001 away.example.test
check "the upstream closes its port" wait_grep 5 closed "$WORK/upstream.state"
# Sent to a closed port: whatever the system makes of the ICMP reply, both queries are answered
# as timed out and the relay goes on.
query 3002 gone.example.test
check "each unanswered query gets an empty answer" wait_lines 5 '^$' 2 "$WORK/answers.txt"
check "the upstream is back" wait_lines 5 '^bound$' 2 "$WORK/upstream.state"
query 3003 back.example.test
check "relaying goes on afterwards" answered 3003 back.example.test

step "pause and continue"
check "pause" quiet wine "$CTL" Service1 pause
check "PAUSED" wait_state PAUSED 5
query 2001 paused.example.test
check "relaying goes on while paused" answered 2001 paused.example.test
check "continue" quiet wine "$CTL" Service1 continue
check "RUNNING again" wait_state RUNNING 5
check "interrogate keeps it running" equals "$(wine "$CTL" Service1 interrogate | tr -d '\r')" RUNNING

step "stop"
check "sc stop" quiet wine sc stop Service1
check "STOPPED" wait_state STOPPED 10
check "exit code 0" grep -q '^STOPPED exit=0 ' <(wine "$CTL" Service1 query | tr -d '\r')
check "the listen port is released" port_free "$LISTEN_PORT"

step "listen port taken by another program"
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1])))
print("bound", flush=True); time.sleep(120)' "$LISTEN_PORT" >"$WORK/holder.out" &
HOLDER_PID=$!
check "port held" wait_grep 5 bound "$WORK/holder.out"
quiet wine sc start Service1
check "the service ends STOPPED" wait_state STOPPED 15
check "its exit code is still 0" grep -q '^STOPPED exit=0 ' <(wine "$CTL" Service1 query | tr -d '\r')
check "the failure is in the event log" wait_grep 5 \
  'eventlog:ReportEventW L"Service fehlgeschlagen bei execute:Socket konnte nicht gebunden werden. Adresse und Port werden bereits benutzt."' \
  "$SESSION_LOG"
kill "$HOLDER_PID" 2>/dev/null
wait "$HOLDER_PID" 2>/dev/null
HOLDER_PID=

step "uninstall"
quiet wine "$EXE" /UNINSTALL /SILENT >"$WORK/uninstall.out" 2>&1
check "/UNINSTALL /SILENT succeeds without a word" equals "$(tr -d '\r' <"$WORK/uninstall.out")" ""
check "the service is gone" fails wine sc query Service1
check "its registry key is gone" fails wine reg query "$SERVICE_KEY"
check "the product key is gone" fails wine reg query "$PRODUCT_KEY"
check "the maker key stays for the other product" quiet wine reg query "$MAKER_KEY\\Other"
wine "$EXE" /UNINSTALL >"$WORK/again.out" 2>"$WORK/again.err"
check "uninstalling twice says why on stderr" \
  grep -q '^Service "Vellomir" konnte nicht deinstalliert werden; Fehler: ".\+"' "$WORK/again.err"

step "shut wine down"
kill "$PEERS_PID" 2>/dev/null
wait "$PEERS_PID" 2>/dev/null
PEERS_PID=
wineserver -k
wineserver -w
# Nothing of this prefix may outlive the test; this shell and the checker share its setting.
left=$(python3 - "$WINEPREFIX" "$$" <<'EOF'
import os, sys
mine = {os.getpid(), os.getppid(), int(sys.argv[2])}
marker = ("WINEPREFIX=" + sys.argv[1]).encode()
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            if marker in f.read().split(b"\0") and int(pid) not in mine:
                print(pid, end=" ")
    except OSError:
        pass
EOF
)
check "no wine process left" equals "$left" ""

step "done: $failures failure(s)"
exit $((failures > 0))
