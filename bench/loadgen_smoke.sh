#!/usr/bin/env bash
# Proves that the load generator (bench/loadgen.cpp) counts right, at a load light enough that
# nothing may be lost: against the threaded reflector, answers at the sockets that sent (a timed
# run, and one pass through a set, which must be answered exactly once each), and through the
# real relay, answers at the generator's answer port. Loopback only, ports below the ephemeral
# range (tests/support/free_ports.py), every process stopped by its PID, every run bounded.
#
# Usage: bench/loadgen_smoke.sh LOADGEN UPSTREAM VELLOMIR     (CTest LoadgenSmoke)
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
loadgen=$1 upstream=$2 vellomir=$3

work=$(mktemp -d /tmp/vellomir-loadgen-smoke.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ ${KEEP:-0} == 1 ]]; then echo "loadgen_smoke: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

fail() { echo "loadgen_smoke: $*" >&2; exit 1; }

start_upstream() {  # start_upstream NAME ARGS...: sets UP_PORT
  local name=$1 i
  shift
  "$upstream" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=("$!")
  for ((i = 0; i < 200; i++)); do
    UP_PORT=$(head -n 1 "$work/$name.out" 2>/dev/null || true)
    [[ -n $UP_PORT ]] && return 0
    sleep 0.05
  done
  fail "the upstream $name did not start: $(cat "$work/$name.err")"
}

# A light load: few queries outstanding and a time-out far longer than any loopback answer
# takes, even on a machine busy with other work.
light=(--threads 2 --sockets-per-thread 2 --outstanding 4 --timeout-ms 5000)

run() {  # run NAME ARGS...: one bounded generator run, its line in $work/NAME.line
  timeout -k 5 60 "$loadgen" "${@:2}" >"$work/$1.line" 2>"$work/$1.err" ||
    fail "$1: the generator failed: $(cat "$work/$1.err")"
}

field() {  # field NAME RUN: a value of that run's line
  tr ' ' '\n' <"$work/$2.line" | sed -n "s/^$1=//p"
}

expect() {  # expect RUN CHECK...: each CHECK is NAME OP VALUE, OP one of test's -eq -gt ...
  local name=$1 value
  shift
  while (($#)); do
    value=$(field "$1" "$name")
    [[ -n $value ]] || fail "$name: no $1 in its line: $(cat "$work/$name.line")"
    test "$value" "$2" "$3" ||
      fail "$name: $1=$value, expected $1 $2 $3; its line: $(cat "$work/$name.line")"
    shift 3
  done
}

start_upstream reflector --reflect --threads 2
reflector=$UP_PORT

# A timed run: every query sent is answered, each once, at the socket that sent it.
run timed --server "127.0.0.1:$reflector" --repeat 50 --seconds 1 "${light[@]}"
expect timed answered -gt 0 lost -eq 0 late -eq 0 unmatched -eq 0 send_errors -eq 0
(($(field sent timed) == $(field answered timed))) ||
  fail "timed: sent $(field sent timed), answered $(field answered timed)"

# One pass: each of the set's names asked once, then the run ends.
run pass --server "127.0.0.1:$reflector" --repeat 50 --one-pass "${light[@]}"
expect pass sent -eq 50 answered -eq 50 lost -eq 0 late -eq 0 unmatched -eq 0

# Through the relay, which answers to its answer endpoint: the generator's receivers there.
start_upstream instant
read -r listen answer < <(python3 "$here/../tests/support/free_ports.py" 2)
machine=$work/machine
install=$machine/opt/vellomir/
key=$machine/etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir
mkdir -p "$install" "$key"
printf '"%s"\0' "$install" >"$key/RootPath.REG_SZ"
cat >"$install/Vellomir.ini" <<EOF
[Options]
LogFile=
ListenIP=127.0.0.1
ListenPort=$listen
ForwardDNSQueryToHost=127.0.0.1
ForwardDNSQueryToPort=$UP_PORT
SendDNSResponseToHost=127.0.0.1
SendDNSResponseToPort=$answer
EOF
VELLOMIR_ROOT=$machine "$vellomir" >"$work/vellomir.out" 2>"$work/vellomir.err" &
relay=$!
pids+=("$relay")
for ((i = 0; i < 200; i++)); do
  kill -0 "$relay" 2>/dev/null ||
    fail "the relay ended: $(cat "$work/vellomir.out" "$work/vellomir.err")"
  [[ -n $(ss -Hauln "sport = :$listen") ]] && break
  sleep 0.05
done
((i < 200)) || fail "the relay did not listen on $listen within 10 s"

run relayed --server "127.0.0.1:$listen" --answer-port "$answer" --distinct smoke --seconds 1 \
  "${light[@]}"
expect relayed answered -gt 0 lost -eq 0 late -eq 0 unmatched -eq 0 send_errors -eq 0
echo "loadgen_smoke: reflector $(cat "$work/timed.line")"
echo "loadgen_smoke: relay $(cat "$work/relayed.line")"
