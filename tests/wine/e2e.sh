#!/usr/bin/env bash
# End-to-end test of the Windows build under wine: vellomir.exe refuses to install from a folder
# the ANSI code page cannot spell, installs itself as the service Service1 from one it can,
# runs under wine's service manager, relays DNS queries between Linux peers on loopback from
# sockets connected to them, writes its counters to the event log when asked, lets answers
# expire by their TTLs and serves them with aged TTLs, stands an expired answer in for an upstream
# that fails, pauses, continues, stops, fails cleanly on a port that is taken, relays over ::1
# with every endpoint on IPv6, listens on both families with an empty ListenIP, goes on to a
# second upstream when the first is silent, takes only the senders AllowFrom names (a list of
# exactly the settings reader's 2,047 bytes read whole) and stops on an entry of it that is no
# network, on a list longer than the reader takes and on one of separators alone, stops on an
# upstream with a leading zero or named twice, serves its metrics page on loopback and stops when that
# page's port is taken, fetches a truncated answer whole over TCP and relays the truncated one
# when the upstream takes no TCP connection, checks its settings with /CHECK, saves its cache at a
# stop and serves it after the next start, and uninstalls.
#
# Usage: tests/wine/e2e.sh BUILD_DIR     (BUILD_DIR holds vellomir.exe and svcctl.exe)
# Exit codes: 0 passed, 1 a check failed, 77 skipped (no wine, no mingw-w64 or no build).
# KEEP=1 keeps the scratch folder (prefix, logs) for a look afterwards.
set -uo pipefail

BUILD=${1:-}
EXE_SRC=$BUILD/vellomir.exe
CTL_SRC=$BUILD/svcctl.exe
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../support/e2e.sh
source "$HERE/../support/e2e.sh"
# shellcheck source=SCRIPTDIR/prefix.sh
source "$HERE/prefix.sh"
need_wine
command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  skip "mingw-w64 is not installed (tools/deps installs it)"
[[ -n "$BUILD" && -f "$EXE_SRC" && -f "$CTL_SRC" ]] ||
  skip "no Windows build in '$BUILD' (cmake --preset windows && cmake --build --preset windows)"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vellomir-wine.XXXXXX")
use_prefix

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
HOLDER_PID='' HAND_PID='' SILENT_PID=''

cleanup() {
  stop_peers
  if [[ -n "$HAND_PID" ]]; then pkill -P "$HAND_PID" 2>/dev/null; fi
  for pid in $HOLDER_PID $HAND_PID $SILENT_PID; do kill "$pid" 2>/dev/null; done
  wine_shut_down
  if [[ -n "${KEEP:-}" ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

wait_state() { quiet wine "$CTL" Service1 wait "$1" "$2"; }
# Whether a line of the helper's query of Service1 ("STATE exit=N specific=N accepted=0xN")
# matches the extended regular expression PATTERN; says what it answered otherwise.
query_matches() {
  local said
  said=$(wine "$CTL" Service1 query 2>/dev/null | tr -d '\r')
  grep -qE -- "$1" <<<"$said" && return 0
  echo "    got:  '$said'"
  return 1
}

step "create the wine prefix, boot a session that keeps running; services write event-log traces to its log"
wine_boot "$SESSION_LOG" || exit 1
mkdir -p "$INSTALL"
cp "$EXE_SRC" "$EXE"
cp "$CTL_SRC" "$CTL"
# Waits until a socket listens on TCP port PORT, for at most ten seconds.
wait_tcp_listening() {
  for ((i = 0; i < 100; i++)); do
    [[ -n "$(ss -H -t -l -n "sport = :$1")" ]] && return 0
    sleep 0.1
  done
  echo "    nothing listens on TCP port $1 after 10 s"
  return 1
}
# Whether a TCP port is free on 127.0.0.1, which free_ports (UDP) does not ask.
tcp_port_free() {
  python3 -c 'import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_STREAM).bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
for ((i = 0; i < 20; i++)); do
  read -r LISTEN_PORT UPSTREAM_PORT ANSWER_PORT SILENT_PORT METRICS_PORT < <(free_ports 5)
  # The upstream takes TCP connections on its port as well.
  tcp_port_free "$METRICS_PORT" && tcp_port_free "$UPSTREAM_PORT" && break
done
echo "  ports: listen $LISTEN_PORT, upstream $UPSTREAM_PORT, answers $ANSWER_PORT," \
  "silent upstream $SILENT_PORT, metrics $METRICS_PORT"

step "started by hand (in the background; the dispatcher gives up after about 10 s)"
# The run's own end is stamped, so that how long it took does not count the steps that come
# between its start and the wait for it.
HAND_START=$(date +%s)
(
  WINEDEBUG=-all,+eventlog wine "$EXE" >"$WORK/hand.out" 2>"$WORK/hand.err"
  rc=$?
  date +%s >"$WORK/hand.ended"
  exit "$rc"
) &
HAND_PID=$!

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
ServeStaleSeconds=60
MetricsListen=127.0.0.1:$METRICS_PORT
CacheFile=cache.bin
EOF
start_peers "$UPSTREAM_PORT" "$ANSWER_PORT" 127.0.0.1 tcp

step "the settings check: /CHECK reads the service's file, or the one named"
WINEDEBUG=-all wine "$EXE" /CHECK >"$WORK/check.out" 2>"$WORK/check.err"
check "sound settings: exit code 0" equals "$?" 0
check "and not a word" equals "$(tr -d '\r' <"$WORK/check.out")$(tr -d '\r' <"$WORK/check.err")" ""
printf '[Options]\r\nForwardDNSQueryToHost=127.0.0.1\r\n' >"$WORK/broken.ini"
WINEDEBUG=-all wine "$EXE" /CHECK "$(winepath -w "$WORK/broken.ini")" \
  >"$WORK/check-broken.out" 2>"$WORK/check-broken.err"
check "a file without an answer endpoint: exit code 1" equals "$?" 1
check "the start's error on stderr, never in a box" \
  equals "$(tr -d '\r' <"$WORK/check-broken.err")" "error in ini file"

step "wait for the hand-started run to end, before any service starts"
for ((i = 0; i < 200; i++)); do
  kill -0 "$HAND_PID" 2>/dev/null || break
  sleep 0.1
done
wait "$HAND_PID"
HAND_RC=$?
HAND_PID=
check "started by hand: exits 0" equals "$HAND_RC" 0
check "started by hand: ends within 20 s" test $(($(cat "$WORK/hand.ended") - HAND_START)) -le 20
# The entries it wrote, shown when there is not exactly one.
one_entry() {
  [[ "$(grep -c 'eventlog:ReportEventW L"' "$1")" == 1 ]] && return
  echo "    $(grep -c 'eventlog:ReportEventW L"' "$1") entries; its standard error and output:"
  sed 's/^/      /' "$1" "$2"
  return 1
}
check "started by hand: one event-log entry" one_entry "$WORK/hand.err" "$WORK/hand.out"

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
# A query with the QR flag set, that is an answer, sent to the listener.
{
  query_bytes 1237 flagged.example.test | head -c 2
  printf '\x81\x80'
  query_bytes 1237 flagged.example.test | tail -c +5
} >"$WORK/flagged.bin"
dd if="$WORK/flagged.bin" bs=64k count=1 status=none >"/dev/udp/127.0.0.1/$LISTEN_PORT"
query 1236 after.example.test
check "the next query after an oversized one and an answer is relayed" answered 1236 after.example.test
check "the oversized one and the answer are dropped unseen" equals "$(upstream_count)" 2
# The log is written a moment later: once the next query's line is there, so would theirs be.
check "the next one is logged" wait_grep 5 " after.example.test"$'\r' "$LOG"
check "and not logged" fails grep -qE 'huge|flagged' "$LOG"

step "an EDNS version the upstream rejects poisons nothing"
query_edns_bytes 1241 edns.example.test 01 >"/dev/udp/127.0.0.1/$LISTEN_PORT"
check "the version-1 query is answered" answered 1241 edns.example.test
check "and went upstream" equals "$(upstream_count)" 3
query_edns_bytes 1242 edns.example.test 00 >"/dev/udp/127.0.0.1/$LISTEN_PORT"
check "the version-0 query after it is answered" answered 1242 edns.example.test
check "from upstream, not from a cached BADVERS" equals "$(upstream_count)" 4
check "with NOERROR and the address" grep -q "^12428180.*c0000201\$" "$WORK/answers.txt"

step "the connected pool (wine's sockets are the host's, so the kernel lists them)"
# The local ends of the UDP sockets connected to HOST:PORT (HOST 127.0.0.1 unless given; ss
# counts a dual-stack socket connected to ::ffff:127.0.0.1 among them). Asked of the kernel with
# a filter (sock_diag, through ss) rather than read from /proc/net/udp: that file is made in
# pieces, each found again by counting sockets from the table's start, so while the tests beside
# this one open and close sockets, a line can be skipped or come twice.
connected_to() {
  local host=${2:-127.0.0.1}
  [[ $host == *:* ]] && host="[$host]"
  ss -H -u -n state established dst "$host:$1" | awk '{print $3}'
}
count_connected_to() { connected_to "$1" "${2:-}" | wc -l; }
first_connected_port() {
  local local_end
  local_end=$(connected_to "$1" | head -n 1)
  printf '%d' "${local_end##*:}"
}
# Whether PORT answers a datagram from a connected bash socket as a closed port does: the
# socket's next write then fails.
refused_like_a_closed_port() {
  (
    exec 3>"/dev/udp/127.0.0.1/$1" || exit 2
    printf 'stranger' >&3
    sleep 0.2
    ! printf 'stranger' >&3
  ) 2>/dev/null
}
check "every pool socket is connected to the upstream" equals "$(count_connected_to "$UPSTREAM_PORT")" 1024
check "the answer socket is connected to the answer endpoint" \
  equals "$(count_connected_to "$ANSWER_PORT")" 1
check "a pool port answers a stranger as a closed port" \
  refused_like_a_closed_port "$(first_connected_port "$UPSTREAM_PORT")"
check "so does the answer socket's" refused_like_a_closed_port "$(first_connected_port "$ANSWER_PORT")"
# Had the strangers' datagrams reached the relay, the counters below would show them unmatched.

step "counters: user control 128 (wine's sc has no control command, the helper sends it)"
COUNTERS='queries=5 hits=1 forwarded=4 joined=0 answered=4 timeouts=0 table-full=0'
COUNTERS+=' dropped-oversized=1 dropped-answer-flag=1 dropped-unmatched=0 send-failed=0 send-dropped=0'
COUNTERS+=' receive-failed=0 handling-failed=0 wake-failed=0 send-retried=0 expired=0 stale-served=0'
# The upstream's own counters follow, and the access rules' after them, but wine's trace cuts a
# text after 300 characters or so and ends it in "...: only their start is seen here.
COUNTERS+=' upstream1-queries=4 upstream1-'
# Another user code means nothing here: whether wine passes the refusal on or not, it must
# write no entry (the paused step counts them).
quiet wine "$CTL" Service1 control 129
check "control 128 is taken" quiet wine "$CTL" Service1 control 128
# Wine traces an information entry as trace:, an error entry as err:, after the thread's ID.
check "one information entry with the counters in the event log" \
  wait_lines 5 "^[0-9a-f]*:trace:eventlog:ReportEventW L\"$COUNTERS" 1 "$SESSION_LOG"
check "the activity log does not hear of it" fails grep -q 'queries=' "$LOG"
check "still RUNNING" equals "$(service_state)" RUNNING

step "the metrics page (MetricsListen) over loopback"
# --noproxy: a proxy named in the environment must not carry a loopback request elsewhere.
scrape() { curl --silent --show-error --noproxy '*' --max-time 10 "$@"; }
METRICS_URL=http://127.0.0.1:$METRICS_PORT
check "GET /metrics answers 200" scrape --fail -o "$WORK/metrics.txt" "$METRICS_URL/metrics"
check "vellomir_queries_total counts the queries sent so far" \
  grep -qx 'vellomir_queries_total 5' "$WORK/metrics.txt"
check "and so do the other counters of control 128" \
  grep -qx 'vellomir_hits_total 1' "$WORK/metrics.txt"
check "the build is named" grep -qxF 'vellomir_build_info{version="1.03"} 1' "$WORK/metrics.txt"
if command -v promtool >/dev/null; then
  check "the page is in the Prometheus text format" quiet promtool check metrics <"$WORK/metrics.txt"
else
  echo "  note promtool is not installed (package prometheus): the page's format is not checked"
fi
check "another path is 404" \
  equals "$(scrape -o /dev/null -w '%{http_code}' "$METRICS_URL/other")" 404
check "the relay goes on meanwhile" ask 1301 after-scrape.example.test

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

# The size, the flags and the answer count of the last answer with ID (hex) that reached the
# answer endpoint, "SIZE FLAGS COUNT" (the last two in hex).
answer_form() {
  local line
  line=$(grep "^$1" "$WORK/answers.txt" 2>/dev/null | tail -n 1)
  echo "$((${#line} / 2)) ${line:4:4} ${line:12:4}"
}
tcp_asked() { grep -c -- "$(name_hex "$1")" "$WORK/upstream-tcp.txt" 2>/dev/null; }

# After the counters step, whose figures these would change.
step "a truncated answer is fetched again over TCP, whole (RetryTruncatedOverTCP is on by default)"
TCP_SENT=$(date +%s%N)
query 1401 large.example.test
check "an answer is relayed with the query's ID" answered 1401 large.example.test
echo "  note it was seen $((($(date +%s%N) - TCP_SENT) / 1000000)) ms after the query was sent"
check "the whole one: 2,984 bytes, TC clear, eleven records" \
  equals "$(answer_form 1401)" "2984 8180 000b"
check "the upstream was asked over UDP once" equals "$(upstream_asked large.example.test)" 1
check "and over TCP once" equals "$(tcp_asked large.example.test)" 1
check "a repeat is answered from the cache" ask 1402 large.example.test
check "whole as well" equals "$(answer_form 1402)" "2984 8180 000b"
check "and asked the upstream nothing" \
  equals "$(upstream_asked large.example.test) $(tcp_asked large.example.test)" "1 1"
check "the metrics page answers" scrape --fail -o "$WORK/metrics-tcp.txt" "$METRICS_URL/metrics"
check "and counts one TCP exchange, answered" equals \
  "$(grep -E '^vellomir_tcp_(retries|answered|failed)_total ' "$WORK/metrics-tcp.txt" | tr '\n' ,)" \
  "vellomir_tcp_retries_total 1,vellomir_tcp_answered_total 1,vellomir_tcp_failed_total 0,"

# After the counters step, whose figures these would change. The waits count from when an answer
# was seen at the answer endpoint, which is after the relay cached it.
step "answers expire by their TTLs, and hits carry what is left of them"
# A TTL of 5 s leaves a hit a second later seconds to spare on a busy machine.
check "an answer with TTL 5 is relayed" ask 3101 ttl5.example.test
check "with the TTL the upstream gave" equals "$(answer_ttl 3101)" 5
sleep 1.2
check "a second later the repeat is a hit" ask 3102 ttl5.example.test
check "the hit is logged" wait_grep 5 "Cache Hit ttl5.example.test" "$LOG"
check "and carries the TTL less the second gone" at_most "$(answer_ttl 3102)" 4
check "the upstream was asked once" equals "$(upstream_asked ttl5.example.test)" 1
sleep 4
check "past its TTL the answer is not served from the cache" ask 3103 ttl5.example.test
check "the query went upstream again" equals "$(upstream_asked ttl5.example.test)" 2
check "the new answer has the full TTL" equals "$(answer_ttl 3103)" 5

step "an expired answer stands in when the upstream fails (ServeStaleSeconds=60)"
check "an answer with TTL 1 is relayed" ask 3201 flaky.example.test
check "with TTL 1" equals "$(answer_ttl 3201)" 1
sleep 1.1
check "once it expired, the query is answered" ask 3202 flaky.example.test
check "after going upstream, which answers SERVFAIL" equals "$(upstream_asked flaky.example.test)" 2
check "by the kept answer: NOERROR and the address, with the query's ID" \
  grep -q "^32028180.*c0000201\$" "$WORK/answers.txt"
check "with TTL 30" equals "$(answer_ttl 3202)" 30

step "pause and continue"
check "pause" quiet wine "$CTL" Service1 pause
check "PAUSED" wait_state PAUSED 5
query 2001 paused.example.test
check "relaying goes on while paused" answered 2001 paused.example.test
check "control 128 while paused" quiet wine "$CTL" Service1 control 128
check "is answered while paused" wait_lines 5 ':trace:eventlog:ReportEventW L"queries=' 2 "$SESSION_LOG"
check "its counters hold the two expired answers and the stale one" \
  grep -q ':trace:eventlog:ReportEventW L"queries=.* expired=2 stale-served=1 upstream1-' "$SESSION_LOG"
check "and the service stays PAUSED" equals "$(service_state)" PAUSED
check "continue" quiet wine "$CTL" Service1 continue
check "RUNNING again" wait_state RUNNING 5
check "interrogate keeps it running" equals "$(wine "$CTL" Service1 interrogate | tr -d '\r')" RUNNING

step "stop"
check "an answer with TTL 3600 is relayed" ask 3301 ttl3600.example.test
check "sc stop" quiet wine sc stop Service1
check "STOPPED" wait_state STOPPED 10
check "exit code 0" query_matches '^STOPPED exit=0 '
check "the listen port is released" port_free "$LISTEN_PORT"
check "the stop saved the cache to CacheFile" \
  wait_grep 5 "answers saved" "$LOG"
check "through a temporary file that is gone" test ! -e "$INSTALL/cache.bin.tmp"
# A second at least with the relay down, which the saved answer's TTL is to show after the start.
sleep 1.1

step "started again at once: the metrics port is taken back past the scrapes' closed connections"
echo "  note $(ss -H -t -n state time-wait "sport = :$METRICS_PORT" | wc -l) closed connection(s)" \
  "linger on the metrics port"
check "sc start" quiet wine sc start Service1
check "RUNNING" wait_state RUNNING 10
# RUNNING comes before the run binds its ports, which on a busy machine can be a while later.
check "the metrics port is listened on" wait_tcp_listening "$METRICS_PORT"
check "the metrics page answers" scrape --fail -o /dev/null "$METRICS_URL/metrics"
check "the saved cache is loaded" wait_grep 5 "answers loaded" "$LOG"
check "the listening port is bound" wait_listening
check "a saved answer is a hit after the restart" ask 3302 ttl3600.example.test
check "without asking the upstream" equals "$(upstream_asked ttl3600.example.test)" 1
check "with its TTL aged across the restart" at_most "$(answer_ttl 3302)" 3599
check "sc stop" quiet wine sc stop Service1
check "STOPPED" wait_state STOPPED 10

step "listen port taken by another program"
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1])))
print("bound", flush=True); time.sleep(120)' "$LISTEN_PORT" >"$WORK/holder.out" &
HOLDER_PID=$!
check "port held" wait_grep 5 bound "$WORK/holder.out"
quiet wine sc start Service1
check "the service ends STOPPED" wait_state STOPPED 15
check "its exit code is still 0" query_matches '^STOPPED exit=0 '
check "the failure is in the event log" wait_grep 5 \
  'eventlog:ReportEventW L"Service fehlgeschlagen bei execute:Socket konnte nicht gebunden werden. Adresse und Port werden bereits benutzt."' \
  "$SESSION_LOG"
kill "$HOLDER_PID" 2>/dev/null
wait "$HOLDER_PID" 2>/dev/null
HOLDER_PID=

step "metrics port taken by another program"
# With address reuse: the relay's scrapes left closed connections on the port, which a listener
# without it would be refused for; another listener is refused all the same.
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
print("bound", flush=True); time.sleep(120)' "$METRICS_PORT" >"$WORK/metrics-holder.out" &
HOLDER_PID=$!
check "port held" wait_grep 5 bound "$WORK/metrics-holder.out"
quiet wine sc start Service1
check "the service ends STOPPED" wait_state STOPPED 15
check "a second address-in-use failure in the event log, for the metrics port" wait_lines 5 \
  'eventlog:ReportEventW L"Service fehlgeschlagen bei execute:Socket konnte nicht gebunden werden. Adresse und Port werden bereits benutzt."' \
  2 "$SESSION_LOG"
check "the DNS port is released" port_free "$LISTEN_PORT"
kill "$HOLDER_PID" 2>/dev/null
wait "$HOLDER_PID" 2>/dev/null
HOLDER_PID=

# Writes the settings with ListenIP $1, ForwardDNSQueryToHost $2 and SendDNSResponseToHost $3
# on the ports of the steps before.
write_settings() {
  cat >"$INSTALL/Vellomir.ini" <<EOF
[Options]
LogFile=relay.log
ListenIP=$1
ListenPort=$LISTEN_PORT
ForwardDNSQueryToHost=$2
ForwardDNSQueryToPort=$UPSTREAM_PORT
SendDNSResponseToHost=$3
SendDNSResponseToPort=$ANSWER_PORT
DiscardLogSize=100
EOF
}

step "relay over ::1: the listener, the upstream and the answer endpoint on IPv6"
stop_peers
start_peers "$UPSTREAM_PORT" "$ANSWER_PORT" ::1
check "the peers are bound on ::1" wait_grep 5 bound "$WORK/upstream.state"
# The same address in three of its forms; the banner writes each in brackets and short.
write_settings ::1 '[::1]' 0:0:0:0:0:0:0:1
LISTEN_HOST=::1
check "sc start" quiet wine sc start Service1
check "RUNNING" wait_state RUNNING 10
check "the banner names the listener in brackets" \
  wait_grep 5 "Listen on [::1]:$LISTEN_PORT"$'\r' "$LOG"
check "and the upstream and the answer endpoint in the short form" \
  wait_grep 5 "Forward from [::1]:$UPSTREAM_PORT to [::1]:$ANSWER_PORT"$'\r' "$LOG"
check "the listening port is bound on ::1" wait_listening
check "but not on 127.0.0.1" port_free "$LISTEN_PORT" 127.0.0.1
query 4001 six.example.test
check "an answer is relayed over IPv6 with the query's ID" answered 4001 six.example.test
check "the query went upstream over IPv6" equals "$(upstream_count)" 1
query 4002 SIX.example.test
check "a repeat is answered from the cache" answered 4002 SIX.example.test
check "the hit is logged" wait_grep 5 "Cache Hit SIX.example.test" "$LOG"
check "and did not go upstream" equals "$(upstream_count)" 1
check "every pool socket is connected to the upstream on ::1" \
  equals "$(count_connected_to "$UPSTREAM_PORT" ::1)" 1024
check "the answer socket is connected to the answer endpoint on ::1" \
  equals "$(count_connected_to "$ANSWER_PORT" ::1)" 1
check "sc stop" quiet wine sc stop Service1
check "STOPPED" wait_state STOPPED 10

step "an empty ListenIP: one dual-stack socket takes queries over ::1 and over 127.0.0.1"
write_settings '' ::1 ::1
check "sc start" quiet wine sc start Service1
check "RUNNING" wait_state RUNNING 10
check "the banner names the port alone" wait_grep 5 "Listen on :$LISTEN_PORT"$'\r' "$LOG"
check "the listening port is bound on ::1" wait_listening
# ss writes a socket bound to :: for both families as *, one bound to :: alone as [::].
check "by one socket of both families" \
  equals "$(ss -H -u -a -n "sport = :$LISTEN_PORT" | awk '{print $4}')" "*:$LISTEN_PORT"
query 4101 over-six.example.test
check "a query over ::1 is answered" answered 4101 over-six.example.test
LISTEN_HOST=127.0.0.1
query 4102 over-four.example.test
check "a query over 127.0.0.1 is answered" answered 4102 over-four.example.test
check "both went upstream" equals "$(upstream_count)" 3
check "both are logged" wait_grep 5 " over-four.example.test"$'\r' "$LOG"
check "sc stop" quiet wine sc stop Service1
check "STOPPED" wait_state STOPPED 10
check "the listen port is released" port_free "$LISTEN_PORT" ::1

step "two upstreams, the first silent: the second answers, and after three misses the first is down"
stop_peers
start_peers "$UPSTREAM_PORT" "$ANSWER_PORT"
check "the peers are bound on 127.0.0.1" wait_grep 5 bound "$WORK/upstream.state"
# A first upstream that takes every query and answers none, noting each in silent.txt.
python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1])))
s.settimeout(120)
print("bound", flush=True)
while True:
    query = s.recv(65535)
    with open(sys.argv[2], "a") as f: f.write(query.hex() + "\n")' \
  "$SILENT_PORT" "$WORK/silent.txt" >"$WORK/silent.out" 2>&1 &
SILENT_PID=$!
check "the silent upstream is bound" wait_grep 5 bound "$WORK/silent.out"
silent_count() { grep -c . "$WORK/silent.txt" 2>/dev/null || true; }
# The second entry takes ForwardDNSQueryToPort.
write_settings 127.0.0.1 "127.0.0.1:$SILENT_PORT, 127.0.0.1" LOCALHOST
check "sc start" quiet wine sc start Service1
check "RUNNING" wait_state RUNNING 10
check "the banner names both upstreams in order" \
  wait_grep 5 "Forward from 127.0.0.1:$SILENT_PORT, 127.0.0.1:$UPSTREAM_PORT to LOCALHOST:$ANSWER_PORT"$'\r' "$LOG"
check "the listening port is bound" wait_listening
for n in 1 2 3; do
  THIRD_SENT=$(date +%s%N)
  query 500$n "silent-first$n.example.test"
  check "query $n is answered by the second upstream" answered 500$n "silent-first$n.example.test"
  check "after going to the first" equals "$(silent_count)" "$n"
  check "and then to the second" equals "$(upstream_count)" "$n"
done
# Sent at once: a second after the first went down (after the third was sent) a probe goes to it
# beside the second, and under wine's load the pool checks below can take that long.
FOURTH_SENT=$(date +%s%N)
query 5004 straight.example.test
check "the fourth is answered" answered 5004 straight.example.test
if ((FOURTH_SENT - THIRD_SENT < 1000000000)); then
  check "by the second alone: the first is down" equals "$(silent_count)" 3
else
  echo "  note the fourth went $(((FOURTH_SENT - THIRD_SENT) / 1000000)) ms after the third:" \
    "a probe may have gone to the first beside it"
fi
check "the second was asked four times" equals "$(upstream_count)" 4
# Looked at once a query was relayed: the service reports RUNNING before it opens the pools, and
# the relay takes queries only once every pool is connected.
check "each upstream has a pool of its own: 512 sockets connected to the first" \
  equals "$(count_connected_to "$SILENT_PORT")" 512
check "and 512 to the second" equals "$(count_connected_to "$UPSTREAM_PORT")" 512
# As far as wine's trace shows the entry (see the counters step): every query answered, none
# timed out, and three of the four sent to the first upstream (four when a probe went too).
FAILOVER_COUNTERS='queries=4 hits=0 forwarded=4 joined=0 answered=4 timeouts=0 table-full=0'
FAILOVER_COUNTERS+=' dropped-oversized=0 dropped-answer-flag=0 dropped-unmatched=0 send-failed=0'
FAILOVER_COUNTERS+=' send-dropped=0 receive-failed=0 handling-failed=0 wake-failed=0 send-retried=0'
FAILOVER_COUNTERS+=" expired=0 stale-served=0 upstream1-queries=$(silent_count) upstream1-"
check "control 128 is taken" quiet wine "$CTL" Service1 control 128
check "its entry counts every query answered, and those that went to the first upstream" \
  wait_lines 5 "^[0-9a-f]*:trace:eventlog:ReportEventW L\"$FAILOVER_COUNTERS" 1 "$SESSION_LOG"
check "sc stop" quiet wine sc stop Service1
check "STOPPED" wait_state STOPPED 10
kill "$SILENT_PID" 2>/dev/null
wait "$SILENT_PID" 2>/dev/null
SILENT_PID=

# Sends, in order and from one process (a Python start costs most of a second under wine's load),
# the query ID for NAME from a socket bound to ADDRESS, for each "ADDRESS ID NAME" triple.
query_from() {
  local args=()
  while (($# >= 3)); do
    args+=("$1" "$(query_bytes "$2" "$3" | od -An -tx1 | tr -d ' \n')")
    shift 3
  done
  python3 -c 'import socket, sys
for source, query in zip(sys.argv[3::2], sys.argv[4::2]):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.sendto(bytes.fromhex(query), (sys.argv[1], int(sys.argv[2])))
    s.close()' "$LISTEN_HOST" "$LISTEN_PORT" "${args[@]}"
}

# A list of documentation networks and blanks that ends in $1 and is $2 bytes long.
padded_list() {
  local list=''
  while ((${#list} + 14 + ${#1} <= $2)); do list+='192.0.2.0/24, '; done
  printf '%s%*s%s' "$list" $(($2 - ${#list} - ${#1})) '' "$1"
}

step "AllowFrom of 2,047 bytes, the reader's limit, ending in 127.0.0.3: a sender on 127.0.0.2 is dropped unseen, one on 127.0.0.3 relayed"
write_settings 127.0.0.1 127.0.0.1 LOCALHOST
echo "AllowFrom=$(padded_list 127.0.0.3 2047)" >>"$INSTALL/Vellomir.ini"
check "sc start" quiet wine sc start Service1
check "RUNNING" wait_state RUNNING 10
check "the listening port is bound" wait_listening
# The relay reads its socket in order: once the second is answered, the first has been seen.
query_from 127.0.0.2 6001 outside.example.test 127.0.0.3 6002 inside.example.test
check "the query from 127.0.0.3 is answered" answered 6002 inside.example.test
check "the one from 127.0.0.2 is not" fails grep -q '^6001' "$WORK/answers.txt"
check "it did not go upstream" equals "$(upstream_asked outside.example.test)" 0
check "the one inside did" equals "$(upstream_asked inside.example.test)" 1
check "the one inside is logged" wait_grep 5 " inside.example.test"$'\r' "$LOG"
check "the one outside is not" fails grep -q outside "$LOG"
check "control 128 is taken" quiet wine "$CTL" Service1 control 128
# dropped-not-allowed ends the entry, past the cut of wine's trace (see the counters step): seen
# here is that the one outside counts as no query, and as no other drop.
ALLOW_COUNTERS='queries=1 hits=0 forwarded=1 joined=0 answered=1 timeouts=0 table-full=0'
ALLOW_COUNTERS+=' dropped-oversized=0 dropped-answer-flag=0 dropped-unmatched=0 send-failed=0'
check "its entry counts only the one inside" \
  wait_lines 5 "^[0-9a-f]*:trace:eventlog:ReportEventW L\"$ALLOW_COUNTERS " 1 "$SESSION_LOG"

# The peers of this run take no TCP connection: a connect to the upstream's port is refused.
step "a truncated answer from an upstream that refuses TCP is relayed as it came"
TCP_SENT=$(date +%s%N)
query_from 127.0.0.3 6003 large.example.test
check "an answer is relayed with the query's ID" answered 6003 large.example.test
echo "  note it was seen $((($(date +%s%N) - TCP_SENT) / 1000000)) ms after the query's sender started"
check "the truncated one: TC set, no record" equals "$(answer_form 6003)" "36 8380 0000"
check "sc stop" quiet wine sc stop Service1
check "STOPPED" wait_state STOPPED 10

step "an AllowFrom entry that is no network ends the run, the entry named in the event log"
write_settings 127.0.0.1 127.0.0.1 LOCALHOST
echo "AllowFrom=127.0.0.3, localhost" >>"$INSTALL/Vellomir.ini"
quiet wine sc start Service1
check "the service ends STOPPED" wait_state STOPPED 15
check "the failure is in the event log" wait_grep 5 \
  'err:eventlog:ReportEventW L"Service fehlgeschlagen bei execute:AllowFrom: \"localhost\" ist weder eine IP-Adresse noch ein Netz (Adresse/Pr\00e4fixl\00e4nge)."' \
  "$SESSION_LOG"
check "nothing listens on the port" port_free "$LISTEN_PORT"

step "an AllowFrom longer than the reader's 2,047 bytes ends the run, naming where it was cut"
write_settings 127.0.0.1 127.0.0.1 LOCALHOST
# Cut at the limit, its last entry 0.0.0.0/16 would be 0.0.0.0/1: half of all senders.
echo "AllowFrom=$(padded_list 0.0.0.0/16 2048)" >>"$INSTALL/Vellomir.ini"
quiet wine sc start Service1
check "the service ends STOPPED" wait_state STOPPED 15
check "the failure is in the event log" wait_grep 5 \
  'err:eventlog:ReportEventW L"Service fehlgeschlagen bei execute:AllowFrom: \"0.0.0.0/1...\" ist weder eine IP-Adresse noch ein Netz' \
  "$SESSION_LOG"
check "nothing listens on the port" port_free "$LISTEN_PORT"

step "an AllowFrom of separators alone ends the run: only an empty one takes every sender"
write_settings 127.0.0.1 127.0.0.1 LOCALHOST
echo 'AllowFrom=" , "' >>"$INSTALL/Vellomir.ini"
quiet wine sc start Service1
check "the service ends STOPPED" wait_state STOPPED 15
check "the failure is in the event log" wait_grep 5 \
  'err:eventlog:ReportEventW L"Service fehlgeschlagen bei execute:AllowFrom: \" , \" ist weder eine IP-Adresse noch ein Netz' \
  "$SESSION_LOG"
check "nothing listens on the port" port_free "$LISTEN_PORT"

# Octal to other readers (87.0.0.1), and one upstream twice: settings errors, never relayed.
for hosts in 0127.0.0.1 '127.0.0.1, LOCALHOST'; do
  step "ForwardDNSQueryToHost=$hosts ends the run with the settings error"
  write_settings 127.0.0.1 "$hosts" LOCALHOST
  quiet wine sc start Service1
  check "the service ends STOPPED" wait_state STOPPED 15
  check "the banner names the list as it stands" equals "$(tail -n 4 "$LOG" | head -n 1 | tr -d '\r' | cut -d' ' -f4-)" \
    "Forward from $hosts:$UPSTREAM_PORT to LOCALHOST:$ANSWER_PORT"
  check "and the log ends in the error" equals "$(tail -n 1 "$LOG" | tr -d '\r' | cut -d' ' -f4-)" \
    "error in ini file"
  check "nothing listens on the port" port_free "$LISTEN_PORT"
done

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
stop_peers
wine_shut_down
# Nothing of this prefix may outlive the test.
left=$(wine_processes_left)
check "no wine process left" equals "$left" ""

step "done: $failures failure(s)"
exit $((failures > 0))
