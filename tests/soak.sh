#!/usr/bin/env bash
# A soak of the real executable on loopback: a mixed load at a steady rate for minutes, then
# whether every query taken ended in exactly one datagram at the answer endpoint, whether the
# relay's resident size and open descriptors stayed flat, and whether its activity log holds
# exactly one line per query taken.
#
# Usage:
#   cmake --build --preset release --target vellomir vellomir_soak_load   (or preset linux)
#   tests/soak.sh [--minutes N | --seconds S] [--rate Q] [--measure-seconds S] [--cache N]
#                 [--sample-seconds S] [--vellomir PATH] [--load PATH] [--wrap 'CMD ARGS']
#
#   --minutes N        how long the paced load runs (default 10); --seconds S for shorter runs
#   --rate Q           datagrams a second, every kind counted; default: half of the maximum that a
#                      closed-loop sender reaches first, for --measure-seconds (default 5)
#   --cache N          the relay's DiscardLogSize (default 10000); the resources are judged only
#                      once the cache is full and its storage written through once (misses alone
#                      first, before the paced run), and no earlier than a fifth into the run
#   --sample-seconds S how often the resident size and descriptors are read (default 5)
#   --vellomir PATH    the relay (default build/release/vellomir, else build/linux/vellomir)
#   --load PATH        the load program (default build/release/tests/vellomir_soak_load, else
#                      build/linux/tests/...)
#   --wrap 'CMD ARGS'  runs the relay under CMD (valgrind, say): the resources are then shown but
#                      not judged, the rest is; the relay must still end with status 0
#   KEEP=1             keeps the scratch folder (settings, log, outputs)
#
# The load program (tests/soak/load/SoakLoad.cpp) is the upstream, the answer endpoint and the
# sender; its head comment lists the kinds of datagram in the load. The relay runs as the service
# manager runs it, on a machine folder of its own (VELLOMIR_ROOT) with its activity log on, and is
# stopped with SIGTERM at the end. Everything is on 127.0.0.1, on ports of the system's choosing;
# every wait is bounded, and whatever the script started is stopped by its PID.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)

seconds=600
rate=""
measure=5
cache=10000
sample=5
vellomir=""
load=""
wrap=""
while (($#)); do
  case $1 in
    --minutes) seconds=$(($2 * 60)); shift ;;
    --seconds) seconds=$2; shift ;;
    --rate) rate=$2; shift ;;
    --measure-seconds) measure=$2; shift ;;
    --cache) cache=$2; shift ;;
    --sample-seconds) sample=$2; shift ;;
    --vellomir) vellomir=$2; shift ;;
    --load) load=$2; shift ;;
    --wrap) wrap=$2; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
for value in "$seconds" "$measure" "$cache" "$sample" ${rate:+"$rate"}; do
  [[ $value =~ ^[0-9]+$ ]] || { echo "soak: options take whole numbers" >&2; exit 2; }
done
((seconds >= 1 && sample >= 1)) || { echo "soak: the run and the samples need a second" >&2; exit 2; }

find_binary() {  # find_binary GIVEN CANDIDATE...: the given path, else the first executable one
  local given=$1 candidate
  shift
  if [[ -n $given ]]; then echo "$given"; return; fi
  for candidate in "$@"; do
    [[ -x $candidate ]] && { echo "$candidate"; return; }
  done
}
vellomir=$(find_binary "$vellomir" "$repo/build/release/vellomir" "$repo/build/linux/vellomir")
load=$(find_binary "$load" "$repo/build/release/tests/vellomir_soak_load" \
                           "$repo/build/linux/tests/vellomir_soak_load")
[[ -n $vellomir && -x $vellomir ]] || { echo "soak: no relay binary (--vellomir)" >&2; exit 2; }
[[ -n $load && -x $load ]] || { echo "soak: no load program (--load)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "soak: needs python3" >&2; exit 2; }

work=$(mktemp -d /tmp/vellomir-soak.XXXXXX)
pids=()
cleanup() {
  local pid
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in {1..100}; do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ ${KEEP:-0} == 1 ]]; then echo "soak: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget() {
  local kept=() pid
  for pid in "${pids[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

failures=()
fail() { failures+=("$1"); echo "FAIL $1"; }

# --- the machine: the registry record of the install folder, settings written per start --------
machine=$work/machine
install=$machine/opt/vellomir/
key=$machine/etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir
log=${install}relay.log
mkdir -p "$install" "$key"
printf '"%s"\0' "$install" >"$key/RootPath.REG_SZ"

# --- the load program: the upstream and the answer endpoint first, the load once told ----------
# The load asks for the relay's counters (SIGUSR1) at the end and reads them off its standard error.
load_args=(--seconds "$seconds" --measure-seconds "$measure" --cache-entries "$cache"
           --sample-seconds "$sample" --relay-stderr "$work/relay.stderr")
[[ -n $rate ]] && load_args+=(--rate "$rate")
[[ -n $wrap ]] && load_args+=(--no-resource-checks)
mkfifo "$work/go"
# Its outputs exist before it starts: it opens them only once the script opens the go-ahead below,
# and the wait for the ports must find a file to read, however late the shell gets to it.
: >"$work/load.out"
: >"$work/load.err"
"$load" "${load_args[@]}" <"$work/go" >"$work/load.out" 2>"$work/load.err" &
load_pid=$!
pids+=("$load_pid")
exec 3>"$work/go"
ports=""
for _ in {1..100}; do
  ports=$(head -n 1 "$work/load.out")
  [[ -n $ports ]] && break
  sleep 0.05
done
read -r _ upstream_port _ answer_port <<<"$ports" || true
[[ -n ${answer_port:-} ]] || { echo "soak: the load program did not start: $(cat "$work/load.err")" >&2; exit 1; }

free_port() { python3 "$here/support/free_ports.py" 1; }

# The service manager's readiness message, READY=1, on a socket of the script's own.
notify_waiter() {  # notify_waiter PATH SECONDS: exits 0 once READY=1 arrives
  python3 - "$1" "$2" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    s.settimeout(max(0.01, end - time.monotonic()))
    try:
        if b"READY=1" in s.recv(4096):
            sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
PY
}

# --- the relay: its listening port was free a moment ago; another one if it was taken since -----
ready_seconds=10
[[ -n $wrap ]] && ready_seconds=120
relay_pid=""
for attempt in 1 2 3; do
  listen_port=$(free_port)
  printf '[Options]\r\nLogFile=relay.log\r\nListenIP=127.0.0.1\r\nListenPort=%s\r\nForwardDNSQueryToHost=127.0.0.1\r\nForwardDNSQueryToPort=%s\r\nSendDNSResponseToHost=127.0.0.1\r\nSendDNSResponseToPort=%s\r\nDiscardLogSize=%s\r\nDiscardLogCleanSeconds=5\r\n' \
    "$listen_port" "$upstream_port" "$answer_port" "$cache" >"${install}Vellomir.ini"
  rm -f "$log" "$work/notify"
  notify_waiter "$work/notify" "$ready_seconds" &
  waiter_pid=$!
  pids+=("$waiter_pid")
  for _ in {1..100}; do [[ -S $work/notify ]] && break; sleep 0.02; done
  # shellcheck disable=SC2086
  env -i VELLOMIR_ROOT="$machine" LC_ALL=C PATH=/usr/bin:/bin NOTIFY_SOCKET="$work/notify" \
    $wrap "$vellomir" </dev/null >"$work/relay.stdout" 2>"$work/relay.stderr" &
  relay_pid=$!
  pids+=("$relay_pid")
  if wait "$waiter_pid"; then forget "$waiter_pid"; break; fi
  forget "$waiter_pid"
  if kill -0 "$relay_pid" 2>/dev/null || ! grep -q "bereits benutzt" "$work/relay.stderr" ||
     ((attempt == 3)); then
    echo "soak: the relay did not get ready: $(cat "$work/relay.stderr")" >&2
    exit 1
  fi
  wait "$relay_pid" 2>/dev/null || true
  forget "$relay_pid"
done
echo "soak: relay $vellomir${wrap:+ under $wrap}, pid $relay_pid, on 127.0.0.1:$listen_port;" \
     "upstream 127.0.0.1:$upstream_port, answers 127.0.0.1:$answer_port; DiscardLogSize=$cache"

# --- the load ------------------------------------------------------------------------------------
echo "$listen_port $relay_pid" >&3
exec 3>&-
# The load ends by itself after the measurement, the run and at most about 30 s of waiting
# (for the last answers, then for the relay's counters).
deadline=$((SECONDS + measure + seconds + 60))
shown=1  # the ports, shown above
while kill -0 "$load_pid" 2>/dev/null && ((SECONDS < deadline)); do
  total=$(wc -l <"$work/load.out")
  ((total > shown)) && { sed -n "$((shown + 1)),${total}p" "$work/load.out"; shown=$total; }
  sleep 1
done
if kill -0 "$load_pid" 2>/dev/null; then
  fail "the load program did not end in time"
  exit 1
fi
load_status=0
wait "$load_pid" || load_status=$?
forget "$load_pid"
total=$(wc -l <"$work/load.out")
((total > shown)) && sed -n "$((shown + 1)),${total}p" "$work/load.out"
[[ -s $work/load.err ]] && cat "$work/load.err" >&2
result=$(grep '^result ' "$work/load.out" || true)
read -r _ _ taken _ load_failed <<<"$result" || true
if [[ -z ${taken:-} ]]; then
  fail "the load program gave no result (status $load_status)"
  exit 1
fi
((load_failed == 0)) || failures+=("$load_failed checks of the load program (above)")

# --- the stop: SIGTERM, the answers still owed, status 0 ------------------------------------------
stop_seconds=10
[[ -n $wrap ]] && stop_seconds=120
kill -TERM "$relay_pid" 2>/dev/null || true  # a relay that died already shows in its status
for ((i = 0; i < stop_seconds * 20; i++)); do
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.05
done
relay_status=0
if kill -0 "$relay_pid" 2>/dev/null; then
  fail "the relay did not end within $stop_seconds s of SIGTERM"
  kill -KILL "$relay_pid" 2>/dev/null || true
fi
wait "$relay_pid" || relay_status=$?
forget "$relay_pid"
if ((relay_status == 0)); then
  echo "ok   the relay ended with status 0 after SIGTERM"
else
  fail "the relay ended with status $relay_status after SIGTERM"
fi
# The counter lines the load asked for are the only ones expected there.
grep -v '^Service1: queries=' "$work/relay.stderr" >"$work/relay.stderr.rest" || true
if [[ -s $work/relay.stderr.rest ]]; then
  if [[ -n $wrap ]]; then
    echo "soak: the relay's standard error, but for its counters:"
    cat "$work/relay.stderr.rest"
  else
    fail "the relay wrote to standard error: $(head -c 2000 "$work/relay.stderr.rest")"
  fi
fi

# --- the log: the banner, then one line per query taken -------------------------------------------
# Its writer may be behind: the count is read until it reaches the queries taken or stays the same
# for two seconds, for at most 30 s.
banner=6
lines=0
last=-1
still=0
for ((i = 0; i < 300; i++)); do
  lines=$(($(wc -l <"$log" 2>/dev/null || echo 0) - banner))
  ((lines >= taken)) && break
  if ((lines == last)); then ((++still >= 20)) && break; else still=0; last=$lines; fi
  sleep 0.1
done
if ((lines == taken)); then
  echo "ok   the log holds one line per query taken: $lines after the banner"
else
  fail "the log holds $lines lines after the banner for $taken queries taken"
fi
# Each line well formed, the banner first, and the lines by kind as the queries were by kind
# (where none was dropped before the relay took it).
expected=$(grep '^expect-log ' "$work/load.out" || true)
awk -v banner="$banner" -v expected="$expected" '
  BEGIN { n = split(expected, e, " "); for (i = 2; i < n; i += 2) want[e[i]] = e[i + 1] }
  {
    if (!/^[0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] .*\r$/) bad++
    if (NR == 1 && index($0, " -------------------------------------------\r") == 0) bad++
    if (NR <= banner) next
    message = substr($0, 19, length($0) - 19)
    if (substr(message, 1, 10) == "Cache Hit ") { hits++; message = substr(message, 11) }
    letter = substr(message, 1, 1)
    kind = letter ~ /^[hmdslo]$/ ? letter : "short"
    got[kind]++
  }
  END {
    printf "soak: log: %d lines, %d of them cache hits; by kind:", NR - banner, hits
    split("h m d s l o short", order, " ")
    for (i = 1; i <= 7; i++) printf " %s %d/%d", order[i], got[order[i]], want[order[i]]
    printf "\n"
    failed = 0
    if (bad) { printf "FAIL %d lines of the log are not \"DATE TIME message\" CR LF\n", bad; failed = 1 }
    if (want["judged"] == 1) {
      for (k in want) if (k != "judged" && got[k] != want[k]) mismatch = 1
      if (mismatch) { print "FAIL the log lines by kind differ from the queries taken by kind"; failed = 1 }
      else print "ok   the log lines by kind match the queries taken by kind"
    }
    exit failed
  }' "$log" || failures+=("the log's lines")

# --- the verdict ----------------------------------------------------------------------------------
if ((${#failures[@]})); then
  echo "soak: FAILED:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "soak: passed"
